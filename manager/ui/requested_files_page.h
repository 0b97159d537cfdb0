// "用户请求文件": the tasks users are fetching now (command 1034 without a path) with their
// counters and limits, asked again every 100 seconds; a double click shows a task's peers on
// the on-line users page, a right click unpublishes it.
#pragma once

#include <QTimer>
#include <QWidget>

#include <vector>

#include "manager/core/online.h"
#include "manager/ui/background_job.h"

class QLabel;

namespace wexa::manager::ui {

class MainWindow;
class ReportList;

namespace cmd {
inline constexpr int kTaskProperties = 32790;
inline constexpr int kCancelPublish = 32791;
}  // namespace cmd

class RequestedFilesPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRefreshMs = 100000;
  enum Column { kName, kSize, kSent, kSendSpeed, kReceived, kReceiveSpeed, kSources, kConnections,
                kSendLimit, kConnectionLimit, kSourceLimit, kId };

  explicit RequestedFilesPage(MainWindow& window);
  ~RequestedFilesPage() override;

  ReportList* list_view() const { return list_; }
  QString title() const;
  const std::vector<control::TaskListEntry>& tasks() const { return tasks_; }
  bool busy() const { return job_.running(); }

  // Asks the server for the tasks in use (nothing while a request runs).
  void list();
  // "取消文件发布(&C)" on a row, after the operator's OK.
  void cancel_publish(int row);
  // The double click: the on-line users page for the row's task.
  void show_users(int row);

 signals:
  void listed();

 private:
  void context_menu(const QPoint& at);
  const control::TaskListEntry* task_of(int row) const;

  MainWindow& window_;
  QLabel* title_ = nullptr;
  ReportList* list_ = nullptr;
  std::vector<control::TaskListEntry> tasks_;
  QTimer timer_;
  BackgroundJob job_{this};  // last: see its header
};

}  // namespace wexa::manager::ui

// "在线用户查询": the peers of one task (command 1035), by the hash typed in or the task the
// requested-files page passes on, refreshed every few seconds while the page is shown; a right
// click refuses a peer's address through the IP rules.
#pragma once

#include <QTimer>
#include <QWidget>

#include <string>
#include <vector>

#include "manager/core/online.h"
#include "manager/ui/background_job.h"

class QLineEdit;
class QTreeWidgetItem;

namespace wexa::manager::ui {

class MainWindow;
class ReportList;

namespace cmd {
inline constexpr int kBlockAddress = 32790;
}  // namespace cmd

class OnlineUsersPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRefreshMs = 3000;
  enum Column { kPeerId, kAddress, kPort, kSent, kSendSpeed, kReceived, kReceiveSpeed, kNetwork };

  explicit OnlineUsersPage(MainWindow& window);
  ~OnlineUsersPage() override;

  QLineEdit* hash_field() const { return hash_; }
  ReportList* list_view() const { return list_; }
  const std::vector<PeerRow>& rows() const { return rows_; }
  bool busy() const { return job_.running(); }
  bool refreshing() const { return timer_.isActive(); }

  // "确定": the peers of the typed hash ("HASH值不正确" unless it has 40 characters).
  void query();
  // The peers of one task, as the requested-files page asks.
  void show_task(control::TaskHandle id);
  // Asks again for the current task's peers (nothing while a query runs or none was asked).
  void refresh();
  // "禁止IP通过(&I)" on a row: its address into the refused ranges, saved, and 1028.
  void block(int row);

 signals:
  void listed();

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void context_menu(const QPoint& at);

  MainWindow& window_;
  QLineEdit* hash_ = nullptr;
  ReportList* list_ = nullptr;
  std::vector<PeerRow> rows_;
  bool asked_ = false;
  control::TaskHandle task_ = 0;
  std::string hash_text_;
  QTimer timer_;
  BackgroundJob job_{this};  // last: see its header
};

}  // namespace wexa::manager::ui

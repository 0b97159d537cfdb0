// "未发布文件查询": media files in the published folders (and below) that the server does not
// publish, with commands to publish or delete each.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

#include "manager/ui/background_job.h"

class QTreeWidgetItem;

namespace wexa::manager::ui {

class MainWindow;
class ReportList;

namespace cmd {
inline constexpr int kPublishFile = 32790;
inline constexpr int kDeleteFile = 32921;
}  // namespace cmd

class UnpublishedFilesPage : public QWidget {
  Q_OBJECT

 public:
  struct Row {
    std::string name;
    uint64_t size = 0;
    std::string folder;  // ends in '/'
  };

  explicit UnpublishedFilesPage(MainWindow& window);
  ~UnpublishedFilesPage() override;

  // The search worker; the window starts it right after making the page.
  void start_search();
  // "重新发布文件(&S)" and "删除文件(&D)" on a row of the list.
  void publish_file(QTreeWidgetItem* item);
  void delete_file(QTreeWidgetItem* item);

  ReportList* list_view() const { return list_; }
  bool busy() const { return job_.running(); }

 signals:
  void searched();
  void rowRemoved();

 private:
  void context_menu(const QPoint& at);
  void remove_later(QTreeWidgetItem* item);

  MainWindow& window_;
  ReportList* list_ = nullptr;
  std::vector<Row> rows_;
  BackgroundJob job_{this};
};

}  // namespace wexa::manager::ui

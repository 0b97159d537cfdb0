// The files of a published directory: what is on disk beside what the server publishes, with
// each task's state; made once and kept while the window lives.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

#include "manager/client/control_client.h"
#include "manager/ui/background_job.h"
#include "protocol/replies.h"

class QAction;
class QLabel;
class QToolBar;
class QTreeWidgetItem;

namespace wexa::manager::ui {

class MainWindow;
class FilePropertiesPanel;
class ReportList;

namespace cmd {
inline constexpr int kUp = 32786;
inline constexpr int kRefresh = 32787;
inline constexpr int kOpenFolder = 32788;
inline constexpr int kRepublish = 32790;
inline constexpr int kUnpublish = 32791;
inline constexpr int kProperties = 32795;
inline constexpr int kCopyHash = 32910;
}  // namespace cmd

class FileListPage : public QWidget {
  Q_OBJECT

 public:
  enum Column { kName, kAdvert, kSize, kPublished, kTaskState, kSent, kSendSpeed, kConnections, kMapId, kKind };

  // One row: a subfolder, or a media file with the server's record when it has one.
  struct Row {
    std::string name;
    bool folder = false;
    uint64_t size = 0;
    bool listed = false;
    control::TaskListEntry entry;
  };

  explicit FileListPage(MainWindow& window);
  ~FileListPage() override;

  // Lists a published directory from its top.
  void show_directory(const std::string& path);
  // Lists the current folder again ("刷新").
  void list();
  void go_up();
  // Double click: a folder row becomes the current folder, a file row shows its path.
  void open_row(int row);
  // 32790 / 32791 on a row, 32910 copy its hash.
  void row_command(int id, int row);

  ReportList* list_view() const { return list_; }
  // The properties panel under the list ("属性" shows and hides it).
  FilePropertiesPanel* properties_panel() const { return panel_; }
  QString title() const;
  const std::string& current_folder() const { return current_; }
  const std::vector<Row>& rows() const { return rows_; }
  bool busy() const { return job_.running(); }

 signals:
  void listed();

 private:
  void context_menu(const QPoint& at);
  void fill(std::vector<Row> rows);
  void set_controls_enabled(bool on);
  void switch_folder(int id, const std::string& path);
  int selected_row() const;
  void show_properties(QTreeWidgetItem* current);

  MainWindow& window_;
  std::string root_;     // the published directory; "向上" stops here
  std::string current_;  // the folder listed, ending in '/'
  std::vector<Row> rows_;  // by the row's "MAPID"
  QLabel* title_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  ReportList* list_ = nullptr;
  FilePropertiesPanel* panel_ = nullptr;
  std::string panel_file_;  // the row the panel shows, chosen again after a new listing
  ReplyBuffer reply_;
  BackgroundJob job_{this};
};

}  // namespace wexa::manager::ui

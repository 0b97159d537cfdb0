// The manager's main window: navigation tree, splitter, page pane, menu, status bar and tray
// icon; the published directories under "发布目录列表" and their commands; the service
// state that every page asks for.
#pragma once

#include <QMainWindow>

#include <functional>
#include <map>
#include <vector>

#include "manager/core/share_list.h"
#include "manager/ui/background_job.h"
#include "manager/ui/manager_app.h"

class QAction;
class QMenu;
class QSplitter;
class QStackedLayout;
class QSystemTrayIcon;
class QTreeWidget;
class QTreeWidgetItem;

namespace wexa::manager::ui {

class FileListPage;

// Command ids of the menus, as the operator's documentation names them.
namespace cmd {
inline constexpr int kExit = 32796;
inline constexpr int kNewDirectory = 32819;
inline constexpr int kDirectoryList = 32798;
inline constexpr int kForward = 32799;
inline constexpr int kExportByDirectory = 32775;
inline constexpr int kExportAll = 32812;
inline constexpr int kExportByTime = 32813;
inline constexpr int kExportBySearch = 32814;
inline constexpr int kStatistics = 32778;
inline constexpr int kRequestedFiles = 32810;
inline constexpr int kOnlineUsers = 32811;
inline constexpr int kAbout = 32816;
inline constexpr int kHelp = 32818;
inline constexpr int kRepublishDirectory = 32792;
inline constexpr int kUnpublishDirectory = 32793;
inline constexpr int kDeleteDirectory = 32794;
inline constexpr int kBatchProperties = 32805;
inline constexpr int kAntiLeechOn = 32820;
inline constexpr int kAntiLeechOff = 32822;
inline constexpr int kAntiDownloadOn = 32823;
inline constexpr int kAntiDownloadOff = 32825;
inline constexpr int kTrayShow = 32912;
inline constexpr int kTrayStop = 32913;
inline constexpr int kTrayStart = 32914;
}  // namespace cmd

// The anti-leech and anti-download commands: the switch, on or off, and the text shown after.
uint8_t switch_mask(int command);
bool switch_on(int command);
QString switch_message(int command, bool ok);

// The navigation tree's fixed items.
enum class Node {
  kServer, kDirectories, kNewDirectory, kDirectoryList, kForward, kUnpublished, kExport,
  kStatistics, kOnline, kRequested, kOnlineUsers, kIpRules, kOptions, kHelp,
  kDirectory,  // a published directory under kDirectoryList
};

// Results of publishing a directory.
inline constexpr int kPublishRefused = 5;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(ManagerApp& app, QWidget* parent = nullptr);
  ~MainWindow() override;

  // False when creation stopped at the service manager (its message has been shown).
  bool created() const { return created_; }

  ManagerApp& app() { return app_; }
  QTreeWidget* tree() { return tree_; }
  QTreeWidgetItem* item(Node n) const;
  QSplitter* splitter() { return splitter_; }
  QWidget* current_page() const { return current_; }
  FileListPage* file_list_page() const { return file_list_; }
  QAction* action(int command) const;

  // Selects the tree item (and so shows its page, or refuses when it needs the server).
  void select(Node n);
  void select_directory(const std::string& path);
  // Runs a menu or tray command by id; unknown ids quit, as the menu resource has it.
  void command(int id);

  // Queries the service, sets the tray icon from the answer and returns it (stopped on failure).
  ServiceState query_state();
  bool running() { return query_state() == ServiceState::kRunning; }
  bool tray_shows_running() const { return tray_running_; }
  void set_tray_running(bool running);
  // The tray menu as a right click builds it.
  void fill_tray_menu(QMenu* menu);

  // Published directories in the tree's order.
  const std::vector<DirectoryRecord>& directories() const { return directories_; }
  // A new list of them (name, path), one row selectable at a time, for a page to choose from
  // and own.
  QTreeWidget* new_directory_list() const;
  // Publishes a folder as the new-directory page does (the checks of the page done): records
  // added, replaced or refused; 1026 sent for all files. done(result) on the UI thread:
  // 0 published, 1 connection closed, the server's status, or kPublishRefused.
  void publish_directory(const std::string& path, const std::string& advert, bool all_files,
                         std::function<void(int)> done);
  // A directory command (32792-32825) on the selected directory item.
  void directory_command(int id);
  bool busy() const { return job_.running(); }

  // Pages disable the tree while their workers run.
  void set_tree_enabled(bool on);
  // Brings the window back: shown, restored, raised, active. The second start's request.
  void activate();
  void show_help();

 signals:
  // The operator quit, or another program asked the manager to end.
  void quitRequested();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void build_menu();
  void build_tree();
  void on_selection(QTreeWidgetItem* now, QTreeWidgetItem* before);
  void show_page(QWidget* page);
  void show_node(Node n, QTreeWidgetItem* it);
  void add_directory_item(const DirectoryRecord& r);
  void rebuild_directory_items();
  void save_directories();
  int directory_index(QTreeWidgetItem* it) const;
  void tree_context_menu(const QPoint& at);
  void show_about();

  ManagerApp& app_;
  bool created_ = false;
  QTreeWidget* tree_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QWidget* pane_ = nullptr;
  QStackedLayout* stack_ = nullptr;
  QWidget* current_ = nullptr;
  FileListPage* file_list_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  bool tray_running_ = false;
  std::map<Node, QTreeWidgetItem*> items_;
  std::map<int, QAction*> actions_;
  std::vector<DirectoryRecord> directories_;
  BackgroundJob job_{this};  // directory commands and publishing; last, see its header
};

}  // namespace wexa::manager::ui

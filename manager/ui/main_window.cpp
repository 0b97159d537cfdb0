/*
 * Builds the manager's main window: a navigation tree from kNodes on the left, a stacked page pane
 * on the right, menus, a tray icon and a directory context menu, all routed through command(id).
 * Choosing a tree node runs on_selection, which refuses nodes that need the running server and
 * otherwise has show_node create a fresh page; the file list is the exception and is kept.
 * directories_ holds the published directories, and the tree children under the list node,
 * new_directory_list and the saved share list are all built from it. Server calls that may wait
 * run on job_ with the tree disabled, and their returned closures update directories_ and save it.
 */
#include "manager/ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSplitter>
#include <QStackedLayout>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "manager/ui/batch_properties_dialog.h"
#include "manager/ui/export_page.h"
#include "manager/ui/file_list_page.h"
#include "manager/ui/forward_page.h"
#include "manager/ui/ip_rules_page.h"
#include "manager/ui/new_directory_page.h"
#include "manager/ui/online_users_page.h"
#include "manager/ui/options_page.h"
#include "manager/ui/requested_files_page.h"
#include "manager/ui/server_status_page.h"
#include "manager/ui/statistics_page.h"
#include "manager/ui/unpublished_files_page.h"

namespace wexa::manager::ui {

namespace {

// Item data roles: kNodeRole holds each item's Node, and kPathRole holds the folder path of a
// published-directory item.
constexpr int kNodeRole = Qt::UserRole;
constexpr int kPathRole = Qt::UserRole + 1;

struct NodeSpec {
  Node node;
  Node parent;  // == node for the roots
  const char* text;
  const char* icon;
  // true makes on_selection refuse the node while the server is not running.
  bool needs_running;
};

// The tree in its order: text, image and whether its page needs the running server.
constexpr NodeSpec kNodes[] = {
    {Node::kServer, Node::kServer, "WEXA 服务器", "server", false},
    {Node::kDirectories, Node::kDirectories, "目录管理", "folders", false},
    {Node::kNewDirectory, Node::kDirectories, "新建发布目录", "new_folder", true},
    {Node::kDirectoryList, Node::kDirectories, "发布目录列表", "folder_list", false},
    {Node::kForward, Node::kDirectories, "转发其它来源", "forward", true},
    {Node::kUnpublished, Node::kDirectories, "未发布文件查询", "search", true},
    {Node::kExport, Node::kExport, "导出管理", "export", true},
    {Node::kStatistics, Node::kStatistics, "统计管理", "statistics", false},
    {Node::kOnline, Node::kOnline, "在线管理", "online", false},
    {Node::kRequested, Node::kOnline, "用户请求文件", "requested", true},
    {Node::kOnlineUsers, Node::kOnline, "在线用户查询", "users", false},
    {Node::kIpRules, Node::kIpRules, "ＩＰ规则", "rules", true},
    {Node::kOptions, Node::kOptions, "选项设置", "options", true},
    {Node::kHelp, Node::kHelp, "使用帮助", "help", false},
};

// Linear search over kNodes. It returns nullptr for a node not in the table, such as
// Node::kDirectory, so directory items never require the running server.
const NodeSpec* spec_of(Node n) {
  for (const auto& s : kNodes)
    if (s.node == n) return &s;
  return nullptr;
}

QIcon icon(const char* name) { return QIcon(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name))); }

}  // namespace

// Anti-leech commands use kFlagKeycode, and every other command, anti-download included, uses
// kFlagNoSave; switch_message tells the two features apart by this mask.
uint8_t switch_mask(int command) {
  return command == cmd::kAntiLeechOn || command == cmd::kAntiLeechOff ? control::kFlagKeycode
                                                                       : control::kFlagNoSave;
}
bool switch_on(int command) { return command == cmd::kAntiLeechOn || command == cmd::kAntiDownloadOn; }
// Example: kAntiDownloadOff with ok false gives 关闭, 防下载, 设置 and 失败 joined in that order, followed
// by a full-width exclamation mark.
QString switch_message(int command, bool ok) {
  return QStringLiteral("%1%2设置%3！")
      .arg(switch_on(command) ? QStringLiteral("开启") : QStringLiteral("关闭"),
           switch_mask(command) == control::kFlagKeycode ? QStringLiteral("防盗链") : QStringLiteral("防下载"),
           ok ? QStringLiteral("成功") : QStringLiteral("失败"));
}

MainWindow::MainWindow(ManagerApp& app, QWidget* parent) : QMainWindow(parent), app_(app) {
  setWindowTitle(QString::fromUtf8(kAppTitle));
  setWindowIcon(icon("program"));
  resize(700, 500);
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    const QRect d = s->availableGeometry();
    // Centres the 700 by 500 window in the primary screen's available area; with no screen it
    // keeps the default position.
    move(d.x() + (d.width() - 700) / 2, d.y() + (d.height() - 500) / 2);
  }
  build_menu();

  // Tree, splitter held between 100 and 300 pixels, page pane.
  tree_ = new QTreeWidget;
  tree_->setHeaderHidden(true);
  tree_->setIconSize(QSize(16, 16));
  tree_->setRootIsDecorated(true);
  tree_->setMinimumWidth(100);
  tree_->setMaximumWidth(300);
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  pane_ = new QWidget;
  stack_ = new QStackedLayout(pane_);
  stack_->setContentsMargins(0, 0, 0, 0);
  splitter_ = new QSplitter(Qt::Horizontal);
  splitter_->setHandleWidth(7);
  splitter_->setChildrenCollapsible(false);
  splitter_->addWidget(tree_);
  splitter_->addWidget(pane_);
  splitter_->setStretchFactor(1, 1);
  // Starting widths of tree and pane; the tree still stays within its 100 to 300 pixel bounds.
  splitter_->setSizes({181, 502});
  setCentralWidget(splitter_);
  build_tree();

  tray_ = new QSystemTrayIcon(this);
  // Sets the stopped icon before the tray is shown; the real state is set once the service is
  // queried.
  set_tray_running(false);
  tray_->setToolTip(QString::fromUtf8(kAppTitle));
  auto* tray_menu = new QMenu(this);
  // The tray menu is rebuilt each time it opens, so its start or stop item follows the service
  // state at that moment.
  connect(tray_menu, &QMenu::aboutToShow, this, [this, tray_menu] { fill_tray_menu(tray_menu); });
  tray_->setContextMenu(tray_menu);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) activate();
  });
  if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();

  // Register the server program from the manager's folder; an existing service stays as it is.
  if (!app_.service().register_program(server_program_in(app_.program_folder()))) {
    // On failure the constructor returns after the error prompt, leaving created_ false with no
    // page and no directory list loaded.
    app_.prompter().ask(this, PromptIcon::kError, QStringLiteral("错误"),
                        QStringLiteral("初始化服务器端失败,程序退出,请稍后再试!"), PromptButtons::kOk);
    return;
  }
  ServiceStatus st;
  // When the query succeeds, the client connects only if the service is already running, and a
  // stopped service is left stopped. A failed query leads to a start and a wait instead.
  if (app_.service().query(&st)) {
    set_tray_running(st.current_state == ServiceState::kRunning);
    if (st.current_state == ServiceState::kRunning) app_.client().connect();
  } else if (app_.service().start_and_wait()) {
    set_tray_running(true);
    app_.client().connect();
  } else {
    app_.prompter().ask(this, PromptIcon::kError, QStringLiteral("错误"),
                        QStringLiteral("服务器创建失败,程序退出,请稍后再试!"), PromptButtons::kOk);
    return;
  }

  show_page(new ServerStatusPage(*this));
  // directories_ and the tree children are filled in the same order from the saved share list.
  for (const auto& r : load_share_list(app_.share_list_path())) {
    directories_.push_back(r);
    add_directory_item(r);
  }
  statusBar()->showMessage(QString::fromUtf8(kAppTitle));
  // Set only when registration, the service check and loading have all got through.
  created_ = true;
}

MainWindow::~MainWindow() {
  // Waits for any running job before the members its closures reach through this are destroyed.
  job_.wait();
  if (tray_) tray_->hide();
}

void MainWindow::build_menu() {
  struct Item {
    int id;
    const char* text;
  };
  auto add_menu = [this](const char* title, std::initializer_list<Item> items) {
    QMenu* m = menuBar()->addMenu(QString::fromUtf8(title));
    for (const Item& i : items) {
      QAction* a = m->addAction(QString::fromUtf8(i.text));
      a->setData(i.id);
      actions_[i.id] = a;
      // Each action keeps its command id in its data and in actions_, and triggering it calls
      // command with that id.
      connect(a, &QAction::triggered, this, [this, id = i.id] { command(id); });
    }
  };
  add_menu("文件(&F)", {{cmd::kExit, "退出(&E)"}});
  add_menu("目录管理(&M)", {{cmd::kNewDirectory, "新建发布目录(&N)"},
                            {cmd::kDirectoryList, "发布目录列表(&S)"},
                            {cmd::kForward, "转发其它来源(&O)"}});
  add_menu("导出管理(&E)", {{cmd::kExportByDirectory, "目录导出(&M)"},
                            {cmd::kExportAll, "全部导出(&A)"},
                            {cmd::kExportByTime, "时间导出(&T)"},
                            {cmd::kExportBySearch, "搜索导出(&S)"}});
  add_menu("统计管理(&T)", {{cmd::kStatistics, "文件流量排名(&F)"}});
  add_menu("在线管理", {{cmd::kRequestedFiles, "用户请求文件"}, {cmd::kOnlineUsers, "在线用户查询"}});
  add_menu("帮助(&H)", {{cmd::kAbout, "关于(&A)..."}, {cmd::kHelp, "帮助主题(&T)"}});
}

void MainWindow::build_tree() {
  for (const auto& s : kNodes) {
    // Roots hang on the tree itself. A child's parent is looked up in items_ with at, which throws
    // if kNodes ever lists a child before its parent.
    auto* it = s.parent == s.node ? new QTreeWidgetItem(tree_) : new QTreeWidgetItem(items_.at(s.parent));
    it->setText(0, QString::fromUtf8(s.text));
    it->setIcon(0, icon(s.icon));
    it->setData(0, kNodeRole, static_cast<int>(s.node));
    items_[s.node] = it;
  }
  connect(tree_, &QTreeWidget::currentItemChanged, this, &MainWindow::on_selection);
  connect(tree_, &QTreeWidget::customContextMenuRequested, this, &MainWindow::tree_context_menu);
  // Signals are blocked so this first selection does not run on_selection; the constructor shows
  // the server status page itself.
  QSignalBlocker quiet(tree_);
  tree_->setCurrentItem(items_.at(Node::kDirectories));
  items_.at(Node::kDirectories)->setExpanded(true);
}

QTreeWidgetItem* MainWindow::item(Node n) const {
  auto it = items_.find(n);
  return it == items_.end() ? nullptr : it->second;
}

QAction* MainWindow::action(int command) const {
  auto it = actions_.find(command);
  return it == actions_.end() ? nullptr : it->second;
}

void MainWindow::select(Node n) {
  if (QTreeWidgetItem* it = item(n)) tree_->setCurrentItem(it);
}

// Compares paths as bytes; selecting a match runs on_selection, which shows that directory's
// files.
void MainWindow::select_directory(const std::string& path) {
  QTreeWidgetItem* list = item(Node::kDirectoryList);
  for (int i = 0; i < list->childCount(); ++i)
    if (bytes(list->child(i)->data(0, kPathRole).toString()) == path) tree_->setCurrentItem(list->child(i));
}

void MainWindow::on_selection(QTreeWidgetItem* now, QTreeWidgetItem* before) {
  if (!now) return;
  const Node n = static_cast<Node>(now->data(0, kNodeRole).toInt());
  const NodeSpec* s = spec_of(n);
  if (s && s->needs_running && !running()) {
    app_.prompter().hint(this, QString::fromUtf8(kNotRunningText));
    // Nothing changes: the selection goes back to where it was.
    QSignalBlocker quiet(tree_);
    // Blocked so that putting the old item back does not run on_selection again.
    tree_->setCurrentItem(before);
    return;
  }
  statusBar()->showMessage(now->text(0));
  // A node with children is expanded and scrolled into view as well as shown.
  if (now->childCount() > 0) {
    now->setExpanded(true);
    tree_->scrollToItem(now);
  }
  show_node(n, now);
}

void MainWindow::show_node(Node n, QTreeWidgetItem* it) {
  switch (n) {
    case Node::kServer: show_page(new ServerStatusPage(*this)); break;
    case Node::kNewDirectory: show_page(new NewDirectoryPage(*this)); break;
    case Node::kUnpublished: {
      auto* page = new UnpublishedFilesPage(*this);
      show_page(page);
      page->start_search();
      break;
    }
    case Node::kDirectory: {
      // The file list is made once and stays in the stack; later directory clicks only reload it
      // for the new path.
      if (!file_list_) {
        file_list_ = new FileListPage(*this);
        stack_->addWidget(file_list_);
      }
      show_page(file_list_);
      file_list_->show_directory(bytes(it->data(0, kPathRole).toString()));
      break;
    }
    case Node::kForward: show_page(new ForwardPage(*this)); break;
    case Node::kExport: show_page(new ExportPage(*this)); break;
    case Node::kRequested: show_page(new RequestedFilesPage(*this)); break;
    case Node::kOnlineUsers: show_page(new OnlineUsersPage(*this)); break;
    case Node::kOptions: show_page(new OptionsPage(*this)); break;
    case Node::kStatistics: show_page(new StatisticsPage(*this)); break;
    case Node::kIpRules: show_page(new IpRulesPage(*this)); break;
    case Node::kHelp: show_help(); break;
    // Group nodes show no page of their own, so the previous page stays in the pane.
    case Node::kDirectories:
    case Node::kDirectoryList:
    case Node::kOnline: break;  // they only expand
  }
}

void MainWindow::show_page(QWidget* page) {
  // Showing the current page again does nothing.
  if (page == current_) return;
  QWidget* old = current_;
  if (stack_->indexOf(page) < 0) stack_->addWidget(page);
  stack_->setCurrentWidget(page);
  current_ = page;
  // The file list keeps its place and state; every other page is made anew each time.
  if (old && old != file_list_) {
    stack_->removeWidget(old);
    // deleteLater defers the deletion to the event loop, so a page whose own signal led here is
    // not deleted while its code is still running.
    old->deleteLater();
  }
}

void MainWindow::command(int id) {
  switch (id) {
    case cmd::kNewDirectory: select(Node::kNewDirectory); return;
    case cmd::kDirectoryList: select(Node::kDirectoryList); return;
    case cmd::kForward: select(Node::kForward); return;
    case cmd::kRequestedFiles: select(Node::kRequested); return;
    case cmd::kOnlineUsers: select(Node::kOnlineUsers); return;
    case cmd::kStatistics: select(Node::kStatistics); return;
    case cmd::kExportByDirectory:
    case cmd::kExportAll:
    case cmd::kExportByTime:
    case cmd::kExportBySearch: {
      select(Node::kExport);
      // Example: kExportByTime selects the export node and sets kByTime, and kExportAll falls
      // through to kAll. The condition is set only if the selection actually put an ExportPage in
      // the pane, which it does not while the server is stopped.
      const int condition = id == cmd::kExportByDirectory ? ExportPage::kByDirectory
                            : id == cmd::kExportByTime    ? ExportPage::kByTime
                            : id == cmd::kExportBySearch  ? ExportPage::kByKeyword
                                                          : ExportPage::kAll;
      if (auto* page = qobject_cast<ExportPage*>(current_)) page->set_condition(condition);
      return;
    }
    case cmd::kAbout: show_about(); return;
    case cmd::kHelp: show_help(); return;
    case cmd::kRepublishDirectory:
    case cmd::kUnpublishDirectory:
    case cmd::kDeleteDirectory:
    case cmd::kBatchProperties:
    case cmd::kAntiLeechOn:
    case cmd::kAntiLeechOff:
    case cmd::kAntiDownloadOn:
    // These act on the published directory that is current in the tree.
    case cmd::kAntiDownloadOff: directory_command(id); return;
    case cmd::kTrayShow: activate(); return;
    case cmd::kTrayStop:
      // The stop runs on the UI thread; the icon and status page change only if it succeeds.
      if (app_.service().stop()) {
        set_tray_running(false);
        if (auto* p = qobject_cast<ServerStatusPage*>(current_)) p->refresh();
      }
      return;
    case cmd::kTrayStart:
      // The start waits for the service: off the UI thread, the window keeps repainting.
      job_.start([this]() -> BackgroundJob::Then {
        const bool ok = app_.service().start_and_wait();
        if (ok) app_.client().connect();
        return [this, ok] {
          if (ok) set_tray_running(true);
          if (auto* p = qobject_cast<ServerStatusPage*>(current_)) p->refresh();
        };
      });
      return;
    // Every other id, kExit among them, asks the application to quit.
    default: emit quitRequested(); return;
  }
}

ServiceState MainWindow::query_state() {
  ServiceStatus st;
  // A failed query counts as stopped; either way the tray icon is brought in line with the answer.
  const ServiceState s = app_.service().query(&st) ? st.current_state : ServiceState::kStopped;
  set_tray_running(s == ServiceState::kRunning);
  return s;
}

void MainWindow::set_tray_running(bool running) {
  tray_running_ = running;
  if (tray_) tray_->setIcon(icon(running ? "running" : "stopped"));
}

void MainWindow::fill_tray_menu(QMenu* menu) {
  menu->clear();
  QAction* show = menu->addAction(QStringLiteral("打开 WEXA 服务器(&B)..."));
  show->setData(cmd::kTrayShow);
  connect(show, &QAction::triggered, this, [this] { command(cmd::kTrayShow); });
  QAction* toggle;
  // The service is queried afresh each time: a running service gets a checked stop item, and any
  // other state gets a start item.
  if (query_state() == ServiceState::kRunning) {
    toggle = menu->addAction(QStringLiteral("停止 WEXA 服务器(&S)"));
    toggle->setCheckable(true);
    toggle->setChecked(true);
    toggle->setData(cmd::kTrayStop);
  } else {
    toggle = menu->addAction(QStringLiteral("启动 WEXA 服务器(&S)"));
    toggle->setData(cmd::kTrayStart);
  }
  // The toggle's command is read from its data, set just above to kTrayStop or kTrayStart.
  connect(toggle, &QAction::triggered, this, [this, toggle] { command(toggle->data().toInt()); });
  // Opening the tray menu also brings the window forward.
  activate();
}

void MainWindow::set_tree_enabled(bool on) { tree_->setEnabled(on); }

void MainWindow::activate() {
  // Restores a minimised window before raising it, so activation works from the tray as well.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // Ignored, so the close button never closes the window; quitting goes through command and
  // quitRequested.
  e->ignore();
  // The window lives on in the tray; without a tray it could only come back through a second
  // start, so it is minimised instead.
  if (QSystemTrayIcon::isSystemTrayAvailable()) hide();
  else showMinimized();
}

void MainWindow::show_help() {
  std::string folder = app_.install_folder();
  const QString path = text(folder + kHelpFile);
  QFile f(path);
  // The help file is opened only to test that it can be read; the document itself is opened by the
  // application.
  if (f.open(QIODevice::ReadOnly)) {
    f.close();
    app_.open_document(path);
    return;
  }
  app_.prompter().hint(this, QStringLiteral("帮助文件丢失，请重新安装 WEXA 服务器!"));
}

void MainWindow::show_about() {
  auto* d = new QDialog(this);
  d->setObjectName(QStringLiteral("about"));
  // Deleted on close and opened with open(), which returns at once instead of blocking like
  // exec().
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowTitle(QStringLiteral("关于 WEXA 服务器"));
  auto* icon_label = new QLabel;
  icon_label->setPixmap(icon("program").pixmap(48, 48));
  auto* texts = new QVBoxLayout;
  texts->addWidget(new QLabel(QStringLiteral("WEXA 服务器 1.0 版")));
  texts->addWidget(new QLabel(QStringLiteral("(Build 05.17)")));
  auto* row = new QHBoxLayout;
  row->addWidget(icon_label);
  row->addLayout(texts);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
  auto* all = new QVBoxLayout(d);
  all->addLayout(row);
  all->addWidget(buttons);
  d->open();
}

// --- published directories ---

void MainWindow::add_directory_item(const DirectoryRecord& r) {
  // Directory items are children of the list node; the closed and open folder images are chosen by
  // the item's selected state.
  auto* it = new QTreeWidgetItem(item(Node::kDirectoryList));
  it->setText(0, text(r.name));
  QIcon i;
  i.addFile(QStringLiteral(":/icons/directory.svg"), QSize(), QIcon::Normal, QIcon::Off);
  i.addFile(QStringLiteral(":/icons/directory_open.svg"), QSize(), QIcon::Selected, QIcon::Off);
  it->setIcon(0, i);
  it->setData(0, kNodeRole, static_cast<int>(Node::kDirectory));
  // This path is what directory_index and select_directory later match against.
  it->setData(0, kPathRole, text(r.path));
}

void MainWindow::rebuild_directory_items() {
  QSignalBlocker quiet(tree_);
  QTreeWidgetItem* list = item(Node::kDirectoryList);
  // If a directory item is current, the selection first moves to the list node, so the current
  // item is never one of the deleted children. Signals are blocked, so the page shown does not
  // change.
  const bool was_inside = tree_->currentItem() && tree_->currentItem()->parent() == list;
  if (was_inside) tree_->setCurrentItem(list);
  qDeleteAll(list->takeChildren());
  for (const auto& r : directories_) add_directory_item(r);
}

// Builds a two-column name and path list as a snapshot of directories_; it has no parent when
// returned and does not follow later changes to directories_.
QTreeWidget* MainWindow::new_directory_list() const {
  auto* list = new QTreeWidget;
  list->setRootIsDecorated(false);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setAllColumnsShowFocus(true);
  list->setHeaderLabels({QStringLiteral("名称"), QStringLiteral("路径")});
  list->setColumnWidth(0, 150);
  list->setColumnWidth(1, 290);
  for (const DirectoryRecord& r : directories_)
    list->addTopLevelItem(new QTreeWidgetItem(QStringList{text(r.name), text(r.path)}));
  return list;
}

void MainWindow::save_directories() { save_share_list(app_.share_list_path(), directories_); }

int MainWindow::directory_index(QTreeWidgetItem* it) const {
  // Returns -1 for null, for any item not under the list node and for a path no longer in
  // directories_.
  if (!it || it->parent() != item(Node::kDirectoryList)) return -1;
  const std::string path = bytes(it->data(0, kPathRole).toString());
  for (size_t i = 0; i < directories_.size(); ++i)
    if (directories_[i].path == path) return static_cast<int>(i);
  return -1;
}

void MainWindow::publish_directory(const std::string& path, const std::string& advert, bool all_files,
                                   std::function<void(int)> done) {
  // plan_publish decides from the current records: kRefuse ends at once with kPublishRefused,
  // kReplace is applied before the server call, and any other plan is applied only after the
  // server answers kOk.
  const PublishPlan plan = plan_publish(directories_, path);
  if (plan.kind == PublishPlan::kRefuse) {
    done(kPublishRefused);  // a folder inside a published one: silently refused
    return;
  }
  const DirectoryRecord record{folder_name(path), path,
                               static_cast<int>(all_files ? DirectoryState::kPublished : DirectoryState::kFolderOnly)};
  // A parent folder takes over the record of a folder inside it at once, whatever the server says.
  const bool replaced = plan.kind == PublishPlan::kReplace;
  if (replaced) {
    apply_publish(&directories_, plan, record);
    rebuild_directory_items();
    save_directories();
  }
  // On success the plan is worked out again, since directories_ may have changed while the job
  // ran; a plan that has become a refusal leaves the records untouched. done gets the result in
  // every case.
  auto finish = [this, record, replaced, done](int result) {
    if (!replaced && result == kOk) {
      const PublishPlan again = plan_publish(directories_, record.path);
      if (again.kind != PublishPlan::kRefuse) {
        apply_publish(&directories_, again, record);
        rebuild_directory_items();
        save_directories();
        select(Node::kDirectoryList);
      }
    }
    done(result);
  };
  // Without all_files no server call is made, and the folder is recorded straight away as
  // kFolderOnly.
  if (!all_files) {
    finish(kOk);
    return;
  }
  // The tree is disabled so no other node can be chosen while the publish runs.
  set_tree_enabled(false);
  const bool started = job_.start([this, path, advert, finish]() -> BackgroundJob::Then {
    const int r = app_.client().publish_retry(path, advert);
    return [this, r, finish] {
      set_tree_enabled(true);
      finish(r);
    };
  });
  // If the job could not start, the tree is enabled again and done gets kClosed.
  if (!started) {
    set_tree_enabled(true);
    done(kClosed);
  }
}

void MainWindow::directory_command(int id) {
  const int index = directory_index(tree_->currentItem());
  // Nothing happens unless a published directory is current and no job is running.
  if (index < 0 || job_.running()) return;
  // The path is copied, since the closure runs later and finds its record again by path.
  const std::string path = directories_[static_cast<size_t>(index)].path;
  if (id == cmd::kBatchProperties) {
    BatchPropertiesDialog dialog(*this, path, this);
    // Batch properties run in a modal dialog, with no background job.
    dialog.exec();
    return;
  }

  set_tree_enabled(false);
  job_.start([this, id, path]() -> BackgroundJob::Then {
    ControlClient& c = app_.client();
    int r = kOk;
    switch (id) {
      case cmd::kRepublishDirectory: r = c.publish_retry(path); break;
      case cmd::kUnpublishDirectory:
      case cmd::kDeleteDirectory: r = c.unpublish_retry(path); break;
      // The switch commands land here: switch_mask picks anti-leech or anti-download, and
      // switch_on picks on or off.
      default: r = c.set_switch({0, path}, switch_mask(id), switch_on(id)); break;
    }
    return [this, id, path, r] {
      set_tree_enabled(true);
      auto find = [this, &path]() -> DirectoryRecord* {
        for (auto& d : directories_)
          if (d.path == path) return &d;
        return nullptr;
      };
      auto refresh_list = [this, &path] {
        if (file_list_ && current_ == file_list_) file_list_->show_directory(path);
      };
      switch (id) {
        case cmd::kRepublishDirectory:
          // A failed republish leaves the record and the file list as they were.
          if (r != kOk) return;
          refresh_list();
          if (auto* d = find()) d->state = static_cast<int>(DirectoryState::kPublished);
          save_directories();
          return;
        case cmd::kUnpublishDirectory:
          if (r == kClosed) app_.prompter().hint(this, QStringLiteral("操作失败，稍后再试"));
          refresh_list();
          // Unpublish changes the record whatever the server answered; only kClosed draws a hint.
          if (auto* d = find()) d->state = static_cast<int>(DirectoryState::kFolderOnly);
          save_directories();
          return;
        case cmd::kDeleteDirectory:
          if (r == kClosed) app_.prompter().hint(this, QStringLiteral("操作失败，稍后再试"));
          // The record is removed even if the unpublish failed, and the tree is rebuilt from what
          // remains.
          std::erase_if(directories_, [&path](const DirectoryRecord& d) { return d.path == path; });
          rebuild_directory_items();
          save_directories();
          if (current_ == file_list_) {
            QSignalBlocker quiet(tree_);
            // With signals blocked, the selection moves to the list node without another page
            // being shown.
            tree_->setCurrentItem(item(Node::kDirectoryList));
          }
          return;
        default: app_.prompter().hint(this, switch_message(id, r == kOk)); return;
      }
    };
  });
}

void MainWindow::tree_context_menu(const QPoint& at) {
  QTreeWidgetItem* it = tree_->itemAt(at);
  // Only published-directory items get the menu, and the item is made current first, since
  // directory_command acts on the current item.
  if (directory_index(it) < 0) return;
  tree_->setCurrentItem(it);
  QMenu menu(this);
  auto add = [this, &menu](int id, const char* t) {
    QAction* a = menu.addAction(QString::fromUtf8(t));
    connect(a, &QAction::triggered, this, [this, id] { command(id); });
    return a;
  };
  add(cmd::kRepublishDirectory, "重新发布文件夹");
  add(cmd::kUnpublishDirectory, "取消发布文件夹");
  menu.addSeparator();
  add(cmd::kDeleteDirectory, "删除发布目录");
  menu.addSeparator();
  add(cmd::kBatchProperties, "批量修改文件属性");
  menu.addSeparator();
  add(cmd::kAntiLeechOn, "开启防盗链设置");
  add(cmd::kAntiLeechOff, "关闭防盗链设置");
  menu.addSeparator();
  add(cmd::kAntiDownloadOn, "开启防下载设置");
  add(cmd::kAntiDownloadOff, "关闭防下载设置");
  // exec blocks until the menu closes; a chosen action runs command with its id.
  menu.exec(tree_->viewport()->mapToGlobal(at));
}

}  // namespace wexa::manager::ui

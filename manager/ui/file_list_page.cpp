/*
 * Shows one folder of a published directory: its subfolders and media files on disk, each file
 * matched by name to the server's task record. A toolbar, a context menu and a properties panel
 * act on the rows. list() clears the view and starts a worker that, under the global lock, fetches
 * the published count and task records, scans the disk, and returns a Listing that fill() puts
 * into rows_. Each item's hidden MAPID column holds its rows_ index, which every handler uses to
 * find its Row. Server-changing commands share the BackgroundJob and end by listing again.
 */
#include "manager/ui/file_list_page.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/bytes.h"
#include "manager/core/media_format.h"
#include "manager/ui/batch_properties_dialog.h"
#include "manager/ui/file_properties_panel.h"
#include "manager/ui/main_window.h"
#include "manager/ui/report_list.h"

namespace wexa::manager::ui {

namespace {

// Drops one trailing '/' but keeps a lone "/"; for example, "/a/b/" becomes "/a/b".
std::string without_slash(std::string p) {
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Upper-case hex of the whole hash; row_command copies it only when it comes to 40 characters.
std::string hash_text(const control::TaskListEntry& e) { return hex_upper(e.hash.data(), e.hash.size()); }

// Any run state other than 0 and 1 is shown as paused.
QString task_state_text(uint8_t s) {
  if (s == 0) return QStringLiteral("停止");
  if (s == 1) return QStringLiteral("运行");
  return QStringLiteral("暂停");
}

// What the listing worker hands back to the page.
struct Listing {
  // result starts as kPageOk, and rows stays empty unless the page query succeeded.
  int result = kPageOk;
  uint32_t count = 0;
  std::vector<FileListPage::Row> rows;
};

// The folder on disk beside the server's records of it: subfolders first, then media files.
std::vector<FileListPage::Row> scan(const std::string& folder, const std::vector<control::TaskListEntry>& tasks) {
  // Keyed by name; with duplicate names, emplace keeps the first record.
  std::map<std::string, const control::TaskListEntry*> by_name;
  for (const auto& t : tasks) by_name.emplace(t.name, &t);
  std::vector<FileListPage::Row> folders, files;
  std::error_code ec;
  // If the folder cannot be opened, ec is set and the loop sees no entries, so the result is
  // empty.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    std::error_code ec2;
    // ec2 is shared by the checks below; an entry whose type cannot be read is neither a folder
    // nor a regular file and is skipped.
    if (e.is_directory(ec2)) {
      FileListPage::Row r;
      r.name = name;
      r.folder = true;
      folders.push_back(std::move(r));
      continue;
    }
    if (!e.is_regular_file(ec2)) continue;
    const uint64_t size = e.file_size(ec2);
    // Only files that media_file accepts by name and size get a row; a size read error also skips
    // the file.
    if (ec2 || !media_file(name, size)) continue;
    FileListPage::Row r;
    r.name = name;
    r.size = size;
    // A file with no matching record keeps listed false and shows only its name and size.
    if (auto it = by_name.find(name); it != by_name.end()) {
      r.listed = true;
      r.entry = *it->second;
    }
    files.push_back(std::move(r));
  }
  auto by = [](const FileListPage::Row& a, const FileListPage::Row& b) { return a.name < b.name; };
  std::sort(folders.begin(), folders.end(), by);
  std::sort(files.begin(), files.end(), by);
  // Folders come first, each group sorted by byte-wise name, and row indices follow this combined
  // order.
  folders.insert(folders.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  return folders;
}

}  // namespace

// Toolbar actions carry their command id, and one handler switches on it: kOpenFolder opens only a
// folder row, and other row ids go to row_command with the current row.
FileListPage::FileListPage(MainWindow& window) : window_(window) {
  title_ = new QLabel;
  toolbar_ = new QToolBar;
  toolbar_->setIconSize(QSize(16, 16));
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  auto add = [this](int id, const char* icon, const char* t) {
    QAction* a = toolbar_->addAction(QIcon(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(icon))),
                                     QString::fromUtf8(t));
    a->setData(id);
    connect(a, &QAction::triggered, this, [this, id] {
      switch (id) {
        case cmd::kUp: go_up(); break;
        case cmd::kRefresh: list(); break;
        case cmd::kOpenFolder: {
          const int r = selected_row();
          if (r >= 0 && rows_[static_cast<size_t>(r)].folder) open_row(r);
          break;
        }
        default: row_command(id, selected_row()); break;
      }
    });
    return a;
  };
  add(cmd::kUp, "up", "向上");
  add(cmd::kRefresh, "refresh", "刷新");
  add(cmd::kOpenFolder, "folders", "打开文件夹");
  toolbar_->addSeparator();
  add(cmd::kRepublish, "publish", "发布");
  add(cmd::kUnpublish, "unpublish", "取消发布");
  add(cmd::kProperties, "properties", "属性");

  list_ = new ReportList;
  list_->setHeaderLabels({QStringLiteral("名称"), QStringLiteral("广告地址"), QStringLiteral("大小"),
                          QStringLiteral("发布状态"), QStringLiteral("任务状态"), QStringLiteral("发送量"),
                          QStringLiteral("发送速度"), QStringLiteral("连接数"), QStringLiteral("MAPID"),
                          QStringLiteral("属性")});
  // Widths for the eight visible columns; MAPID and kind stay hidden.
  const int widths[] = {130, 90, 66, 56, 56, 66, 62, 48};
  for (int c = 0; c < 8; ++c) list_->setColumnWidth(c, widths[c]);
  list_->setColumnHidden(kMapId, true);
  list_->setColumnHidden(kKind, true);
  connect(list_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* it) { open_row(it->text(kMapId).toInt()); });
  connect(list_, &QWidget::customContextMenuRequested, this, &FileListPage::context_menu);

  panel_ = new FilePropertiesPanel(window_);
  panel_->hide();
  connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* now) { show_properties(now); });
  connect(panel_, &FilePropertiesPanel::hideRequested, panel_, &QWidget::hide);
  connect(panel_, &FilePropertiesPanel::changed, this, &FileListPage::list);
  // A new listing selects the file the panel showed, so it shows the server's new figures.
  connect(this, &FileListPage::listed, this, [this] {
    if (panel_file_.empty()) return;
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
      if (bytes(list_->topLevelItem(i)->text(kName)) == panel_file_) list_->setCurrentItem(list_->topLevelItem(i));
  });

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(title_);
  l->addWidget(toolbar_);
  l->addWidget(list_, 1);
  l->addWidget(panel_);
}

void FileListPage::show_properties(QTreeWidgetItem* current) {
  // The same MAPID-to-rows_ lookup as the other handlers, with -1 when there is no item.
  const int row = current ? current->text(kMapId).toInt() : -1;
  if (row < 0 || static_cast<size_t>(row) >= rows_.size() || rows_[static_cast<size_t>(row)].folder) {
    // A null item keeps panel_file_, so the file is found again after the next listing; picking a
    // folder or a bad row forgets it.
    if (current) panel_file_.clear();
    panel_->clear();
    return;
  }
  const Row& r = rows_[static_cast<size_t>(row)];
  panel_file_ = r.name;
  panel_->show_file(r.name, r.listed ? &r.entry : nullptr);
}

// Waits for a running worker, because its lambdas capture this and reply_.
FileListPage::~FileListPage() { job_.wait(); }

QString FileListPage::title() const { return title_->text(); }

// Sets both root_ and current_, so go_up cannot climb above this path.
void FileListPage::show_directory(const std::string& path) {
  root_ = path;
  current_ = path;
  list();
}

void FileListPage::go_up() {
  // Cuts back to the previous '/'. For example, with root "/pub/" and current "/pub/a/b/",
  // "/pub/a/b" becomes "/pub/a/". From "/pub/a/" the result is "/pub/", equal to root, and a
  // further call stops here.
  if (current_.size() <= root_.size()) return;  // never above the published directory
  std::string p = without_slash(current_);
  current_ = p.substr(0, p.rfind('/') + 1);
  // Clamps to root_ in case the cut lands shorter than root_.
  if (current_.size() < root_.size()) current_ = root_;
  list();
}

void FileListPage::list() {
  // Ignored while any job of this page runs, including a publish command whose callback lists
  // again.
  if (job_.running()) return;
  ManagerApp& app = window_.app();
  if (current_.empty()) {
    app.prompter().hint(this, QStringLiteral("文件夹指针内容为空"));
    return;
  }
  // The tree and this page stay locked until the callback re-enables them; emptying the list first
  // means no stale MAPID can point into the new rows_.
  window_.set_tree_enabled(false);
  set_controls_enabled(false);
  list_->clear();
  rows_.clear();
  // The worker gets its own copy of current_, and the callback also uses it for the title.
  const std::string folder = current_;
  job_.start([this, &app, folder]() -> BackgroundJob::Then {
    // One listing or search at a time, whoever started it.
    std::lock_guard whole_run(app.global_lock());
    auto out = std::make_shared<Listing>();
    // A failed count is shown as 0 but does not stop the listing.
    if (app.client().count_published(folder, &out->count) != kOk) out->count = 0;
    ListExtent extent;
    // The page reply lands in this page's reply_ buffer; extent.stored tells how many bytes are
    // valid.
    out->result = app.client().list_folder_page(folder, reply_, &extent);
    std::vector<control::TaskListEntry> tasks;
    if (out->result == kPageOk) {
      // reply_ is read under its own lock as well as the global one, and only its first
      // extent.stored bytes are decoded.
      std::lock_guard hold(reply_.lock());
      tasks = control::decode_task_records(reply_.bytes().first(extent.stored)).records;
    }
    // The disk is scanned only after a good reply; on failure, rows stays empty and so does the
    // tree.
    if (out->result == kPageOk) out->rows = scan(folder, tasks);
    return [this, out, folder] {
      title_->setText(QStringLiteral("%1 (%2个发布文件)").arg(text(without_slash(folder))).arg(out->count));
      set_controls_enabled(true);
      window_.set_tree_enabled(true);
      // The prompt tells a stopped server apart from other failures; fill and listed run either
      // way.
      if (out->result == kPageNotRunning)
        window_.app().prompter().hint(this, QStringLiteral("服务器没有运行，请先启动运行服务器"));
      else if (out->result != kPageOk)
        window_.app().prompter().hint(this, QStringLiteral("查询发布文件失败"));
      fill(std::move(out->rows));
      emit listed();
    };
  });
}

// Items are built in one list and added at once; each item's MAPID is its index i in rows_.
void FileListPage::fill(std::vector<Row> rows) {
  rows_ = std::move(rows);
  const QIcon folder_icon(QStringLiteral(":/icons/directory.svg"));
  const QIcon file_icon(QStringLiteral(":/icons/file.svg"));
  QList<QTreeWidgetItem*> items;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Row& r = rows_[i];
    auto* it = new ReportItem;
    it->setText(kName, text(r.name));
    it->setText(kMapId, QString::number(i));
    if (r.folder) {
      it->setIcon(kName, folder_icon);
      it->setText(kKind, QStringLiteral("文件夹"));
    } else {
      it->setIcon(kName, file_icon);
      it->setText(kKind, QStringLiteral("文件"));
      // Sizes use ByteForm::kBYTE and sent amounts use ByteForm::kZiJie; unlisted files leave the
      // server columns blank.
      it->setText(kSize, text(size_text(r.size, ByteForm::kBYTE)));
      if (r.listed) {
        it->setText(kAdvert, text(r.entry.advert));
        it->setText(kPublished, r.entry.published ? QStringLiteral("已发布") : QStringLiteral("  "));
        it->setText(kTaskState, task_state_text(r.entry.run_state));
        it->setText(kSent, text(size_text(r.entry.sent, ByteForm::kZiJie)));
        it->setText(kSendSpeed, text(kb_speed_text(r.entry.send_rate)));
        it->setText(kConnections, QString::number(r.entry.connections));
      }
    }
    items.push_back(it);
  }
  list_->addTopLevelItems(items);
}

void FileListPage::set_controls_enabled(bool on) {
  list_->setEnabled(on);
  toolbar_->setEnabled(on);
}

int FileListPage::selected_row() const {
  QTreeWidgetItem* it = list_->currentItem();
  return it ? it->text(kMapId).toInt() : -1;
}

void FileListPage::open_row(int row) {
  // A bad index or a running job does nothing.
  if (row < 0 || static_cast<size_t>(row) >= rows_.size() || job_.running()) return;
  const Row& r = rows_[static_cast<size_t>(row)];
  if (r.folder) {
    // Appends the name and a '/', keeping current_'s trailing separator for go_up and the next
    // path join.
    current_ += r.name + "/";
    list();
  } else {
    // A file row only shows its full path in the title; the next listing restores the folder
    // title.
    title_->setText(text(current_ + r.name));
  }
}

void FileListPage::row_command(int id, int row) {
  if (id == cmd::kProperties) {  // with or without a row: the panel shows the current one
    panel_->setVisible(!panel_->isVisible());
    return;
  }
  if (row < 0 || static_cast<size_t>(row) >= rows_.size() || job_.running()) return;
  // Copied because the worker captures it by value and the next listing replaces rows_.
  const Row r = rows_[static_cast<size_t>(row)];
  if (id == cmd::kCopyHash) {
    const std::string h = r.listed ? hash_text(r.entry) : std::string();
    // A row without a record, or a hash that is not 40 characters long, copies nothing.
    if (h.size() == 40) QApplication::clipboard()->setText(text(h));
    return;
  }
  if (id != cmd::kRepublish && id != cmd::kUnpublish) return;
  ManagerApp& app = window_.app();
  const std::string folder = current_;
  window_.set_tree_enabled(false);
  set_controls_enabled(false);
  job_.start([this, &app, id, r, folder]() -> BackgroundJob::Then {
    ControlClient& c = app.client();
    // Folders use the retry calls with a trailing '/', and files are published by full path.
    // Unpublishing a file removes its task, and for an unlisted file nothing is sent.
    if (r.folder) {
      const std::string path = folder + r.name + "/";
      if (id == cmd::kRepublish) c.publish_retry(path);
      else c.unpublish_retry(path);
    } else if (id == cmd::kRepublish) {
      c.publish(folder + r.name);
    } else if (r.listed) {
      c.set_task_state(r.entry.handle, control::kOpRemove);
    }
    // The results are not shown: the list shows what the server now has.
    return [this] {
      set_controls_enabled(true);
      window_.set_tree_enabled(true);
      list();
    };
  });
}

// Unlike list, only the tree is disabled here; the target has a zero handle and the folder path.
void FileListPage::switch_folder(int id, const std::string& path) {
  if (job_.running()) return;
  ManagerApp& app = window_.app();
  window_.set_tree_enabled(false);
  job_.start([this, &app, id, path]() -> BackgroundJob::Then {
    const int r = app.client().set_switch({0, path}, switch_mask(id), switch_on(id));
    return [this, id, r] {
      window_.set_tree_enabled(true);
      // The outcome is shown as a prompt chosen by switch_message, and the list is not refreshed.
      window_.app().prompter().hint(this, switch_message(id, r == kOk));
    };
  });
}

void FileListPage::context_menu(const QPoint& at) {
  // Empty space shows no menu; otherwise the clicked item becomes current, so the panel and
  // toolbar follow it.
  QTreeWidgetItem* it = list_->itemAt(at);
  if (!it) return;
  list_->setCurrentItem(it);
  const int row = it->text(kMapId).toInt();
  const Row& r = rows_[static_cast<size_t>(row)];
  QMenu menu(this);
  auto add = [this, &menu, row](int id, const char* t) {
    QAction* a = menu.addAction(QString::fromUtf8(t));
    connect(a, &QAction::triggered, this, [this, id, row] { row_command(id, row); });
    return a;
  };
  // Folders get publishing, batch and switch entries; published listed files can be unpublished
  // and their hash copied; any other file can be published again.
  if (r.folder) {
    add(cmd::kRepublish, "重新发布文件夹");
    add(cmd::kUnpublish, "取消发布文件夹");
    menu.addSeparator();
    const std::string path = current_ + r.name + "/";
    QAction* batch = menu.addAction(QStringLiteral("批量修改文件属性"));
    connect(batch, &QAction::triggered, this, [this, path] {
      BatchPropertiesDialog dialog(window_, path, this);
      // The list is refreshed only when the dialog is accepted.
      if (dialog.exec() == QDialog::Accepted) list();
    });
    menu.addSeparator();
    for (auto [id, t] : {std::pair{cmd::kAntiLeechOn, "开启防盗链设置"}, {cmd::kAntiLeechOff, "关闭防盗链设置"},
                         {cmd::kAntiDownloadOn, "开启防下载设置"}, {cmd::kAntiDownloadOff, "关闭防下载设置"}}) {
      // A separator splits the anti-leech pair from the anti-download pair.
      if (id == cmd::kAntiDownloadOn) menu.addSeparator();
      QAction* a = menu.addAction(QString::fromUtf8(t));
      // id = id copies the structured binding, which a lambda cannot capture directly before
      // C++20.
      connect(a, &QAction::triggered, this, [this, id = id, path] { switch_folder(id, path); });
    }
  } else if (r.listed && r.entry.published) {
    add(cmd::kUnpublish, "取消发布文件");
    add(cmd::kCopyHash, "复制文件HASH值");
    add(cmd::kProperties, "属性");
  } else {
    add(cmd::kRepublish, "重新发布文件");
    add(cmd::kProperties, "属性");
  }
  // Runs the menu modally; its actions fire while this call is still on the stack, and the menu is
  // destroyed when the function returns.
  menu.exec(list_->viewport()->mapToGlobal(at));
}

}  // namespace wexa::manager::ui

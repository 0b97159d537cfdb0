/*
 * Finds media files on disk under each published folder that the server's own listing of that
 * folder does not name, and lets the operator publish or delete them. start_search runs the walk
 * on the page's BackgroundJob while holding the app's global lock. The job returns a callable that
 * fills the list and re-enables the list and the window's tree. Each list item stores its index
 * into rows_, which publish_file and delete_file read back. Both commands drop the row a second
 * later through remove_later.
 */
#include "manager/ui/unpublished_files_page.h"

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <mutex>
#include <set>

#include "manager/core/media_format.h"
#include "manager/core/share_list.h"
#include "manager/ui/main_window.h"
#include "manager/ui/report_list.h"

namespace wexa::manager::ui {

namespace {

// Item data role that holds the row's index into rows_, so a command can find the folder and full
// size behind a displayed row.
constexpr int kRowRole = Qt::UserRole;

// Walks a published folder and everything below it (links to folders are not followed, so a
// loop cannot trap the walk) and keeps the media files the server does not list.
void search_folder(ManagerApp& app, const std::string& folder, std::vector<uint8_t>& buffer,
                   std::vector<UnpublishedFilesPage::Row>* out, int depth) {
  // extent.stored bounds how much of the shared buffer holds records. If the listing fails, this
  // folder and its whole subtree are skipped.
  ListExtent extent;
  if (app.client().list_folder_page_retry(folder, buffer, &extent) != kPageOk) return;
  std::set<std::string> published;
  for (const auto& t : control::decode_task_records(std::span(buffer).first(extent.stored)).records)
    published.insert(t.name);
  // Subfolders are walked only after this loop, so the recursion can reuse the buffer once this
  // level's published-name set has been built from it.
  std::vector<std::string> subfolders;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code ec2;
    const std::string name = e.path().filename().string();
    // A link is kept only when it resolves to a regular file. A link to a folder is neither listed
    // nor entered.
    if (e.is_symlink(ec2)) {
      if (!e.is_regular_file(ec2)) continue;
    } else if (e.is_directory(ec2)) {
      subfolders.push_back(name);
      continue;
    }
    if (!e.is_regular_file(ec2)) continue;
    const uint64_t size = e.file_size(ec2);
    // A file is skipped if its size cannot be read, if media_file_low32 rejects it, or if the
    // server already lists its name.
    if (ec2 || !media_file_low32(name, size) || published.count(name)) continue;
    out->push_back({name, size, folder});
  }
  // Files at depth 64 are still listed; only their subfolders are not entered. Child paths are
  // folder + name + '/', so folder must end in '/': "/media/" and "clips" give "/media/clips/".
  if (depth >= 64) return;
  for (const auto& s : subfolders) search_folder(app, folder + s + "/", buffer, out, depth + 1);
}

}  // namespace

UnpublishedFilesPage::UnpublishedFilesPage(MainWindow& window) : window_(window) {
  auto* title = new QLabel(QStringLiteral("查询未发布的文件内容"));
  list_ = new ReportList;
  list_->setHeaderLabels({QStringLiteral("名称"), QStringLiteral("大小"), QStringLiteral("路径")});
  list_->setColumnWidth(0, 120);
  list_->setColumnWidth(1, 80);
  list_->setColumnWidth(2, 290);
  connect(list_, &QWidget::customContextMenuRequested, this, &UnpublishedFilesPage::context_menu);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(title);
  l->addWidget(list_, 1);
}

// Waits for a running job, because both its work and its returned callable capture this.
UnpublishedFilesPage::~UnpublishedFilesPage() { job_.wait(); }

void UnpublishedFilesPage::start_search() {
  if (job_.running()) return;
  ManagerApp& app = window_.app();
  window_.set_tree_enabled(false);
  list_->setEnabled(false);
  list_->clear();
  // The share-list path is read here and captured by value. The global lock is held for the whole
  // walk, not once per folder.
  const std::string share_list = app.share_list_path();
  job_.start([this, &app, share_list]() -> BackgroundJob::Then {
    std::lock_guard whole_run(app.global_lock());
    auto rows = std::make_shared<std::vector<Row>>();
    std::vector<uint8_t> buffer(ReplyBuffer::kSize);
    for (const auto& d : load_share_list(share_list)) search_folder(app, d.path, buffer, rows.get(), 0);
    // Rows pass from the work to the callable through a shared pointer. Replacing rows_ here means
    // item indices refer only to this search's rows.
    return [this, rows] {
      rows_ = std::move(*rows);
      QList<QTreeWidgetItem*> items;
      for (size_t i = 0; i < rows_.size(); ++i) {
        auto* it = new ReportItem;
        it->setText(0, text(rows_[i].name));
        it->setText(1, text(size_text(rows_[i].size & 0xFFFFFFFFu, ByteForm::kB)));
        it->setText(2, text(rows_[i].folder));
        it->setData(0, kRowRole, static_cast<int>(i));
        items.push_back(it);
      }
      list_->addTopLevelItems(items);
      list_->setEnabled(true);
      window_.set_tree_enabled(true);
      emit searched();
    };
  });
}

void UnpublishedFilesPage::context_menu(const QPoint& at) {
  QTreeWidgetItem* it = list_->itemAt(at);
  if (!it) return;
  list_->setCurrentItem(it);
  QMenu menu(this);
  connect(menu.addAction(QStringLiteral("重新发布文件(&S)")), &QAction::triggered, this,
          [this, it] { publish_file(it); });
  connect(menu.addAction(QStringLiteral("删除文件(&D)")), &QAction::triggered, this,
          [this, it] { delete_file(it); });
  menu.exec(list_->viewport()->mapToGlobal(at));
}

void UnpublishedFilesPage::publish_file(QTreeWidgetItem* item) {
  if (!item || job_.running()) return;
  // at() throws if the stored index is outside rows_. The row is copied into the job by value.
  const Row r = rows_.at(static_cast<size_t>(item->data(0, kRowRole).toInt()));
  ManagerApp& app = window_.app();
  job_.start([this, &app, r, item]() -> BackgroundJob::Then {
    const int result = app.client().publish(r.folder + r.name);
    return [this, result, item] {
      if (result != kOk) window_.app().prompter().hint(this, QStringLiteral("发布失败!"));
      remove_later(item);
    };
  });
}

void UnpublishedFilesPage::delete_file(QTreeWidgetItem* item) {
  if (!item) return;
  const Row r = rows_.at(static_cast<size_t>(item->data(0, kRowRole).toInt()));
  Prompter& p = window_.app().prompter();
  if (p.ask(this, PromptIcon::kQuestion, QStringLiteral("确认"),
            QStringLiteral("确认删除 %1 文件吗？").arg(text(r.name)), PromptButtons::kOkCancel) != PromptAnswer::kOk)
    return;
  std::error_code ec;
  // remove returns false when no file was there, so a file that is already gone also gives the
  // failure hint.
  if (std::filesystem::remove(r.folder + r.name, ec) && !ec) remove_later(item);
  else p.hint(this, QStringLiteral("删除文件失败!"));
}

// The row goes a second after the command, once the server has taken the file.
void UnpublishedFilesPage::remove_later(QTreeWidgetItem* item) {
  // The page is the timer's context, so the callback is dropped if the page is destroyed first. An
  // item no longer at top level (index -1) is not deleted, but rowRemoved is still emitted.
  QTimer::singleShot(1000, this, [this, item] {
    const int i = list_->indexOfTopLevelItem(item);
    if (i >= 0) delete list_->takeTopLevelItem(i);
    emit rowRemoved();
  });
}

}  // namespace wexa::manager::ui

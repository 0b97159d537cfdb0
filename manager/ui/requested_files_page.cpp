/*
 * Lists the tasks the server reports as in use and refreshes them on a timer and after each
 * change. list() fetches one page off the UI thread; back on the UI thread it replaces tasks_ and
 * rebuilds every row. The hidden id column ties a possibly re-sorted row back to its entry in
 * tasks_, and the context menu and the double click both reach the task through task_of. Only one
 * background request runs at a time, so a refresh or a cancel started while job_ is busy does
 * nothing.
 */
#include "manager/ui/requested_files_page.h"

#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>

#include "manager/ui/batch_properties_dialog.h"
#include "manager/ui/main_window.h"
#include "manager/ui/online_users_page.h"
#include "manager/ui/report_list.h"

namespace wexa::manager::ui {

RequestedFilesPage::RequestedFilesPage(MainWindow& window) : window_(window) {
  // Until the first reply arrives, the title is made from an empty task list.
  title_ = new QLabel(text(requested_title({})));
  list_ = new ReportList;
  list_->setHeaderLabels({QStringLiteral("名称"), QStringLiteral("大小"), QStringLiteral("发送量"),
                          QStringLiteral("发送速度"), QStringLiteral("接收量"), QStringLiteral("接收速度"),
                          QStringLiteral("当前来源数"), QStringLiteral("当前连接数"), QStringLiteral("最大带宽"),
                          QStringLiteral("连接数限制"), QStringLiteral("来源数限制"), QStringLiteral("id")});
  list_->setColumnWidth(kName, 150);
  // Every column from the size up to the source limit gets 80 pixels. The id column comes last and
  // is hidden, but it still holds the handle that task_of reads.
  for (int c = kSize; c < kId; ++c) list_->setColumnWidth(c, 80);
  list_->setColumnHidden(kId, true);
  auto* all = new QVBoxLayout(this);
  all->addWidget(title_);
  all->addWidget(list_, 1);

  connect(list_, &QWidget::customContextMenuRequested, this, &RequestedFilesPage::context_menu);
  connect(list_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* it) { show_users(list_->indexOfTopLevelItem(it)); });
  // The timer keeps firing while a request runs, and list() skips those ticks.
  timer_.setInterval(kRefreshMs);
  connect(&timer_, &QTimer::timeout, this, &RequestedFilesPage::list);
  timer_.start();
  list();
}

RequestedFilesPage::~RequestedFilesPage() = default;

QString RequestedFilesPage::title() const { return title_->text(); }

void RequestedFilesPage::list() {
  if (job_.running()) return;
  ManagerApp& app = window_.app();
  job_.start([&app, this]() -> BackgroundJob::Then {
    std::vector<uint8_t> buffer(ReplyBuffer::kSize);
    ListExtent extent;
    const int r = app.client().list_active_page(buffer, &extent);
    std::vector<control::TaskListEntry> tasks;
    // Records are parsed only on kPageOk, and only from the extent.stored bytes the reply filled,
    // not from the whole buffer.
    if (r == kPageOk) tasks = task_records(std::span(buffer.data(), extent.stored));
    // This continuation runs on the UI thread with the parsed copy. On any other result the old
    // rows, tasks and title stay, but listed() is still emitted, so a waiter learns that the
    // request ended.
    return [this, r, tasks = std::move(tasks)]() mutable {
      if (r == kPageOk) {
        tasks_ = std::move(tasks);
        list_->clear();
        QList<QTreeWidgetItem*> items;
        for (const control::TaskListEntry& e : tasks_) {
          const RequestedRow w = requested_row(e);
          items << new ReportItem(QStringList{text(w.name), text(w.size), text(w.sent), text(w.send_speed),
                                              text(w.received), text(w.receive_speed), text(w.sources),
                                              text(w.connections), text(w.send_limit), text(w.connection_limit),
                                              text(w.source_limit), text(w.id)});
        }
        list_->addTopLevelItems(items);
        title_->setText(text(requested_title(tasks_)));
      }
      emit listed();
    };
  });
}

const control::TaskListEntry* RequestedFilesPage::task_of(int row) const {
  QTreeWidgetItem* it = list_->topLevelItem(row);
  // The result is null when the row index is out of range or when no task in tasks_ carries the
  // row's id.
  if (!it) return nullptr;
  // The rows may have been sorted: the hidden id column names the task.
  const control::TaskHandle id = it->text(kId).toUInt();
  for (const auto& t : tasks_)
    if (t.handle == id) return &t;
  return nullptr;
}

void RequestedFilesPage::context_menu(const QPoint& at) {
  QTreeWidgetItem* it = list_->itemAt(at);
  // A right click on empty space opens no menu.
  if (!it) return;
  QMenu menu(this);
  QAction* props = menu.addAction(QStringLiteral("修改文件属性(&F)"));
  QAction* cancel = menu.addAction(QStringLiteral("取消文件发布(&C)"));
  QAction* chosen = menu.exec(list_->viewport()->mapToGlobal(at));
  // The row is taken from the item only after the menu closes, since exec() blocks for as long as
  // the menu is open.
  const int row = list_->indexOfTopLevelItem(it);
  if (chosen == cancel) cancel_publish(row);
  if (chosen == props) {
    if (const control::TaskListEntry* t = task_of(row)) {
      BatchPropertiesDialog dialog(window_, *t, this);
      dialog.exec();
      // Reloads the list so the changed limits show, unless a request is still running.
      list();
    }
  }
}

void RequestedFilesPage::cancel_publish(int row) {
  const control::TaskListEntry* t = task_of(row);
  // No prompt appears when the row has no task or a request is already under way.
  if (!t || job_.running()) return;
  ManagerApp& app = window_.app();
  if (app.prompter().ask(this, PromptIcon::kQuestion, QStringLiteral("确认"),
                         QStringLiteral("确认取消发布 %1 文件吗？").arg(text(t->name)),
                         PromptButtons::kOkCancel) != PromptAnswer::kOk)
    return;
  // The handle is copied now because t points into tasks_, which the next list() replaces.
  const control::TaskHandle id = t->handle;
  job_.start([&app, this, id]() -> BackgroundJob::Then {
    const int r = app.client().set_task_state(id, control::kOpRemove);
    return [this, r] {
      // The list is asked for again whether or not the removal succeeded.
      if (r != kOk) window_.app().prompter().hint(this, QStringLiteral("取消发布文件失败！"));
      list();
    };
  });
}

void RequestedFilesPage::show_users(int row) {
  const control::TaskListEntry* t = task_of(row);
  if (!t) return;
  // The handle is copied before select() switches pages. The users page is told about the task
  // only if it is the page shown afterwards.
  const control::TaskHandle id = t->handle;
  window_.select(Node::kOnlineUsers);
  if (auto* users = qobject_cast<OnlineUsersPage*>(window_.current_page())) users->show_task(id);
}

}  // namespace wexa::manager::ui

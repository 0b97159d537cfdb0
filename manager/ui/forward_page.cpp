#include "manager/ui/forward_page.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "manager/core/links.h"
#include "manager/ui/main_window.h"

namespace wexa::manager::ui {

ForwardPage::ForwardPage(MainWindow& window) : window_(window) {
  link_ = new QLineEdit;
  send_link_ = new QPushButton(QStringLiteral("发 布"));
  torrents_ = new QLineEdit;
  // Read-only, so only set_torrents writes this field and its text stays in step with count_.
  torrents_->setReadOnly(true);
  auto* choose = new QPushButton(QStringLiteral("选择BT来源"));
  send_torrents_ = new QPushButton(QStringLiteral("发 布"));
  folder_ = new QLineEdit;
  directories_ = window_.new_directory_list();

  auto* from_link = new QGroupBox(QStringLiteral("WEXA 链接"));
  auto* ll = new QGridLayout(from_link);
  ll->addWidget(new QLabel(QStringLiteral("链接形式：wexa://文件大小|文件HASH值(40位)|文件名|")), 0, 0, 1, 2);
  ll->addWidget(link_, 1, 0);
  ll->addWidget(send_link_, 1, 1);
  auto* from_torrents = new QGroupBox(QStringLiteral("BT 种子"));
  auto* tl = new QGridLayout(from_torrents);
  tl->addWidget(torrents_, 0, 0);
  tl->addWidget(choose, 0, 1);
  tl->addWidget(send_torrents_, 0, 2);
  auto* target = new QGroupBox(QStringLiteral("选择保存文件路径"));
  auto* sl = new QVBoxLayout(target);
  sl->addWidget(folder_);
  sl->addWidget(directories_, 1);
  auto* all = new QVBoxLayout(this);
  all->addWidget(from_link);
  all->addWidget(from_torrents);
  all->addWidget(target, 1);

  connect(send_link_, &QPushButton::clicked, this, &ForwardPage::forward_link);
  connect(choose, &QPushButton::clicked, this, &ForwardPage::choose_torrents);
  connect(send_torrents_, &QPushButton::clicked, this, &ForwardPage::forward_torrents);
  // Clicking a directory row copies its path column into the save folder field, which stays
  // editable.
  connect(directories_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* it) { folder_->setText(it->text(1)); });
}

ForwardPage::~ForwardPage() = default;

void ForwardPage::set_torrents(const QStringList& paths) {
  // Example: files a and b give count_ 2 and the text "a|b|", with a trailing separator; a single
  // file is shown bare, with no separator.
  count_ = static_cast<size_t>(paths.size());
  if (paths.size() == 1) {
    torrents_->setText(paths.front());
    return;
  }
  QString field;
  for (const QString& p : paths) field += p + QLatin1Char('|');
  torrents_->setText(field);
}

void ForwardPage::choose_torrents() {
  const QStringList chosen =
      QFileDialog::getOpenFileNames(this, QStringLiteral("选择BT来源"), QString(), QStringLiteral("Torrent(*.torrent)"));
  if (!chosen.isEmpty()) set_torrents(chosen);
}

void ForwardPage::set_busy(bool on) {
  send_link_->setEnabled(!on);
  send_torrents_->setEnabled(!on);
}

void ForwardPage::forward_link() {
  // One request at a time: a press while the job runs is ignored.
  if (job_.running()) return;
  const ForwardLink f = check_forward_link(bytes(link_->text()), bytes(folder_->text()), window_.running());
  ManagerApp& app = window_.app();
  if (f.refusal) {
    app.prompter().hint(this, QString::fromUtf8(f.refusal));
    // A refused press also settles with sent(), just as a completed request does.
    emit sent();
    return;
  }
  set_busy(true);
  job_.start([this, &app, f]() -> BackgroundJob::Then {
    const int r = app.client().create_from_link(f.hash, f.target);
    return [this, r] {
      set_busy(false);
      window_.app().prompter().hint(this, r == kOk ? QStringLiteral("WEXA接收链接形式任务创建成功!")
                                                   : QStringLiteral("WEXA接收链接形式任务创建失败!"));
      emit sent();
    };
  });
}

void ForwardPage::forward_torrents() {
  if (job_.running()) return;
  const std::string field = bytes(torrents_->text());
  const std::string folder = bytes(folder_->text());
  ManagerApp& app = window_.app();
  if (const char* refusal = check_forward_torrents(field, folder)) {
    app.prompter().hint(this, QString::fromUtf8(refusal));
    emit sent();
    return;
  }
  // Paths and count are copied before the job starts, so edits to the fields while it runs do not
  // change what is sent.
  const std::vector<std::string> paths = torrent_paths(field, count_);
  const size_t count = count_;
  set_busy(true);
  job_.start([this, &app, paths, folder, count]() -> BackgroundJob::Then {
    // single keeps only the last file's result, while failures counts every file that did not
    // return kOk. forward_torrents_message gets both along with the count, and an empty message
    // shows no hint.
    int single = 0;
    size_t failures = 0;
    for (const std::string& p : paths) {
      single = app.client().create_from_torrent(p, folder);
      if (single != kOk) ++failures;
    }
    return [this, count, single, failures] {
      set_busy(false);
      const std::string message = forward_torrents_message(count, single, failures);
      if (!message.empty()) window_.app().prompter().hint(this, text(message));
      emit sent();
    };
  });
}

}  // namespace wexa::manager::ui

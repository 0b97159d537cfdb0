/*
 * Builds the new-directory form and hands a checked folder to MainWindow::publish_directory. The
 * browse button fills the read-only folder field through set_folder, which also remembers the
 * folder for the next dialog. publish runs publish_path's checks, then asks the window whether the
 * service runs, and only then disables its button while the window publishes. Every outcome ends
 * in exactly one published signal: -1 for each early stop, otherwise the result the window passes
 * to the callback.
 */
#include "manager/ui/new_directory_page.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "manager/core/share_list.h"
#include "manager/ui/main_window.h"

namespace wexa::manager::ui {

namespace {
// The folder chosen last, for the next browse (kept for the life of the process).
QString& last_folder() {
  // A function-local static: one value for the whole process, shared by every page instance, so a
  // new page opens the browser where the last one left off.
  static QString folder;
  return folder;
}
}  // namespace

NewDirectoryPage::NewDirectoryPage(MainWindow& window) : window_(window) {
  advert_ = new QLineEdit;
  folder_ = new QLineEdit;
  // Disabled so the folder can only come from the browser through set_folder, never from typing.
  folder_->setEnabled(false);
  auto* browse = new QPushButton(QStringLiteral("选择目录"));
  all_files_ = new QRadioButton(QStringLiteral("发布目录并发布目录下所有文件(默认)"));
  folder_only_ = new QRadioButton(QStringLiteral("发布目录(文件以后单独发布)"));
  all_files_->setChecked(true);
  publish_ = new QPushButton(QStringLiteral("确定发布"));

  auto* box = new QGroupBox(QStringLiteral("新建发布目录"));
  auto* grid = new QGridLayout(box);
  grid->addWidget(new QLabel(QStringLiteral("广告发布地址：(可以是网页,图片,FLASH等网络地址)")), 0, 0, 1, 2);
  grid->addWidget(advert_, 1, 0, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("发布目录：")), 2, 0, 1, 2);
  grid->addWidget(folder_, 3, 0);
  grid->addWidget(browse, 3, 1);
  grid->addWidget(all_files_, 4, 0, 1, 2);
  grid->addWidget(folder_only_, 5, 0, 1, 2);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(publish_);
  grid->addLayout(bottom, 6, 0, 1, 2);
  auto* all = new QVBoxLayout(this);
  all->addWidget(box);
  all->addStretch();

  connect(browse, &QPushButton::clicked, this, &NewDirectoryPage::browse);
  // Folder-only publishing sends no advert (publish passes an empty one), so the field is greyed
  // out while that choice is on.
  connect(folder_only_, &QRadioButton::toggled, this, [this](bool on) { advert_->setEnabled(!on); });
  connect(publish_, &QPushButton::clicked, this, &NewDirectoryPage::publish);
  advert_->setFocus();
}

void NewDirectoryPage::set_folder(const QString& path) {
  folder_->setText(path);
  // Only the first 259 characters are kept as the next browse's start folder; the field itself
  // keeps the full text.
  last_folder() = path.left(259);
}

void NewDirectoryPage::browse() {
  const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("缺省保存路径"), last_folder());
  if (!chosen.isEmpty()) set_folder(chosen);
}

void NewDirectoryPage::publish() {
  // At most 519 characters of the field reach publish_path; its refusal text is UTF-8.
  const PublishPath p = publish_path(bytes(folder_->text().left(519)));
  if (p.refusal) {
    window_.app().prompter().hint(this, QString::fromUtf8(p.refusal));
    // A refused folder is cleared so the operator has to choose another before trying again.
    folder_->clear();
    emit published(-1);
    return;
  }
  // No path and no refusal, as with an empty field: the page stops quietly, with no message.
  if (p.path.empty()) {
    emit published(-1);
    return;
  }
  // running() queries the service, which also updates the tray icon.
  if (!window_.running()) {
    window_.app().prompter().hint(this, QStringLiteral("请选启动服务器，再发布目录"));
    emit published(-1);
    return;
  }
  const bool all = all_files_->isChecked();
  // Stays disabled until the callback runs, so a second click cannot start another publish
  // meanwhile.
  publish_->setEnabled(false);
  // The page may be destroyed before the window calls back; the guarded callback then does
  // nothing.
  QPointer<NewDirectoryPage> self(this);
  window_.publish_directory(p.path, all ? bytes(advert_->text()) : std::string(), all, [self](int r) {
    if (!self) return;
    self->publish_->setEnabled(true);
    emit self->published(r);
  });
}

}  // namespace wexa::manager::ui

/*
 * Shows one task's figures in a panel and sends edits for that task to the server. show_file fills
 * the fields from a task record and keeps its handle in task_. clear resets everything and sets
 * task_ to 0, which save, change_advert and set_switch each treat as having no task. Each of those
 * three copies what it sends, runs one server call in the BackgroundJob, and in the callback emits
 * changed on success so the file list reloads. A failed switch turns its box back.
 */
#include "manager/ui/file_properties_panel.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>

#include "manager/core/options.h"
#include "manager/ui/main_window.h"

namespace wexa::manager::ui {

FilePropertiesPanel::FilePropertiesPanel(MainWindow& window, QWidget* parent) : QWidget(parent), window_(window) {
  name_ = new QLabel;
  kind_ = new QLabel;
  speed_ = new QLabel;
  hash_ = new QLineEdit;
  hash_->setReadOnly(true);
  advert_ = new QLineEdit;
  // The validator only limits each field to at most n digits, with empty allowed; ranges such as 1
  // to 255 are checked by check_limits on save.
  auto digits = [this](int n) {
    auto* e = new QLineEdit;
    e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(n)), this));
    e->setMaximumWidth(70);
    return e;
  };
  send_limit_ = digits(4);
  connections_ = digits(3);
  sources_ = digits(3);
  anti_leech_ = new QCheckBox(QStringLiteral("防盗链"));
  anti_download_ = new QCheckBox(QStringLiteral("防下载"));
  save_ = new QPushButton(QStringLiteral("保存属性"));
  change_advert_ = new QPushButton(QStringLiteral("更改广告"));
  auto* hide = new QPushButton(QStringLiteral("隐藏属性"));

  auto* g = new QGridLayout(this);
  g->setContentsMargins(4, 2, 4, 2);
  g->setVerticalSpacing(2);
  g->addWidget(name_, 0, 0, 1, 4);
  g->addWidget(advert_, 0, 4, 1, 2);
  g->addWidget(change_advert_, 0, 6);
  g->addWidget(kind_, 1, 0, 1, 7);
  g->addWidget(speed_, 2, 0, 1, 7);
  g->addWidget(new QLabel(QStringLiteral("文件HASH：")), 3, 0);
  g->addWidget(hash_, 3, 1, 1, 6);
  // Two short rows, so the panel never widens the window past the tree.
  auto* limits = new QGridLayout;
  limits->setHorizontalSpacing(4);
  limits->addWidget(new QLabel(QStringLiteral("发送带宽限制：")), 0, 0);
  limits->addWidget(send_limit_, 0, 1);
  limits->addWidget(new QLabel(QStringLiteral("(0 - 1024 KB)")), 0, 2);
  limits->addWidget(new QLabel(QStringLiteral("最大连接数限制：")), 0, 3);
  limits->addWidget(connections_, 0, 4);
  limits->addWidget(new QLabel(QStringLiteral("(1 - 255个)")), 0, 5);
  limits->addWidget(new QLabel(QStringLiteral("最大来源数限制：")), 1, 3);
  limits->addWidget(sources_, 1, 4);
  limits->addWidget(new QLabel(QStringLiteral("(1 - 255个)")), 1, 5);
  limits->addWidget(anti_leech_, 1, 0);
  limits->addWidget(anti_download_, 1, 1, 1, 2);
  limits->setColumnStretch(6, 1);
  g->addLayout(limits, 4, 0, 1, 7);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(save_);
  bottom->addWidget(hide);
  g->addLayout(bottom, 5, 0, 1, 7);

  connect(save_, &QPushButton::clicked, this, &FilePropertiesPanel::save);
  connect(change_advert_, &QPushButton::clicked, this, &FilePropertiesPanel::change_advert);
  // clicked, unlike toggled, fires only on user clicks, so the setChecked calls in show_file,
  // clear and the rollback never send a switch.
  connect(anti_leech_, &QCheckBox::clicked, this, [this](bool on) { set_switch(control::kFlagKeycode, on); });
  connect(anti_download_, &QCheckBox::clicked, this, [this](bool on) { set_switch(control::kFlagNoSave, on); });
  connect(hide, &QPushButton::clicked, this, &FilePropertiesPanel::hideRequested);
  clear();
}

FilePropertiesPanel::~FilePropertiesPanel() = default;

QString FilePropertiesPanel::name_line() const { return name_->text(); }
QString FilePropertiesPanel::kind_line() const { return kind_->text(); }
QString FilePropertiesPanel::speed_line() const { return speed_->text(); }

// Only the buttons and switches are disabled; the text fields stay editable, but nothing is sent
// from them while task_ is 0.
void FilePropertiesPanel::set_editable(bool on) {
  for (QWidget* w : std::initializer_list<QWidget*>{save_, change_advert_, anti_leech_, anti_download_}) w->setEnabled(on);
}

void FilePropertiesPanel::clear() {
  // A task_ of 0 means no task; the sending methods return at once while it holds.
  task_ = 0;
  name_->setText(QStringLiteral("文件名："));
  kind_->setText(QStringLiteral("任务类型："));
  speed_->setText(QStringLiteral("发送速度："));
  for (QLineEdit* e : {hash_, advert_, send_limit_, connections_, sources_}) e->clear();
  anti_leech_->setChecked(false);
  anti_download_->setChecked(false);
  set_editable(false);
}

void FilePropertiesPanel::show_file(const std::string& name, const control::TaskListEntry* entry) {
  clear();
  // An unlisted or unpublished file shows only its name, with task_ left at 0 so nothing can be
  // sent for it.
  if (!entry || !entry->published) {
    name_->setText(text("文件名： " + name));
    return;
  }
  const FileProperties p = file_properties(*entry);
  task_ = entry->handle;
  name_->setText(text(p.name_line));
  kind_->setText(text(p.kind_line));
  speed_->setText(text(p.speed_line));
  hash_->setText(text(p.hash));
  advert_->setText(text(entry->advert));
  send_limit_->setText(text(p.send_limit));
  connections_->setText(text(p.connections));
  sources_->setText(text(p.sources));
  anti_leech_->setChecked(p.anti_leech);
  anti_download_->setChecked(p.anti_download);
  // Whether editing is allowed comes from file_properties, not from the published flag alone.
  set_editable(p.editable);
}

void FilePropertiesPanel::save() {
  if (task_ == 0 || job_.running()) return;  // nothing is sent without a task
  const LimitsCheck c =
      check_limits(LimitsDialog::kPanel, {bytes(send_limit_->text()), bytes(connections_->text()), bytes(sources_->text())});
  ManagerApp& app = window_.app();
  if (c.refusal) {
    app.prompter().hint(this, QString::fromUtf8(c.refusal));
    (c.field == LimitsField::kSendLimit ? send_limit_ : c.field == LimitsField::kConnections ? connections_ : sources_)
        ->setFocus();
    return;
  }
  // The target carries task_ with its second part left empty.
  const TaskTarget target{task_, {}};
  const TaskLimits limits = c.limits;
  // On failure nothing is shown, and the fields keep the values the user typed.
  job_.start([this, &app, target, limits]() -> BackgroundJob::Then {
    const int r = app.client().set_task_upload(target, limits);
    return [this, r] {
      if (r == kOk) emit changed();
    };
  });
}

void FilePropertiesPanel::change_advert() {
  if (task_ == 0 || job_.running()) return;
  ManagerApp& app = window_.app();
  const TaskTarget target{task_, {}};
  // An empty field is not refused here and is sent as it is.
  const std::string advert = bytes(advert_->text());
  job_.start([this, &app, target, advert]() -> BackgroundJob::Then {
    const int r = app.client().set_advert(target, advert);
    return [this, r] {
      // Both outcomes are reported, but only success reloads the list.
      window_.app().prompter().hint(this, r == kOk ? QStringLiteral("广告设置成功！") : QStringLiteral("广告设置失败！"));
      if (r == kOk) emit changed();
    };
  });
}

void FilePropertiesPanel::set_switch(uint8_t mask, bool on) {
  if (task_ == 0 || job_.running()) return;
  ManagerApp& app = window_.app();
  const TaskTarget target{task_, {}};
  job_.start([this, &app, target, mask, on]() -> BackgroundJob::Then {
    const int r = app.client().set_switch(target, mask, on);
    return [this, r, mask, on] {
      if (r == kOk) {
        emit changed();
        return;
      }
      // Not taken: the box goes back to what the server has.
      QCheckBox* box = mask == control::kFlagKeycode ? anti_leech_ : anti_download_;
      QSignalBlocker quiet(box);
      box->setChecked(!on);
      window_.app().prompter().hint(this, mask == control::kFlagKeycode ? QStringLiteral("防盗链设置失败！")
                                                                         : QStringLiteral("防下载设置失败！"));
    };
  });
}

}  // namespace wexa::manager::ui

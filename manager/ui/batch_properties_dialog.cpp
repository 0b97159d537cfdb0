/*
 * A dialog that changes the limits or the advert address of a directory's files, or of one task,
 * addressed by target_ (a path or a task handle). Server calls run on job_ one at a time. The
 * button that started a call stays disabled until its result step runs on the UI thread. Both
 * results close the dialog. For a directory, the fields are first filled from the server's
 * defaults, fetched the same way.
 */
#include "manager/ui/batch_properties_dialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "manager/ui/main_window.h"

namespace wexa::manager::ui {

BatchPropertiesDialog::BatchPropertiesDialog(MainWindow& window, const std::string& directory, QWidget* parent)
    : QDialog(parent), window_(window) {
  target_.path = directory;
  build(text(directory));
  ManagerApp& app = window_.app();
  // Disabled until the defaults arrive, so no change is sent from empty fields; while job_ is
  // busy, both change slots also return early.
  change_->setEnabled(false);
  job_.start([this, &app]() -> BackgroundJob::Then {
    ServerInfo info;
    const int r = app.client().server_info_retry(&info);
    // r and info are copied into the result step, which runs on the UI thread after the worker has
    // returned.
    return [this, r, info] {
      change_->setEnabled(true);
      if (r != kOk) return;  // the fields stay empty rather than show stale values
      // The record counts upload in units of 4 KB, shown as KB/S: 256 becomes 1024.
      send_limit_->setText(QString::number(info.default_upload * 4));
      connections_->setText(QString::number(info.default_connections));
      sources_->setText(QString::number(info.default_sources));
    };
  });
}

BatchPropertiesDialog::BatchPropertiesDialog(MainWindow& window, const control::TaskListEntry& task, QWidget* parent)
    : QDialog(parent), window_(window) {
  target_.id = task.handle;
  build(text(task.name));
  // Uses the same ×4 units; there is no server call, so the fields are ready at once.
  send_limit_->setText(QString::number(task.upload_limit * 4));
  connections_->setText(QString::number(task.connection_limit));
  sources_->setText(QString::number(task.source_limit));
}

// job_, the last member, is destroyed first, so its wait joins the worker before the other members
// go. The widgets belong to the QDialog base and go later.
BatchPropertiesDialog::~BatchPropertiesDialog() = default;

void BatchPropertiesDialog::build(const QString& shown) {
  setWindowTitle(QStringLiteral("批量设置文件属性"));
  shown_ = new QLabel(shown);
  shown_->setWordWrap(true);
  auto digits = [this](int n) {
    auto* e = new QLineEdit;
    // Accepts digits only, up to n of them, and empty is accepted; the numeric ranges are left to
    // check_limits.
    e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(n)), this));
    e->setMaximumWidth(90);
    return e;
  };
  send_limit_ = digits(4);
  connections_ = digits(3);
  sources_ = digits(3);
  advert_ = new QLineEdit;
  advert_->setMaxLength(259);
  change_ = new QPushButton(QStringLiteral("更改属性"));
  change_advert_ = new QPushButton(QStringLiteral("更改"));
  auto* close = new QPushButton(QStringLiteral("关闭"));

  auto* limits = new QGroupBox(QStringLiteral("文件属性"));
  auto* g = new QGridLayout(limits);
  g->addWidget(new QLabel(QStringLiteral("需批量设置的文件路径：")), 0, 0, 1, 3);
  g->addWidget(shown_, 1, 0, 1, 3);
  // Each row puts label, field and unit in columns 0 to 2 of grid rows 2 to 4, below the title and
  // path rows; the change button takes the row after them.
  const struct {
    const char* label;
    QLineEdit* field;
    const char* unit;
  } rows[] = {{"发送带宽限制：", send_limit_, "KB/S(0-1024)"},
              {"最大连接数限制：", connections_, "个(1-255)"},
              {"最大来源数限制：", sources_, "个(1-255)"}};
  int r = 2;
  for (const auto& row : rows) {
    g->addWidget(new QLabel(QString::fromUtf8(row.label)), r, 0);
    g->addWidget(row.field, r, 1);
    g->addWidget(new QLabel(QString::fromUtf8(row.unit)), r, 2);
    ++r;
  }
  g->addWidget(change_, r, 2, Qt::AlignRight);
  auto* ad = new QGroupBox(QStringLiteral("更改广告地址"));
  auto* al = new QHBoxLayout(ad);
  al->addWidget(advert_, 1);
  al->addWidget(change_advert_);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(close);
  auto* all = new QVBoxLayout(this);
  all->addWidget(limits);
  all->addWidget(ad);
  all->addLayout(bottom);

  connect(change_, &QPushButton::clicked, this, &BatchPropertiesDialog::change_limits);
  connect(change_advert_, &QPushButton::clicked, this, &BatchPropertiesDialog::change_advert);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

QString BatchPropertiesDialog::target_text() const { return shown_->text(); }

void BatchPropertiesDialog::change_limits() {
  // A pending fetch or change makes a second click do nothing.
  if (job_.running()) return;
  const LimitsCheck c = check_limits(LimitsDialog::kBatch, {bytes(send_limit_->text()), bytes(connections_->text()),
                                                            bytes(sources_->text())});
  ManagerApp& app = window_.app();
  if (c.refusal) {
    app.prompter().hint(this, QString::fromUtf8(c.refusal));
    // The refusal names a field; any field other than send limit and connections focuses sources.
    QLineEdit* focus = c.field == LimitsField::kSendLimit     ? send_limit_
                       : c.field == LimitsField::kConnections ? connections_
                                                              : sources_;
    focus->setFocus();
    return;
  }
  // These are copies for the worker, so it reads nothing the UI thread may change meanwhile.
  const TaskTarget target = target_;
  const TaskLimits limits = c.limits;
  change_->setEnabled(false);
  job_.start([this, &app, target, limits]() -> BackgroundJob::Then {
    const int r = app.client().set_task_upload(target, limits);
    return [this, r] {
      change_->setEnabled(true);
      window_.app().prompter().hint(this, r == kOk ? QStringLiteral("设置文件属性值成功！")
                                                   : QStringLiteral("设置文件属性值失败！请稍后再试！"));
      // The dialog closes after success and failure alike, once the message call returns.
      accept();
    };
  });
}

void BatchPropertiesDialog::change_advert() {
  if (job_.running()) return;
  ManagerApp& app = window_.app();
  const TaskTarget target = target_;
  const std::string advert = bytes(advert_->text());
  change_advert_->setEnabled(false);
  job_.start([this, &app, target, advert]() -> BackgroundJob::Then {
    app.client().set_advert(target, advert);  // its result is not shown
    return [this] {
      change_advert_->setEnabled(true);
      accept();
    };
  });
}

}  // namespace wexa::manager::ui

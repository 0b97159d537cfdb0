/*
 * Edits two sets of options in one form: the identity, port, HTTP fallback and bandwidth kept in
 * the registry, and the server's default per-file limits and password, fetched with
 * server_info_retry and sent with set_default_upload_retry. The constructor fills the registry
 * fields at once and starts a job for the server's. save does nothing while a job runs; otherwise
 * it checks and stores the form through save_options, focuses the field it rejects, and sends the
 * defaults in a job only when save_options returns some. loaded and saved are emitted once each
 * attempt settles, whatever its result.
 */
#include "manager/ui/options_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "manager/core/options.h"
#include "manager/ui/main_window.h"

namespace wexa::manager::ui {

namespace {
// The validator accepts from zero up to max_digits digits, so an empty field passes here; it is
// parented to owner while the line edit gets its parent from the layout.
QLineEdit* digits_field(QObject* owner, int max_digits) {
  auto* e = new QLineEdit;
  e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(max_digits)), owner));
  e->setMaximumWidth(90);
  return e;
}
}  // namespace

OptionsPage::OptionsPage(MainWindow& window) : window_(window) {
  by_domain_ = new QRadioButton(QStringLiteral("按域名标识"));
  by_address_ = new QRadioButton(QStringLiteral("按IP 地址标识"));
  domain_ = new QLineEdit;
  address_ = new QLineEdit;
  // Only digits and dots, at most 15 characters, enough for a dotted address; the value itself is
  // checked by save_options.
  address_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.]{0,15}")), this));
  port_ = digits_field(this, 5);
  fallback_ = new QCheckBox(QStringLiteral("用户没有安装Wexa Player，是否以HTTP方式发送文件数据"));
  bandwidth_ = digits_field(this, 3);
  send_limit_ = digits_field(this, 4);
  connections_ = digits_field(this, 3);
  sources_ = digits_field(this, 3);
  password_ = new QLineEdit;
  password_->setMaximumWidth(200);
  save_ = new QPushButton(QStringLiteral("确定保存"));

  auto* identity = new QGroupBox(QStringLiteral("服务器标识"));
  auto* ig = new QGridLayout(identity);
  ig->addWidget(by_domain_, 0, 0);
  ig->addWidget(by_address_, 0, 1);
  ig->addWidget(new QLabel(QStringLiteral("域名地址：")), 1, 0);
  ig->addWidget(domain_, 1, 1);
  ig->addWidget(new QLabel(QStringLiteral("IP  地址：")), 2, 0);
  ig->addWidget(address_, 2, 1);
  ig->addWidget(new QLabel(QStringLiteral("TCP 端口：")), 3, 0);
  ig->addWidget(port_, 3, 1);

  auto* http = new QGroupBox(QStringLiteral("HTTP 方式"));
  auto* hg = new QGridLayout(http);
  hg->addWidget(fallback_, 0, 0, 1, 3);
  hg->addWidget(new QLabel(QStringLiteral("文件发送带宽限制：")), 1, 0);
  hg->addWidget(bandwidth_, 1, 1);
  hg->addWidget(new QLabel(QStringLiteral("KB/S(1-255)")), 1, 2);

  auto* limits = new QGroupBox(QStringLiteral("单文件默认属性"));
  auto* lg = new QGridLayout(limits);
  // One grid row per entry, rows 0 to 3, in the order listed: label, field, unit; the texts are
  // UTF-8.
  const struct {
    const char* label;
    QLineEdit* field;
    const char* unit;
  } rows[] = {{"单文件发送的带宽限制：", send_limit_, "KB/S(1-1024,0表示无限制)"},
              {"单文件最大连接数限制：", connections_, "个(1-255)"},
              {"单文件最大来源数限制：", sources_, "个(1-255)"},
              {"防盗链密码：", password_, "(最多19个字符)"}};
  int r = 0;
  for (const auto& row : rows) {
    lg->addWidget(new QLabel(QString::fromUtf8(row.label)), r, 0);
    lg->addWidget(row.field, r, 1);
    lg->addWidget(new QLabel(QString::fromUtf8(row.unit)), r, 2);
    ++r;
  }
  // The unit column takes the spare width, keeping the fields narrow.
  lg->setColumnStretch(2, 1);

  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(save_);
  auto* all = new QVBoxLayout(this);
  all->addWidget(identity);
  all->addWidget(http);
  all->addWidget(limits);
  all->addLayout(bottom);
  all->addStretch();

  // Only by_domain's toggle is connected: the two buttons share a group box, so they exclude each
  // other and checking by_address unchecks by_domain, which runs this.
  connect(by_domain_, &QRadioButton::toggled, this, [this](bool on) {
    domain_->setEnabled(on);
    address_->setEnabled(!on);
  });
  connect(fallback_, &QCheckBox::toggled, bandwidth_, &QLineEdit::setEnabled);
  connect(save_, &QPushButton::clicked, this, &OptionsPage::save);

  // The registry's part at once; the server's defaults from the worker.
  const OptionsForm f = open_options(window_.app().settings(), own_address_text, nullptr);
  (f.by_domain ? by_domain_ : by_address_)->setChecked(true);
  // Set by hand because checking by_address on a fresh form emits no toggle from by_domain, so the
  // lambda above would not run.
  domain_->setEnabled(f.by_domain);
  address_->setEnabled(!f.by_domain);
  domain_->setText(text(f.web));
  address_->setText(text(f.ip));
  port_->setText(text(f.port));
  fallback_->setChecked(f.http_fallback);
  // Likewise, leaving the fallback box unchecked emits no toggled signal, so the bandwidth field's
  // state is set here.
  bandwidth_->setEnabled(f.http_fallback);
  bandwidth_->setText(text(f.bandwidth));

  ManagerApp& app = window_.app();
  // Disabled until the server's defaults arrive, so a save cannot send limit fields that were
  // never filled.
  save_->setEnabled(false);
  job_.start([this, &app]() -> BackgroundJob::Then {
    ServerInfo info;
    const int result = app.client().server_info_retry(&info);
    return [this, result, info] {
      save_->setEnabled(true);
      if (result == kOk) {
        // Only the server's fields: the registry's may have been edited meanwhile.
        const OptionsForm server = open_options(window_.app().settings(), own_address_text, &info);
        send_limit_->setText(text(server.send_limit));
        connections_->setText(text(server.connections));
        sources_->setText(text(server.sources));
        password_->setText(text(server.password));
      }
      // Emitted on failure too; the server's fields then stay empty.
      emit loaded();
    };
  });
}

OptionsPage::~OptionsPage() = default;

void OptionsPage::save() {
  // A click while loading or sending is ignored and emits no saved signal.
  if (job_.running()) return;
  OptionsForm f;
  f.by_domain = by_domain_->isChecked();
  f.web = bytes(domain_->text());
  f.ip = bytes(address_->text());
  f.port = bytes(port_->text());
  f.http_fallback = fallback_->isChecked();
  f.bandwidth = bytes(bandwidth_->text());
  f.send_limit = bytes(send_limit_->text());
  f.connections = bytes(connections_->text());
  f.sources = bytes(sources_->text());
  f.password = bytes(password_->text());
  // save_options checks the form and writes the registry; a refusal names the field it rejects.
  const OptionsSave s = save_options(window_.app().settings(), f);
  if (s.refusal) {
    window_.app().prompter().hint(this, QString::fromUtf8(s.refusal));
    QLineEdit* focus = nullptr;
    switch (s.field) {
      case OptionsField::kWeb: focus = domain_; break;
      case OptionsField::kIp: focus = address_; break;
      case OptionsField::kPort: focus = port_; break;
      case OptionsField::kBandwidth: focus = bandwidth_; break;
      case OptionsField::kSendLimit: focus = send_limit_; break;
      case OptionsField::kConnections: focus = connections_; break;
      case OptionsField::kSources: focus = sources_; break;
      case OptionsField::kPassword: focus = password_; break;
      case OptionsField::kNone: break;
    }
    if (focus) focus->setFocus();
    // A refusal still settles the save, so saved is emitted here as well.
    emit saved();
    return;
  }
  // When save_options returns nothing to send to the server, the save ends after the registry
  // part.
  if (!s.send) {
    emit saved();
    return;
  }
  ManagerApp& app = window_.app();
  save_->setEnabled(false);
  // Copied out of the result so the worker owns its own value.
  const DefaultUpload send = *s.send;
  job_.start([this, &app, send]() -> BackgroundJob::Then {
    const int r = app.client().set_default_upload_retry(send);
    return [this, r] {
      save_->setEnabled(true);
      bool error = false;
      // options_result_message gives the text and sets error, which chooses the icon and title.
      const char* message = options_result_message(r, &error);
      window_.app().prompter().ask(this, error ? PromptIcon::kError : PromptIcon::kInformation,
                                   error ? QStringLiteral("错误") : QStringLiteral("提示"), QString::fromUtf8(message),
                                   PromptButtons::kOk);
      emit saved();
    };
  });
}

}  // namespace wexa::manager::ui

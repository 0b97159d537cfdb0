/*
 * Shows the service's state and, while the service runs, the server's figures, polled every
 * kPollMs. refresh() reads the state on the UI thread and lets show_state set the button and the
 * label. Only for a running service does it fetch the figures in a background job, whose
 * continuation fills the rows. toggle() starts the service in that same job or stops it directly,
 * then restarts the poll. Both paths share job_, so a refresh or a toggle does nothing while it
 * runs, and the destructor waits for it.
 */
#include "manager/ui/server_status_page.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "manager/ui/main_window.h"

namespace wexa::manager::ui {

namespace {

// Megabytes: "%.2f GB" above 1023, else "%d MB" (the totals sent and received).
QString mb_text(uint64_t mb, const char* gb_suffix = " GB", const char* mb_suffix = " MB") {
  // Values above 1023 are divided by 1024 and shown with two decimals: 1536 becomes "1.50 GB",
  // while 1023 stays "1023 MB".
  if (mb > 1023) return QString::number(static_cast<double>(mb) / 1024.0, 'f', 2) + QLatin1String(gb_suffix);
  return QString::number(mb) + QLatin1String(mb_suffix);
}

// Bytes per second: "%d KB/S" above 1023, else "%d B/S".
QString rate_text(uint32_t v) {
  // The KB figure uses integer division: 1500 shows as "1 KB/S", 2048 as "2 KB/S" and 1023 as
  // "1023 B/S".
  return v > 1023 ? QStringLiteral("%1 KB/S").arg(v / 1024) : QStringLiteral("%1 B/S").arg(v);
}

}  // namespace

// The disk figures are read once here, and every refresh reuses them.
ServerStatusPage::ServerStatusPage(MainWindow& window) : window_(window), disk_(local_disk_space()) {
  auto* state_box = new QGroupBox(QStringLiteral("服务器状态"));
  status_ = new QLabel;
  toggle_ = new QPushButton(QStringLiteral("启动服务器"));
  auto* state_row = new QHBoxLayout(state_box);
  state_row->addWidget(status_, 1);
  state_row->addWidget(toggle_);

  auto* figures = new QGroupBox(QStringLiteral("运行信息"));
  auto* form = new QFormLayout(figures);
  form->setVerticalSpacing(3);
  // Each caption gets a selectable value label keyed by its Row, so set() and value() can reach
  // it. The rows appear in this order.
  const std::pair<Row, const char*> rows[] = {
      {Row::kServerId, "服务器ID："},         {Row::kSent, "发送总量："},
      {Row::kReceived, "接收总量："},         {Row::kSendRate, "当前发送速度："},
      {Row::kReceiveRate, "当前接收速度："},  {Row::kSendLimit, "默认发送限制："},
      {Row::kConnections, "默认最大连接数："}, {Row::kSources, "默认最大来源数："},
      {Row::kFiles, "发布文件数："},          {Row::kDirectories, "发布目录数："},
      {Row::kDiskTotal, "磁盘总空间："},      {Row::kDiskUsed, "已用空间："},
      {Row::kDiskFree, "剩余空间："},
  };
  for (const auto& [row, caption] : rows) {
    auto* v = new QLabel;
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    values_[row] = v;
    form->addRow(QString::fromUtf8(caption), v);
  }

  auto* close = new QPushButton(QStringLiteral("关闭(&C)"));
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(close);
  auto* all = new QVBoxLayout(this);
  all->addWidget(state_box);
  all->addWidget(figures);
  all->addStretch();
  all->addLayout(bottom);

  connect(toggle_, &QPushButton::clicked, this, &ServerStatusPage::toggle);
  // The close button shuts the whole main window, not just this page.
  connect(close, &QPushButton::clicked, &window_, &QWidget::close);
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &ServerStatusPage::refresh);
  timer_->start(kPollMs);
  // A first refresh fills the page at once instead of after the first poll interval.
  refresh();
}

ServerStatusPage::~ServerStatusPage() {
  // The poll is stopped first so that no new refresh starts a job. Then the destructor waits for
  // the job, whose lambdas use this.
  timer_->stop();
  job_.wait();
}

QString ServerStatusPage::status_text() const { return status_->text(); }
QString ServerStatusPage::value(Row r) const { return values_.at(r)->text(); }
void ServerStatusPage::set(Row r, const QString& v) { values_.at(r)->setText(v); }

void ServerStatusPage::refresh() {
  if (job_.running()) return;  // a start or a query is under way; its result shows the state
  const ServiceState s = window_.query_state();
  // For a running service show_state leaves the figure rows alone, so the last figures stay shown
  // until a new reply replaces them.
  show_state(static_cast<int>(s));
  if (s != ServiceState::kRunning) return;
  ManagerApp& app = window_.app();
  job_.start([this, &app]() -> BackgroundJob::Then {
    ServerInfo info;
    // The query runs off the UI thread, and its result is copied into the continuation together
    // with the return code.
    const int r = app.client().server_info_retry(&info);
    return [this, r, info] {
      if (r != kOk) return;  // the figures stay as they were
      set(Row::kServerId, text(server_id_text(info)));
      set(Row::kSent, mb_text(info.sent_mib));
      set(Row::kReceived, mb_text(info.received_mib));
      set(Row::kSendRate, rate_text(info.send_rate));
      set(Row::kReceiveRate, rate_text(info.receive_rate));
      set(Row::kSendLimit, QStringLiteral("%1 KB/S").arg(info.default_upload * 4));
      set(Row::kConnections, QStringLiteral("%1 个").arg(info.default_connections));
      set(Row::kSources, QStringLiteral("%1 个").arg(info.default_sources));
      set(Row::kFiles, QStringLiteral("%1 个").arg(info.task_count));
      set(Row::kDirectories, QStringLiteral("%1 个").arg(window_.directories().size()));
      set(Row::kDiskTotal, mb_text(disk_.total_mb, " GB ", " MB "));
      set(Row::kDiskUsed, mb_text(disk_.used_mb(), " GB ", " MB "));
      set(Row::kDiskFree, mb_text(disk_.free_mb, " GB ", " MB "));
    };
  });
}

void ServerStatusPage::show_state(int state) {
  switch (static_cast<ServiceState>(state)) {
    // A running service returns early, so only the other states fall through to the figure resets
    // below.
    case ServiceState::kRunning:
      toggle_->setText(QStringLiteral("停止服务器"));
      toggle_->setEnabled(true);
      status_->setText(QStringLiteral("服务器正在运行"));
      return;
    case ServiceState::kStartPending:
      toggle_->setText(QStringLiteral("启动服务器"));
      toggle_->setEnabled(false);
      status_->setText(QStringLiteral("正在启动服务器..."));
      break;
    case ServiceState::kStopPending:
      toggle_->setText(QStringLiteral("启动服务器"));
      toggle_->setEnabled(false);
      status_->setText(QStringLiteral("正在停止服务器..."));
      break;
    default:
      toggle_->setText(QStringLiteral("启动服务器"));
      toggle_->setEnabled(true);
      status_->setText(QStringLiteral("服务器已停止"));
      break;
  }
  // Not running: nothing moves; the id stays; limits, counts and disks are not known.
  set(Row::kSent, QStringLiteral("0 KB"));
  set(Row::kReceived, QStringLiteral("0 KB"));
  set(Row::kSendRate, QStringLiteral("0 KB/S"));
  set(Row::kReceiveRate, QStringLiteral("0 KB/S"));
  for (Row r : {Row::kSendLimit, Row::kConnections, Row::kSources, Row::kFiles, Row::kDirectories,
                Row::kDiskTotal, Row::kDiskUsed, Row::kDiskFree})
    set(r, QString());
}

void ServerStatusPage::toggle() {
  // Does nothing while a start or a query runs. show_state also disables the button in both
  // pending states.
  if (job_.running()) return;
  const ServiceState s = window_.query_state();
  if (s == ServiceState::kStopped) {
    // The page shows "starting" and disables the button before the job begins.
    show_state(static_cast<int>(ServiceState::kStartPending));
    ManagerApp& app = window_.app();
    // The status wait can last seconds: off the UI thread.
    job_.start([this, &app]() -> BackgroundJob::Then {
      const bool ok = app.service().start_and_wait();
      // The client connects only after the service reports that it has started.
      if (ok) app.client().connect();
      return [this, ok] {
        if (ok) window_.set_tray_running(true);
        // Restarting the timer places the next poll a full interval after this refresh.
        timer_->start(kPollMs);
        refresh();
      };
    });
    return;
  }
  // A stop runs on the UI thread, and the tray changes only when stop() reports success. In a
  // pending state neither branch acts, and the page just polls again.
  if (s == ServiceState::kRunning && window_.app().service().stop()) window_.set_tray_running(false);
  timer_->start(kPollMs);
  refresh();
}

}  // namespace wexa::manager::ui

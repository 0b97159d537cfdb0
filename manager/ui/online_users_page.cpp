/*
 * Shows the peers of one task from list_peers, asked for either by a typed 40-character hash or by
 * a task handle passed to show_task. query and show_task set asked_ and the request, then call
 * refresh, which runs the call in job_. The timer calls refresh every kRefreshMs only while the
 * page is visible, and refresh skips while a job runs, so at most one request is in flight. A
 * successful answer replaces rows_ and the list, and listed is emitted either way. block adds a
 * row's address to the IP rules file and asks the service to reload it.
 */
#include "manager/ui/online_users_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "gateway/ip_rules.h"
#include "manager/core/ip_rule_list.h"
#include "manager/core/settings.h"
#include "manager/ui/main_window.h"
#include "manager/ui/report_list.h"

namespace wexa::manager::ui {

OnlineUsersPage::OnlineUsersPage(MainWindow& window) : window_(window) {
  hash_ = new QLineEdit;
  // Caps the field at 40 characters, the only length query accepts.
  hash_->setMaxLength(40);
  auto* ask = new QPushButton(QStringLiteral("确定"));
  list_ = new ReportList;
  list_->setHeaderLabels({QStringLiteral("PeerID"), QStringLiteral("IP地址"), QStringLiteral("端口"),
                          QStringLiteral("发送量"), QStringLiteral("发送速度"), QStringLiteral("接收量"),
                          QStringLiteral("接收速度"), QStringLiteral("网络类型")});
  // Widths in the order of the header labels; the loop relies on there being eight of each.
  const int widths[] = {150, 150, 50, 80, 80, 80, 80, 80};
  for (int c = 0; c < 8; ++c) list_->setColumnWidth(c, widths[c]);

  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(QStringLiteral("输入要查询文件的HASH值：")));
  top->addWidget(hash_, 1);
  top->addWidget(ask);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top);
  all->addWidget(list_, 1);

  connect(ask, &QPushButton::clicked, this, &OnlineUsersPage::query);
  connect(hash_, &QLineEdit::returnPressed, this, &OnlineUsersPage::query);
  connect(list_, &QWidget::customContextMenuRequested, this, &OnlineUsersPage::context_menu);
  // The timer is started by showEvent and stopped by hideEvent, so a hidden page sends nothing.
  timer_.setInterval(kRefreshMs);
  connect(&timer_, &QTimer::timeout, this, &OnlineUsersPage::refresh);
}

OnlineUsersPage::~OnlineUsersPage() = default;

void OnlineUsersPage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  timer_.start();
}

void OnlineUsersPage::hideEvent(QHideEvent* e) {
  timer_.stop();
  QWidget::hideEvent(e);
}

void OnlineUsersPage::query() {
  const QString h = hash_->text().trimmed();
  if (h.size() != 40) {
    window_.app().prompter().hint(this, QStringLiteral("HASH值不正确"));
    return;
  }
  // A hash query resets task_ to 0 and show_task clears the hash, so each request carries only one
  // of the two.
  asked_ = true;
  task_ = 0;
  hash_text_ = h.toStdString();
  refresh();
}

void OnlineUsersPage::show_task(control::TaskHandle id) {
  asked_ = true;
  task_ = id;
  hash_text_.clear();
  refresh();
}

void OnlineUsersPage::refresh() {
  if (!asked_ || job_.running()) return;
  ManagerApp& app = window_.app();
  // Copies taken here so the worker reads a snapshot, unaffected by a later query or show_task.
  const control::TaskHandle id = task_;
  const std::string hash = hash_text_;
  job_.start([this, &app, id, hash]() -> BackgroundJob::Then {
    // The reply is written into a buffer of ReplyBuffer::kSize bytes; only the first extent.stored
    // bytes are parsed into records.
    std::vector<uint8_t> buffer(ReplyBuffer::kSize);
    ListExtent extent;
    const int r = app.client().list_peers(id, hash, buffer, &extent);
    std::vector<PeerRow> rows;
    if (r == kOk)
      for (const control::PeerRecord& p : peer_records(std::span(buffer.data(), extent.stored))) rows.push_back(peer_row(p));
    // The worker does the network call and the parsing; only this returned function touches rows_
    // and the widgets.
    return [this, r, rows = std::move(rows)]() mutable {
      // A failed query leaves the list as it was.
      if (r == kOk) {
        rows_ = std::move(rows);
        list_->clear();
        QList<QTreeWidgetItem*> items;
        for (const PeerRow& p : rows_)
          items << new ReportItem(QStringList{text(p.peer_id), text(p.address), text(p.port), text(p.sent),
                                              text(p.send_speed), text(p.received), text(p.receive_speed),
                                              text(p.network)});
        list_->addTopLevelItems(items);
      }
      emit listed();
    };
  });
}

void OnlineUsersPage::context_menu(const QPoint& at) {
  // A right click off any row shows no menu.
  QTreeWidgetItem* it = list_->itemAt(at);
  if (!it) return;
  QMenu menu(this);
  QAction* a = menu.addAction(QStringLiteral("禁止IP通过(&I)"));
  // The row index is passed on, and block looks the item up again by it.
  if (menu.exec(list_->viewport()->mapToGlobal(at)) == a) block(list_->indexOfTopLevelItem(it));
}

void OnlineUsersPage::block(int row) {
  QTreeWidgetItem* it = list_->topLevelItem(row);
  if (!it) return;
  ManagerApp& app = window_.app();
  // The rules file lives in the server's folder, found from the settings or the program folder.
  const std::string path =
      server_folder(app.settings(), app.program_folder()) + std::string(kIpRulesFileName);
  IpRuleList rules;
  // A file the reader stops in would lose its later lines on the save.
  if (!rules.load(path)) {
    app.prompter().hint(this, QStringLiteral("IP规则文件 %1 中有无法识别的行，请先在“ＩＰ规则”中检查。").arg(text(path)));
    return;
  }
  if (!rules.block(bytes(it->text(kAddress)))) return;  // already refused
  if (!rules.save(path)) {
    app.prompter().hint(this, QStringLiteral("IP规则文件 %1 无法写入，规则没有保存。请检查该目录的写权限。").arg(text(path)));
    return;
  }
  // Sent only after a successful save, so the service reads the file with the new rule in it.
  app.client().reload_ip_rules();
  // The refused list only counts while the rules are in force as a deny list: say so.
  if (!rules.in_force() || rules.mode() != IpRuleMode::kDenyList)
    app.prompter().hint(this, QStringLiteral("%1 已加入禁止通过的IP列表，但IP规则当前未启用或为“允许通过”，"
                                             "请在“ＩＰ规则”中启用“禁止通过”后生效。")
                                  .arg(it->text(kAddress)));
}

}  // namespace wexa::manager::ui

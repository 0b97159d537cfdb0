/*
 * Edits the server's IP rule file through an IpRuleList loaded from the server folder when the
 * page is built. Each change from the in-force box, the mode buttons, add or remove updates
 * rules_, saves the file and asks the client to reload it. A failed save shows a hint and skips
 * the reload. show_rules and show_list redraw the widgets from rules_, and the list rows are kept
 * in the order of rules_.current(), which remove_selected relies on to map a selected row back to
 * its range.
 */
#include "manager/ui/ip_rules_page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gateway/ip_rules.h"
#include "manager/core/settings.h"
#include "manager/ui/main_window.h"

namespace wexa::manager::ui {

namespace {
// An address field left empty stands for 0.0.0.0, as an empty address control reads.
std::string address_text(const QLineEdit* e) {
  // Trimmed first, so a field of only spaces also reads as 0.0.0.0.
  const QString t = e->text().trimmed();
  return t.isEmpty() ? std::string("0.0.0.0") : t.toStdString();
}
}  // namespace

IpRulesPage::IpRulesPage(MainWindow& window) : window_(window) {
  // The path is set before anything else, since the load at the end of the constructor and every
  // save use it.
  path_ = server_folder(window_.app().settings(), window_.app().program_folder()) + std::string(kIpRulesFileName);

  in_force_ = new QCheckBox(QStringLiteral("是否启用IP规则"));
  allow_ = new QRadioButton(QStringLiteral("允许通过"));
  deny_ = new QRadioButton(QStringLiteral("禁止通过"));
  mode_box_ = new QGroupBox(QStringLiteral("选择IP规则"));
  auto* modes = new QHBoxLayout(mode_box_);
  modes->addWidget(allow_);
  modes->addWidget(deny_);
  modes->addStretch();

  auto* validator = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.]{0,15}")), this);
  start_ = new QLineEdit;
  end_ = new QLineEdit;
  for (QLineEdit* e : {start_, end_}) {
    e->setValidator(validator);
    e->setPlaceholderText(QStringLiteral("0.0.0.0"));
  }
  add_ = new QPushButton(QStringLiteral("新增"));
  remove_ = new QPushButton(QStringLiteral("删除"));

  list_ = new QTreeWidget;
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setAllColumnsShowFocus(true);
  list_->setHeaderLabels({QStringLiteral("IP 起始地址"), QStringLiteral("IP 结束地址")});
  list_->setColumnWidth(0, 200);
  list_->setColumnWidth(1, 230);

  auto* addresses = new QGridLayout;
  addresses->addWidget(new QLabel(QStringLiteral("起始地址：")), 0, 0);
  addresses->addWidget(start_, 0, 1);
  addresses->addWidget(new QLabel(QStringLiteral("结束地址：（可与起始地址相同）")), 1, 0);
  addresses->addWidget(end_, 1, 1);
  addresses->addWidget(add_, 1, 2);
  auto* list_box = new QGroupBox(QStringLiteral("IP列表"));
  auto* list_layout = new QVBoxLayout(list_box);
  list_layout->addWidget(list_);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(remove_);
  list_layout->addLayout(bottom);

  auto* all = new QVBoxLayout(this);
  all->addWidget(in_force_);
  all->addWidget(mode_box_);
  all->addLayout(addresses);
  all->addWidget(list_box, 1);

  // A whole start address is offered as the end of a one-address range.
  connect(start_, &QLineEdit::textEdited, this, [this](const QString& t) {
    // textEdited fires only on user typing, not on the setText here; the copy happens while the
    // end field holds fewer than 10 characters and the start more than 8.
    if (end_->text().size() < 10 && t.size() > 8) end_->setText(t);
  });
  connect(in_force_, &QCheckBox::clicked, this, [this](bool on) {
    rules_.set_in_force(on);
    // The widgets are redrawn before saving, so they follow the box even when the save fails.
    show_rules();
    save_and_reload();
  });
  connect(allow_, &QRadioButton::clicked, this, [this] {
    rules_.set_mode(IpRuleMode::kAllowList);
    save_and_reload();
    // The list is redrawn after the mode change, since its rows and the checked button come from
    // rules_.
    show_list();
  });
  connect(deny_, &QRadioButton::clicked, this, [this] {
    rules_.set_mode(IpRuleMode::kDenyList);
    save_and_reload();
    show_list();
  });
  connect(add_, &QPushButton::clicked, this, &IpRulesPage::add);
  connect(remove_, &QPushButton::clicked, this, &IpRulesPage::remove_selected);

  // load returns false at an unrecognised line; the rules before it are kept and the page is still
  // shown.
  if (!rules_.load(path_))
    window_.app().prompter().hint(
        this, QStringLiteral("IP规则文件 %1 中有无法识别的行，已读入其前面的规则；保存时将只写回这些规则。").arg(text(path_)));
  show_rules();
}

void IpRulesPage::show_rules() {
  const bool on = rules_.in_force();
  in_force_->setChecked(on);
  // Every editing widget follows the in-force state; only the checkbox itself stays usable.
  for (QWidget* w : std::initializer_list<QWidget*>{mode_box_, start_, end_, add_, list_, remove_}) w->setEnabled(on);
  show_list();
}

void IpRulesPage::show_list() {
  // Signals of both radio buttons are blocked while the check is set from rules_.
  QSignalBlocker a(allow_), d(deny_);
  (rules_.mode() == IpRuleMode::kAllowList ? allow_ : deny_)->setChecked(true);
  list_->clear();
  for (const IpRange& r : rules_.current())
    list_->addTopLevelItem(
        new QTreeWidgetItem(QStringList{text(range_start_text(r)), text(range_end_text(r))}));
}

void IpRulesPage::save_and_reload() {
  if (!rules_.save(path_)) {
    window_.app().prompter().hint(
        this, QStringLiteral("IP规则文件 %1 无法写入，规则没有保存。请检查该目录的写权限。").arg(text(path_)));
    return;
  }
  // Its result is not shown: a server that is not running loads the file when it starts.
  window_.app().client().reload_ip_rules();
}

void IpRulesPage::add() {
  switch (rules_.add(address_text(start_), address_text(end_))) {
    case IpRuleList::Add::kEndBelowStart:
      window_.app().prompter().hint(this, QString::fromUtf8(kEndBelowStartMessage));
      return;
    case IpRuleList::Add::kBadAddress:
      window_.app().prompter().hint(this, QStringLiteral("请输入完整的IP地址，例如 192.168.0.1"));
      return;
    case IpRuleList::Add::kEmpty:
    // An empty or duplicate range is dropped without a hint.
    case IpRuleList::Add::kDuplicate: return;
    case IpRuleList::Add::kAdded: break;
  }
  // An added range is last in rules_.current(), so appending one row keeps the list in step
  // without a full redraw.
  const IpRange& r = rules_.current().back();
  list_->addTopLevelItem(new QTreeWidgetItem(QStringList{text(range_start_text(r)), text(range_end_text(r))}));
  save_and_reload();
}

void IpRulesPage::remove_selected() {
  const QList<QTreeWidgetItem*> chosen = list_->selectedItems();
  // Only the first selected row is removed.
  if (chosen.isEmpty()) return;
  QTreeWidgetItem* it = chosen.front();
  const int row = list_->indexOfTopLevelItem(it);
  // The row index doubles as an index into rules_.current(); a row outside it is ignored.
  if (row < 0 || static_cast<size_t>(row) >= rules_.current().size()) return;
  // Taken as a copy before rules_.remove changes the list it came from.
  const IpRange r = rules_.current()[static_cast<size_t>(row)];
  rules_.remove(r);
  // Deleting the item also takes its row out of the tree.
  delete it;
  save_and_reload();
}

}  // namespace wexa::manager::ui

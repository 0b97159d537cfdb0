// "ＩＰ规则": the server's allow and deny lists of peer addresses. The page edits the rule file
// in the server's program folder and asks the running server to reload it (command 1028)
// after every change it saves.
#pragma once

#include <QWidget>

#include <string>

#include "manager/core/ip_rule_list.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace wexa::manager::ui {

class MainWindow;

class IpRulesPage : public QWidget {
  Q_OBJECT

 public:
  explicit IpRulesPage(MainWindow& window);

  QCheckBox* in_force() const { return in_force_; }
  QRadioButton* allow() const { return allow_; }
  QRadioButton* deny() const { return deny_; }
  QLineEdit* start_address() const { return start_; }
  QLineEdit* end_address() const { return end_; }
  QTreeWidget* list() const { return list_; }
  QPushButton* add_button() const { return add_; }
  QPushButton* remove_button() const { return remove_; }
  const std::string& rule_file() const { return path_; }

  // "新增" with the two address fields; "删除" of the selected row.
  void add();
  void remove_selected();

 private:
  void show_rules();
  void show_list();
  void save_and_reload();

  MainWindow& window_;
  std::string path_;
  IpRuleList rules_;
  QCheckBox* in_force_ = nullptr;
  QGroupBox* mode_box_ = nullptr;
  QRadioButton* allow_ = nullptr;
  QRadioButton* deny_ = nullptr;
  QLineEdit* start_ = nullptr;
  QLineEdit* end_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* remove_ = nullptr;
};

}  // namespace wexa::manager::ui

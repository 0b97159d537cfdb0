// "选项设置": the identity exported links carry, the HTTP port and fallback (registry), and the
// server's default limits and anti-leech password (command 1029).
#pragma once

#include <QWidget>

#include "manager/ui/background_job.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace wexa::manager::ui {

class MainWindow;

class OptionsPage : public QWidget {
  Q_OBJECT

 public:
  explicit OptionsPage(MainWindow& window);
  ~OptionsPage() override;

  QRadioButton* by_domain() const { return by_domain_; }
  QRadioButton* by_address() const { return by_address_; }
  QLineEdit* domain() const { return domain_; }
  QLineEdit* address() const { return address_; }
  QLineEdit* port() const { return port_; }
  QCheckBox* http_fallback() const { return fallback_; }
  QLineEdit* bandwidth() const { return bandwidth_; }
  QLineEdit* send_limit() const { return send_limit_; }
  QLineEdit* connections() const { return connections_; }
  QLineEdit* sources() const { return sources_; }
  QLineEdit* password() const { return password_; }
  QPushButton* save_button() const { return save_; }
  bool busy() const { return job_.running(); }

  // "确定保存": the checks, the registry, then 1029 in the worker; saved() once settled.
  void save();

 signals:
  void loaded();
  void saved();

 private:
  MainWindow& window_;
  QRadioButton* by_domain_ = nullptr;
  QRadioButton* by_address_ = nullptr;
  QLineEdit* domain_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLineEdit* port_ = nullptr;
  QCheckBox* fallback_ = nullptr;
  QLineEdit* bandwidth_ = nullptr;
  QLineEdit* send_limit_ = nullptr;
  QLineEdit* connections_ = nullptr;
  QLineEdit* sources_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* save_ = nullptr;
  BackgroundJob job_{this};  // last: see its header
};

}  // namespace wexa::manager::ui

// The properties panel under the file list: one file's figures and limits, its advert address
// and its anti-leech and anti-download switches (commands 1030, 1044 and 1046).
#pragma once

#include <QWidget>

#include "manager/client/control_client.h"
#include "manager/ui/background_job.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace wexa::manager::ui {

class MainWindow;

class FilePropertiesPanel : public QWidget {
  Q_OBJECT

 public:
  explicit FilePropertiesPanel(MainWindow& window, QWidget* parent = nullptr);
  ~FilePropertiesPanel() override;

  // A file row: its record when the server listed it (nullptr: an unlisted file, name only).
  void show_file(const std::string& name, const control::TaskListEntry* entry);
  // No row selected: the bare labels, everything disabled.
  void clear();

  QString name_line() const;
  QString kind_line() const;
  QString speed_line() const;
  QLineEdit* hash() const { return hash_; }
  QLineEdit* advert() const { return advert_; }
  QLineEdit* send_limit() const { return send_limit_; }
  QLineEdit* connections() const { return connections_; }
  QLineEdit* sources() const { return sources_; }
  QCheckBox* anti_leech() const { return anti_leech_; }
  QCheckBox* anti_download() const { return anti_download_; }
  QPushButton* save_button() const { return save_; }
  bool busy() const { return job_.running(); }

  // "保存属性", "更改广告", and a click on either switch.
  void save();
  void change_advert();
  void set_switch(uint8_t mask, bool on);

 signals:
  // The server took a change: the file list asks again.
  void changed();
  void hideRequested();

 private:
  void set_editable(bool on);

  MainWindow& window_;
  control::TaskHandle task_ = 0;
  QLabel* name_ = nullptr;
  QLabel* kind_ = nullptr;
  QLabel* speed_ = nullptr;
  QLineEdit* hash_ = nullptr;
  QLineEdit* advert_ = nullptr;
  QLineEdit* send_limit_ = nullptr;
  QLineEdit* connections_ = nullptr;
  QLineEdit* sources_ = nullptr;
  QCheckBox* anti_leech_ = nullptr;
  QCheckBox* anti_download_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* change_advert_ = nullptr;
  BackgroundJob job_{this};  // last: see its header
};

}  // namespace wexa::manager::ui

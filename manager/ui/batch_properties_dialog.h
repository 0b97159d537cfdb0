// "批量设置文件属性": the limits (command 1030) and the advert address (command 1044) of every
// file of a directory at once, or of one task.
#pragma once

#include <QDialog>

#include <optional>

#include "manager/client/control_client.h"
#include "manager/core/options.h"
#include "manager/ui/background_job.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace wexa::manager::ui {

class MainWindow;

class BatchPropertiesDialog : public QDialog {
  Q_OBJECT

 public:
  // A directory: its path is shown and the fields start at the server's defaults (1037).
  BatchPropertiesDialog(MainWindow& window, const std::string& directory, QWidget* parent = nullptr);
  // One task: its name and its own limits are shown.
  BatchPropertiesDialog(MainWindow& window, const control::TaskListEntry& task, QWidget* parent = nullptr);
  ~BatchPropertiesDialog() override;

  QString target_text() const;
  QLineEdit* send_limit() const { return send_limit_; }
  QLineEdit* connections() const { return connections_; }
  QLineEdit* sources() const { return sources_; }
  QLineEdit* advert() const { return advert_; }
  bool busy() const { return job_.running(); }

  // "更改属性": the checks, then 1030; the result is shown and the dialog closes.
  void change_limits();
  // "更改": 1044 with the advert address; the dialog closes.
  void change_advert();

 private:
  void build(const QString& shown);

  MainWindow& window_;
  TaskTarget target_;
  QLabel* shown_ = nullptr;
  QLineEdit* send_limit_ = nullptr;
  QLineEdit* connections_ = nullptr;
  QLineEdit* sources_ = nullptr;
  QLineEdit* advert_ = nullptr;
  QPushButton* change_ = nullptr;
  QPushButton* change_advert_ = nullptr;
  BackgroundJob job_{this};  // last: see its header
};

}  // namespace wexa::manager::ui

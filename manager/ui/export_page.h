// "导出管理": play links of published media files written into "exfile.txt" in the installation
// folder and opened by the desktop: by directory, by publish time, by keyword or all, in the
// HTTP or RTSP form (the options page names the host and port).
#pragma once

#include <QWidget>

#include "manager/core/links.h"
#include "manager/ui/background_job.h"

class QDateEdit;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace wexa::manager::ui {

class MainWindow;

class ExportPage : public QWidget {
  Q_OBJECT

 public:
  // The export conditions, numbered as the menu commands pass them.
  enum Condition { kByDirectory = 1, kByTime = 2, kByKeyword = 3, kAll = 4 };
  static constexpr size_t kReplyBuffer = 5'242'880;

  explicit ExportPage(MainWindow& window);
  ~ExportPage() override;

  // Selects the condition's radio and enables its controls.
  void set_condition(int condition);
  int condition() const { return condition_; }
  void set_form(LinkForm form);
  QTreeWidget* directories() const { return directories_; }
  QDateEdit* start_date() const { return start_; }
  QDateEdit* end_date() const { return end_; }
  QLineEdit* keyword() const { return keyword_; }
  QPushButton* export_button() const { return export_; }
  bool busy() const { return job_.running(); }
  // The file the last export wrote.
  std::string export_path();

  // "确定导出": the query (1036), then the file; exported(written) once settled.
  void run_export();

 signals:
  void exported(bool written);

 private:
  MainWindow& window_;
  int condition_ = kByDirectory;
  LinkForm form_ = LinkForm::kHttp;
  QRadioButton* conditions_[4] = {};
  QRadioButton* http_ = nullptr;
  QRadioButton* rtsp_ = nullptr;
  QTreeWidget* directories_ = nullptr;
  QDateEdit* start_ = nullptr;
  QDateEdit* end_ = nullptr;
  QLineEdit* keyword_ = nullptr;
  QPushButton* export_ = nullptr;
  BackgroundJob job_{this};  // last: see its header
};

}  // namespace wexa::manager::ui

// "新建发布目录": pick a folder and publish it, with all its files or as the folder only.
#pragma once

#include <QWidget>

class QLineEdit;
class QPushButton;
class QRadioButton;

namespace wexa::manager::ui {

class MainWindow;

class NewDirectoryPage : public QWidget {
  Q_OBJECT

 public:
  explicit NewDirectoryPage(MainWindow& window);

  // What the folder browser does: the chosen folder goes into the (read-only) path field.
  void set_folder(const QString& path);
  QLineEdit* advert() const { return advert_; }
  QLineEdit* folder() const { return folder_; }
  QRadioButton* all_files() const { return all_files_; }
  QRadioButton* folder_only() const { return folder_only_; }
  QPushButton* publish_button() const { return publish_; }
  // "确定发布"; done(result) once it is settled (-1: nothing was sent or recorded).
  void publish();

 signals:
  void published(int result);

 private:
  void browse();

  MainWindow& window_;
  QLineEdit* advert_ = nullptr;
  QLineEdit* folder_ = nullptr;
  QRadioButton* all_files_ = nullptr;
  QRadioButton* folder_only_ = nullptr;
  QPushButton* publish_ = nullptr;
};

}  // namespace wexa::manager::ui

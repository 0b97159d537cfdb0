// "转发其它来源": the server fetches a file from the network into a folder, from a wexa:// link
// (command 1031) or from one or several torrent files (command 1032).
#pragma once

#include <QStringList>
#include <QWidget>

#include "manager/ui/background_job.h"

class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace wexa::manager::ui {

class MainWindow;

class ForwardPage : public QWidget {
  Q_OBJECT

 public:
  explicit ForwardPage(MainWindow& window);
  ~ForwardPage() override;

  QLineEdit* link() const { return link_; }
  QLineEdit* torrents() const { return torrents_; }
  QLineEdit* save_folder() const { return folder_; }
  QTreeWidget* directories() const { return directories_; }
  size_t torrent_count() const { return count_; }
  bool busy() const { return job_.running(); }

  // What the torrent file dialog does with the chosen files.
  void set_torrents(const QStringList& paths);
  // "发 布" beside the link, and beside the torrents; sent() once settled.
  void forward_link();
  void forward_torrents();

 signals:
  void sent();

 private:
  void choose_torrents();
  void set_busy(bool on);

  MainWindow& window_;
  QLineEdit* link_ = nullptr;
  QLineEdit* torrents_ = nullptr;
  QLineEdit* folder_ = nullptr;
  QTreeWidget* directories_ = nullptr;
  QPushButton* send_link_ = nullptr;
  QPushButton* send_torrents_ = nullptr;
  size_t count_ = 0;
  BackgroundJob job_{this};  // last: see its header
};

}  // namespace wexa::manager::ui

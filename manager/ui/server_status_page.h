// The root page: the service's state, its start/stop button, and the server's figures while it
// runs; polled every five seconds.
#pragma once

#include <QWidget>

#include <map>

#include "manager/ui/background_job.h"
#include "manager/ui/disk_space.h"

class QLabel;
class QPushButton;
class QTimer;

namespace wexa::manager::ui {

class MainWindow;

class ServerStatusPage : public QWidget {
  Q_OBJECT

 public:
  enum class Row {
    kServerId, kSent, kReceived, kSendRate, kReceiveRate, kSendLimit, kConnections, kSources,
    kFiles, kDirectories, kDiskTotal, kDiskUsed, kDiskFree,
  };
  static constexpr int kPollMs = 5000;

  explicit ServerStatusPage(MainWindow& window);
  ~ServerStatusPage() override;

  // The poll: the service's state, then (while it runs) the server's figures off the UI thread.
  void refresh();
  // The start/stop button's action.
  void toggle();

  QPushButton* toggle_button() const { return toggle_; }
  QString status_text() const;
  QString value(Row r) const;
  bool busy() const { return job_.running(); }

 private:
  void show_state(int state);
  void set(Row r, const QString& v);

  MainWindow& window_;
  DiskSpace disk_;
  QLabel* status_ = nullptr;
  QPushButton* toggle_ = nullptr;
  QTimer* timer_ = nullptr;
  std::map<Row, QLabel*> values_;
  BackgroundJob job_{this};
};

}  // namespace wexa::manager::ui

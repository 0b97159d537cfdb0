// One piece of work at a time off the UI thread. The work returns what the UI thread does with
// its result; that step runs on the owner's thread, and never once the owner is gone (Qt drops
// events posted to a destroyed object). The destructor waits for the work, so whatever the work
// uses must outlive the job: make the job the last member of its owner.
#pragma once

#include <QObject>

#include <functional>
#include <thread>

namespace wexa::manager::ui {

class BackgroundJob {
 public:
  using Then = std::function<void()>;
  using Work = std::function<Then()>;

  explicit BackgroundJob(QObject* owner) : owner_(owner) {}
  ~BackgroundJob() { wait(); }
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  // UI thread only. False (nothing started) while earlier work has not handed back its result.
  bool start(Work work);
  bool running() const { return running_; }
  // Waits for the thread to end; its result step may still be pending on the event loop.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  QObject* owner_;
  bool running_ = false;  // set and cleared on the UI thread
  std::thread thread_;
};

}  // namespace wexa::manager::ui

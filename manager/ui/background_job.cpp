#include "manager/ui/background_job.h"

namespace wexa::manager::ui {

bool BackgroundJob::start(Work work) {
  if (running_) return false;
  wait();  // the previous thread has handed back its result and is ending
  running_ = true;
  thread_ = std::thread([this, work = std::move(work)] {
    Then then = work();
    QMetaObject::invokeMethod(
        owner_,
        [this, then = std::move(then)] {
          running_ = false;
          if (then) then();
        },
        Qt::QueuedConnection);
  });
  return true;
}

}  // namespace wexa::manager::ui

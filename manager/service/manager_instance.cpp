#include "manager/service/manager_instance.h"

#include "manager/service/server_service.h"
#include "platform/instance.h"

namespace wexa {

bool activate_running_manager() {
  if (!instance_lock_held(kManagerMutexName)) return false;
  // A manager without a window (still starting, or its window gone) still counts: this
  // process ends all the same.
  if (find_window(kManagerWindowClass))
    send_window_message(kManagerWindowClass, WindowMessage::kActivate);
  return true;
}

bool close_manager() {
  if (!instance_lock_held(kManagerMutexName)) return false;
  if (!find_window(kManagerWindowClass)) return false;
  return send_window_message(kManagerWindowClass, WindowMessage::kDestroy);
}

}  // namespace wexa

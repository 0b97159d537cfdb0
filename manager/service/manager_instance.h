// The manager's running instance as other programs meet it: a second manager brings it to the
// front, the stop tool and the uninstall close it. Both go through the instance lock and the
// window socket named in server_service.h.
#pragma once

namespace wexa {

// The single-instance step of a normal start: true when another manager holds the lock, in
// which case its window (if it has one) has been asked to come to the front, and this process
// should end. false: no manager runs; take the lock next.
bool activate_running_manager();

// When the manager's lock is held and its window answers, sends it "destroy" and waits until
// the window has taken it (the manager then quits). true when a window took it.
bool close_manager();

}  // namespace wexa

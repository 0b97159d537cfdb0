// One instance of a desktop program per user, and the two messages other programs send to the
// window of the instance that runs: "activate" (come to the front) and "destroy" (quit).
//
// The instance is marked by a named lock that the system releases when the holder ends, however
// it ends. Its window is reached through a local socket named after the window class, which the
// running instance serves. Both live in a folder only this user can enter (runtime_folder()).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace wexa {

// $XDG_RUNTIME_DIR/wexa/ when that variable is set, else /tmp/wexa-<user id>/; created on first
// use, readable by this user only. "" when it cannot be made or belongs to someone else.
std::string runtime_folder();

// A named lock held by at most one holder on the machine at a time.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { release(); }
  InstanceLock(InstanceLock&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept {
    if (this != &o) {
      release();
      handle_ = o.handle_;
      o.handle_ = -1;
    }
    return *this;
  }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // true: this object holds the lock `name` from now on. false: another holder has it (another
  // process or another InstanceLock of this one), or the lock cannot be made at all.
  bool acquire(const std::string& name);
  bool held() const { return handle_ >= 0; }
  void release();

 private:
  int handle_ = -1;
};

// True while some holder has the lock `name`. It only looks: a program starting at the same
// moment never loses the lock to this test.
bool instance_lock_held(const std::string& name);

enum class WindowMessage { kActivate, kDestroy };

// The running instance's end of the window socket.
class WindowListener {
 public:
  using Handler = std::function<void(WindowMessage)>;

  WindowListener();
  ~WindowListener();  // stop()
  WindowListener(const WindowListener&) = delete;
  WindowListener& operator=(const WindowListener&) = delete;

  // Serves the socket named after class_name on a thread of its own. A socket file left by an
  // instance that ended is replaced, so call this while holding the instance lock. The handler
  // runs on the listener's thread, one message at a time; each sender is answered once the
  // handler has returned. The handler must not wait for the thread that calls stop(): it
  // should hand the work over and return. false (with *why) when the socket cannot be served.
  bool start(const std::string& class_name, Handler handler, std::string* why = nullptr);
  // Closes the socket and removes its file; no handler call runs after it returns.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Sends m to the window of class_name and waits until its handler has run. true when a listener
// took the message and answered within timeout_ms; false when there is none or it did not answer.
bool send_window_message(const std::string& class_name, WindowMessage m, int timeout_ms = 5000);

// True when a listener of class_name answers: the window exists.
bool find_window(const std::string& class_name, int timeout_ms = 2000);

}  // namespace wexa

// Single instance and the window messages on the system's own objects: the instance lock is a
// named mutex (it exists while its holder's handle is open, and the system closes that handle
// however the holder ends), and the window is a real hidden window of the given class, found by
// FindWindow. "activate" is a private message of ours; "destroy" is WM_DESTROY, which the
// stop tool has always sent. SendMessageTimeout returns once the window's handler has run.
#include <thread>

#include "platform/instance.h"
#include "platform/wide-win32.h"

namespace wexa {
namespace {

constexpr UINT kActivateMessage = WM_APP + 0x57;

// Kernel object names may not hold a backslash past their namespace prefix.
std::wstring mutex_name(const std::string& name) {
  std::wstring w = win32::widen(name);
  for (wchar_t& c : w)
    if (c == L'\\') c = L'_';
  return L"Local\\" + w;
}

HANDLE as_handle(int h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

}  // namespace

std::string runtime_folder() {
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return {};
  std::string dir = win32::narrow(std::wstring(buf, n));
  for (char& c : dir)
    if (c == '\\') c = '/';
  if (dir.back() != '/') dir += '/';
  dir += "wexa/";
  const std::wstring w = win32::widen(dir);
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
  return dir;
}

bool InstanceLock::acquire(const std::string& name) {
  release();
  HANDLE h = CreateMutexW(nullptr, FALSE, mutex_name(name).c_str());
  if (!h) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return false;
  }
  handle_ = static_cast<int>(reinterpret_cast<intptr_t>(h));
  return true;
}

void InstanceLock::release() {
  if (handle_ < 0) return;
  CloseHandle(as_handle(handle_));
  handle_ = -1;
}

bool instance_lock_held(const std::string& name) {
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, mutex_name(name).c_str());
  if (!h) return false;
  CloseHandle(h);
  return true;
}

// ---- the window ----

struct WindowListener::State {
  std::wstring class_name;
  Handler handler;
  std::thread thread;
  HWND window = nullptr;
  DWORD thread_id = 0;
  bool stopping = false;  // the window's own end sends WM_DESTROY too: not a message for us

  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* st = reinterpret_cast<State*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (st && msg == kActivateMessage) {
      st->handler(WindowMessage::kActivate);
      return 1;
    }
    if (st && msg == WM_DESTROY && !st->stopping) {
      st->handler(WindowMessage::kDestroy);
      return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
  }
};

WindowListener::WindowListener() = default;

WindowListener::~WindowListener() { stop(); }

bool WindowListener::start(const std::string& class_name, Handler handler, std::string* why) {
  stop();
  if (!handler) {
    if (why) *why = "no handler";
    return false;
  }
  auto st = std::make_unique<State>();
  st->class_name = win32::widen(class_name);
  st->handler = std::move(handler);
  State* raw = st.get();
  // The window belongs to the thread that made it, which then runs its message loop.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD error = 0;
  st->thread = std::thread([raw, ready, &error] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = State::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = raw->class_name.c_str();
    RegisterClassW(&wc);  // already registered by an earlier listener of this process is fine
    raw->window = CreateWindowExW(0, raw->class_name.c_str(), raw->class_name.c_str(), 0, 0, 0, 0,
                                  0, nullptr, nullptr, wc.hInstance, nullptr);
    if (!raw->window) error = GetLastError();
    else SetWindowLongPtrW(raw->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(raw));
    raw->thread_id = GetCurrentThreadId();
    SetEvent(ready);
    if (!raw->window) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    raw->stopping = true;
    DestroyWindow(raw->window);
  });
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
  if (!raw->window) {
    st->thread.join();
    if (why) *why = "cannot create a window of class " + class_name + ": " + win32::error_text(error);
    return false;
  }
  state_ = std::move(st);
  return true;
}

void WindowListener::stop() {
  if (!state_) return;
  PostThreadMessageW(state_->thread_id, WM_QUIT, 0, 0);
  if (state_->thread.joinable()) state_->thread.join();
  state_.reset();
}

bool send_window_message(const std::string& class_name, WindowMessage m, int timeout_ms) {
  HWND w = FindWindowW(win32::widen(class_name).c_str(), nullptr);
  if (!w) return false;
  const UINT msg = m == WindowMessage::kActivate ? kActivateMessage : WM_DESTROY;
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(w, msg, 0, 0, SMTO_ABORTIFHUNG,
                             static_cast<UINT>(timeout_ms > 0 ? timeout_ms : 0), &result) != 0;
}

bool find_window(const std::string& class_name, int) {
  return FindWindowW(win32::widen(class_name).c_str(), nullptr) != nullptr;
}

}  // namespace wexa

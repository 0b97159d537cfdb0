// Locks and events with the semantics the server's threads were designed around:
// re-entrant critical sections that can be tried, and auto/manual-reset events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace wexa {

// Re-entrant lock; the owning thread may enter it again. try_enter never blocks.
// On Windows it is the system's critical section (sync-win32.cpp), elsewhere a recursive mutex.
class CriticalSection {
 public:
#if defined(_WIN32)
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void enter();
  bool try_enter();
  void leave();
#else
  void enter() { m_.lock(); }
  bool try_enter() { return m_.try_lock(); }
  void leave() { m_.unlock(); }
#endif

  // Lockable names, so std::lock_guard / std::unique_lock work too.
  void lock() { enter(); }
  bool try_lock() { return try_enter(); }
  void unlock() { leave(); }

 private:
#if defined(_WIN32)
  alignas(8) unsigned char cs_[40];  // CRITICAL_SECTION, kept opaque so no system header leaks
#else
  std::recursive_mutex m_;
#endif
};

// Scoped holder of a CriticalSection.
class Lock {
 public:
  explicit Lock(CriticalSection& cs) : cs_(cs) { cs_.enter(); }
  ~Lock() { cs_.leave(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CriticalSection& cs_;
};

// Holds a CriticalSection only if it was free at once; owns() tells which.
class TryLock {
 public:
  explicit TryLock(CriticalSection& cs) : cs_(cs), owns_(cs.try_enter()) {}
  ~TryLock() {
    if (owns_) cs_.leave();
  }
  bool owns() const { return owns_; }
  TryLock(const TryLock&) = delete;
  TryLock& operator=(const TryLock&) = delete;

 private:
  CriticalSection& cs_;
  bool owns_;
};

// Event object. An auto-reset event releases one waiter and clears itself;
// a manual-reset event stays signalled until reset(). On Windows it is the system's event.
// set() is done with the event before any waiter it releases returns, so that waiter may
// destroy the event at once.
class Event {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

#if defined(_WIN32)
  explicit Event(bool manual_reset = false, bool initially_set = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
#else
  explicit Event(bool manual_reset = false, bool initially_set = false)
      : manual_(manual_reset), set_(initially_set) {}
#endif

  void set();
  void reset();
  // True when the event was signalled within timeout_ms (kInfinite waits for ever).
  bool wait(uint32_t timeout_ms = kInfinite);
  // Non-blocking test; consumes the signal of an auto-reset event like wait(0).
  bool is_set() { return wait(0); }

 private:
#if defined(_WIN32)
  void* h_;
#else
  std::mutex m_;
  std::condition_variable cv_;
  const bool manual_;
  bool set_;
#endif
};

}  // namespace wexa

// Locks and events with the semantics the server's threads were designed around:
// re-entrant critical sections that can be tried, and auto/manual-reset events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace wexa {

// Re-entrant lock; the owning thread may enter it again. try_enter never blocks.
class CriticalSection {
 public:
  void enter() { m_.lock(); }
  bool try_enter() { return m_.try_lock(); }
  void leave() { m_.unlock(); }

  // Lockable names, so std::lock_guard / std::unique_lock work too.
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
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
// a manual-reset event stays signalled until reset().
class Event {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  explicit Event(bool manual_reset = false, bool initially_set = false)
      : manual_(manual_reset), set_(initially_set) {}

  void set();
  void reset();
  // True when the event was signalled within timeout_ms (kInfinite waits for ever).
  bool wait(uint32_t timeout_ms = kInfinite);
  // Non-blocking test; consumes the signal of an auto-reset event like wait(0).
  bool is_set() { return wait(0); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const bool manual_;
  bool set_;
};

}  // namespace wexa

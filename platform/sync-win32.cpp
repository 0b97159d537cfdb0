/*
 * Backs CriticalSection with the system's critical section, built inside the class's opaque
 * 40-byte storage, and Event with a system event handle; each method is a direct call on that
 * object.
 */
#include <windows.h>

#include "platform/sync.h"

namespace wexa {

static_assert(sizeof(CRITICAL_SECTION) <= 40 && alignof(CRITICAL_SECTION) <= 8,
              "CriticalSection's storage must hold the system's critical section");

namespace {
CRITICAL_SECTION* cs(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }
}  // namespace

CriticalSection::CriticalSection() { InitializeCriticalSection(cs(cs_)); }
CriticalSection::~CriticalSection() { DeleteCriticalSection(cs(cs_)); }
void CriticalSection::enter() { EnterCriticalSection(cs(cs_)); }
bool CriticalSection::try_enter() { return TryEnterCriticalSection(cs(cs_)) != 0; }
void CriticalSection::leave() { LeaveCriticalSection(cs(cs_)); }

Event::Event(bool manual_reset, bool initially_set)
    : h_(CreateEventW(nullptr, manual_reset, initially_set, nullptr)) {}

Event::~Event() {
  if (h_) CloseHandle(h_);
}

void Event::set() { SetEvent(h_); }
void Event::reset() { ResetEvent(h_); }

// Only WAIT_OBJECT_0 counts as signalled, so a timeout or a failed wait, such as one on the null
// handle a failed CreateEventW leaves, returns false.
bool Event::wait(uint32_t timeout_ms) {
  return WaitForSingleObject(h_, timeout_ms == kInfinite ? INFINITE : timeout_ms) == WAIT_OBJECT_0;
}

}  // namespace wexa

// The polling wait of tests. A deadline only runs out when something is wrong: on a loaded
// machine (sanitizers, parallel suites) a step that takes milliseconds when idle may take
// seconds, so waits for something that must happen are long.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace wexa::test {

// The deadline of a wait for something that must happen.
inline constexpr uint32_t kPatientMs = 60'000;

// Polls done() until it holds, running step() after each miss; false when ms pass first. The
// step paces the loop: it turns what must turn meanwhile (an event loop, a socket read with a
// short time-out) or just sleeps. Asks once more at the deadline: the last step may overrun it
// by far.
template <class F, class Step>
bool wait_for(F&& done, uint32_t ms, Step&& step) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    step();
  }
  return true;
}

// Polls done() every 10 ms.
template <class F>
bool wait_for(F&& done, uint32_t ms = kPatientMs) {
  return wait_for(done, ms, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

}  // namespace wexa::test

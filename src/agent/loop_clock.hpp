// The clock of the loop's ticks, and the wait for the next one.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>

namespace kelvarin::agent {

// Ticks are time points of this clock. It must go on counting while the
// machine sleeps, so that a laptop that slept through ticks sees them due on
// waking and runs one pass at once (the schedule drops the other missed
// ticks); a clock that stands still in sleep would push every tick back by
// the length of the sleep.
class LoopClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~LoopClock() = default;
  virtual time_point now() = 0;
  // Returns when `at` has come or stop is requested, whichever is first,
  // and not before: no wake-up in between.
  virtual void waitUntil(time_point at, std::stop_token stop) = 0;
  // Waits with no deadline, until stop is requested.
  virtual void waitForStop(std::stop_token stop) = 0;
};

// "Check now" for a run waiting between ticks: fire() ends the current (or
// next) wait at once and the loop runs a pass; the schedule of ticks stays.
// Any thread.
class PassTrigger {
 public:
  void fire();
  // The token the loop's wait watches; a fired one is replaced once taken.
  std::stop_token token();
  // True (once) when fire() was called since the last take.
  bool take();

 private:
  std::mutex mu_;
  std::stop_source source_;
};

// The machine's own: CLOCK_BOOTTIME through a timerfd on Linux (it counts
// sleep, and the timer fires on waking when its time passed meanwhile);
// elsewhere the steady clock.
std::unique_ptr<LoopClock> machineClock();

}  // namespace kelvarin::agent

// When the sync loop's next tick falls due.
#pragma once

#include <chrono>
#include <optional>

namespace kelvarin::agent {

// Ticks fall at start + k * interval (k = 1, 2, ...). Given the moment a
// tick is taken, the next one to wait for is the first tick after it: ticks
// that fell due while a pass ran are covered by the one taken (a ticker with
// a one-slot buffer), never queued. Nothing when that tick lies beyond the
// clock's range (an interval of centuries). interval must be positive.
std::optional<std::chrono::steady_clock::time_point> nextTick(
    std::chrono::steady_clock::time_point start, std::chrono::nanoseconds interval,
    std::chrono::steady_clock::time_point now);

}  // namespace kelvarin::agent

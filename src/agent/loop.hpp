// The tick loop shared by Session::Loop and Run (internal to the agent).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "agent/agent.hpp"
#include "agent/loop_clock.hpp"

namespace kelvarin::agent {

// Logs the automatic mode's line, then calls pass at every tick of interval
// (positive) until stop is requested, then logs "Oprit." and returns true;
// a pass that returns false ends it at once, with false. Before each wait it
// sends a Waiting event with the wall-clock time of the next tick.
// A fired trigger (may be null) runs a pass at once, between ticks.
bool tickLoop(std::stop_token stop, std::chrono::nanoseconds interval, const LogFn& log,
              const EventFn& events, LoopClock& clock, const std::function<bool()>& pass,
              PassTrigger* trigger = nullptr);

}  // namespace kelvarin::agent

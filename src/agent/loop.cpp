#include "agent/loop.hpp"

#include <fmt/format.h>

#include <optional>

#include "agent/schedule.hpp"
#include "util/text.hpp"

namespace kelvarin::agent {

bool tickLoop(std::stop_token stop, std::chrono::nanoseconds interval, const LogFn& log,
              const EventFn& events, LoopClock& clock, const std::function<bool()>& pass,
              PassTrigger* trigger) {
  log(fmt::format("Mod automat: reverific la fiecare {}", util::durationText(interval)));

  // Ticks fall at whole multiples of the interval from here. A tick that
  // falls due during a pass (or while the machine slept) starts the next
  // pass as soon as possible; the ones after it are dropped, as a ticker with
  // a one-slot buffer does.
  const auto start = clock.now();
  auto next = nextTick(start, interval, start);
  for (;;) {
    if (events) {
      Event waiting;
      waiting.type = Event::Type::Waiting;
      if (next) {
        const auto left = *next - clock.now();
        waiting.nextAt = std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
      } else {
        waiting.nextAt = std::chrono::system_clock::time_point::max();
      }
      events(waiting);
    }
    // The wait ends on the stop or on the trigger, whichever fires.
    std::stop_source either;
    std::stop_callback onStop(stop, [&either] { either.request_stop(); });
    std::optional<std::stop_callback<std::function<void()>>> onTrigger;
    if (trigger != nullptr) {
      onTrigger.emplace(trigger->token(), std::function<void()>([&either] { either.request_stop(); }));
    }
    const std::stop_token wake = either.get_token();
    if (next) {
      // A wait never ends before its tick without a stop or a trigger.
      while (!wake.stop_requested() && clock.now() < *next) clock.waitUntil(*next, wake);
    } else {
      clock.waitForStop(wake);
    }
    if (stop.stop_requested()) {
      log("Oprit.");
      return true;
    }
    const bool early = trigger != nullptr && trigger->take();
    // Taken early, the tick waited for is still to come.
    if (!early) next = nextTick(start, interval, clock.now());
    if (!pass()) return false;
  }
}

}  // namespace kelvarin::agent

// The loop: one pass, then one per tick until stopped; ticks never queue.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/schedule.hpp"
#include "agent_env.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvarin::agent::nextTick;
using kelvarin::testing::AgentEnv;
using kelvarin::testing::LogSink;
using kelvarin::testing::SpvAnswer;
using kelvarin::testing::SpvRequest;

TEST(NextTick, FallsOnWholeMultiplesAndDropsMissedTicks) {
  const Clock::time_point t0{1000s};
  struct Case {
    Clock::duration now;  // since t0
    Clock::duration want;  // since t0
  };
  const Case cases[] = {
      {0ms, 100ms},  // the first tick after the start
      {100ms, 200ms},  // taken on time
      {130ms, 200ms},  // taken late, within the same period
      {450ms, 500ms},  // a pass of three periods: the ticks at 200..400 are gone
      {500ms, 600ms},
  };
  for (const auto& c : cases) {
    auto got = nextTick(t0, 100ms, t0 + c.now);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got - t0, c.want) << std::chrono::duration_cast<std::chrono::milliseconds>(c.now).count();
  }
}

TEST(NextTick, AnIntervalBeyondTheClockNeverFallsDue) {
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(nextTick(t0, std::chrono::nanoseconds(INT64_MAX), t0).has_value());
  const Clock::time_point late{std::chrono::nanoseconds(INT64_MAX / 2)};
  EXPECT_FALSE(nextTick(late, std::chrono::nanoseconds(INT64_MAX / 2 + 2), late).has_value());
}

TEST(Loop, IntervalZeroRunsOnePassAndWritesNothingAfterIt) {
  AgentEnv env;
  auto s = env.session();
  LogSink log;
  s->Loop(std::stop_source().get_token(), 0s, log.fn());
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Gata. total=0 descarcate=0 sarite=0 erori=0");
}

TEST(Loop, RunsAtEveryTickUntilStoppedThenSaysOprit) {
  AgentEnv env;
  auto s = env.session();
  std::stop_source stop;
  int passes = 0;
  std::vector<std::string> lines;
  s->Loop(stop.get_token(), 30ms, [&](std::string_view line) {
    lines.emplace_back(line);
    if (line.rfind("Gata.", 0) == 0 && ++passes == 3) stop.request_stop();
  });
  EXPECT_EQ(passes, 3);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[3], "Mod automat: reverific la fiecare 30ms");
  EXPECT_EQ(lines.back(), "Oprit.");
}

TEST(Loop, StopDuringAPassOfAPositiveIntervalSkipsTheSummaryAndSaysOprit) {
  AgentEnv env;
  env.spv->addMessage(kelvarin::testing::msg("111", "FACTURA", "1"), "%PDF-1");
  env.spv->addMessage(kelvarin::testing::msg("111", "FACTURA", "2"), "%PDF-2");
  env.cfg.CIFs = {"111"};
  std::stop_source stop;
  // Stopped while the first download waits for its answer: the exchange
  // ends at once, with no line of its own.
  env.spv->handle([&](const SpvRequest& r) -> std::optional<SpvAnswer> {
    if (r.target.find("/descarcare?id=1") == std::string::npos) return std::nullopt;
    stop.request_stop();
    SpvAnswer late = SpvAnswer::json("{}");
    late.stall = 10s;
    return late;
  });
  auto s = env.session();
  LogSink log;
  const auto t0 = Clock::now();
  s->Loop(stop.get_token(), 1h, log.fn());
  EXPECT_LT(Clock::now() - t0, 3s);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "2 mesaje");
  // No summary for the stopped pass; the loop still says its mode, then stops.
  EXPECT_EQ(lines[2], "Mod automat: reverific la fiecare 1h0m0s");
  EXPECT_EQ(lines[3], "Oprit.");
}

TEST(Loop, StopWhileWaitingWakesTheLoopAtOnce) {
  AgentEnv env;
  auto s = env.session();
  std::stop_source stop;
  LogSink log;
  std::thread stopper;
  const auto begin = Clock::now();
  s->Loop(stop.get_token(), 1h, [&](std::string_view line) {
    log.fn()(line);
    if (line.rfind("Mod automat", 0) == 0) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
      });
    }
  });
  stopper.join();
  EXPECT_LT(Clock::now() - begin, 30s);
  EXPECT_EQ(log.lines().back(), "Oprit.");
}

TEST(Loop, APassLongerThanTheIntervalIsFollowedAtOnceButMissedTicksAreDropped) {
  AgentEnv env;
  // The pass after the long one ends about 0.8 intervals before the next
  // tick; a whole second keeps that margin above what a loaded machine adds
  // to a pass, so the checks below see the loop's decisions, not the load.
  constexpr std::chrono::milliseconds kInterval = 1s;
  std::atomic<int> lists{0};
  // The first pass driven by a tick (the second pass) takes over three
  // intervals.
  env.spv->handle([&](const SpvRequest& r) -> std::optional<SpvAnswer> {
    if (r.path.find("/listaMesaje") != std::string::npos && lists++ == 1) {
      std::this_thread::sleep_for(kInterval * 32 / 10);
    }
    return std::nullopt;
  });
  auto s = env.session();
  std::stop_source stop;
  struct Mark {
    std::string line;
    Clock::time_point at;
  };
  std::vector<Mark> marks;
  int inPass = 0, maxInPass = 0;
  s->Loop(stop.get_token(), kInterval, [&](std::string_view line) {
    const auto now = Clock::now();
    if (line.rfind("listaMesaje", 0) == 0) maxInPass = std::max(maxInPass, ++inPass);
    if (line.rfind("Gata.", 0) == 0) --inPass;
    marks.push_back({std::string(line), now});
    int done = 0;
    for (const auto& m : marks) done += m.line.rfind("Gata.", 0) == 0;
    if (done == 4) stop.request_stop();
  });
  EXPECT_EQ(maxInPass, 1);
  std::vector<Clock::time_point> starts, ends;
  for (const auto& m : marks) {
    if (m.line.rfind("listaMesaje", 0) == 0) starts.push_back(m.at);
    if (m.line.rfind("Gata.", 0) == 0) ends.push_back(m.at);
  }
  ASSERT_EQ(starts.size(), 4u);
  ASSERT_EQ(ends.size(), 4u);
  // A tick that fell due during the long pass starts the next one at once.
  EXPECT_LT(starts[2] - ends[1], kInterval / 2);
  // The other ticks of the long pass were dropped: the pass after waits for
  // the next whole multiple of the interval instead of following at once.
  EXPECT_GE(starts[3] - ends[2], kInterval / 5);
}

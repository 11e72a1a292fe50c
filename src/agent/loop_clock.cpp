#include "agent/loop_clock.hpp"

#include <condition_variable>
#include <mutex>

#ifdef __linux__
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#endif

namespace kelvarin::agent {

namespace {

// Waits on a condition variable with nothing to notify it but the stop.
class SteadyClock : public LoopClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void waitUntil(time_point at, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    wake_.wait_until(lock, stop, at, [] { return false; });
  }
  void waitForStop(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    wake_.wait(lock, stop, [] { return false; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any wake_;
};

#ifdef __linux__

class BootClock : public LoopClock {
 public:
  time_point now() override {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::duration_cast<time_point::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }

  void waitUntil(time_point at, std::stop_token stop) override { wait(&at, stop); }
  void waitForStop(std::stop_token stop) override { wait(nullptr, stop); }

 private:
  // One poll over a timer and an eventfd that the stop writes to: the thread
  // sleeps in the kernel until one of them is ready.
  void wait(const time_point* at, std::stop_token stop) {
    if (stop.stop_requested()) return;
    const int timer = at != nullptr ? ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC) : -1;
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if ((at != nullptr && timer < 0) || wakeFd < 0) {
      // No descriptors to be had: the portable wait is still right.
      if (timer >= 0) ::close(timer);
      if (wakeFd >= 0) ::close(wakeFd);
      fallback(at, stop);
      return;
    }
    if (timer >= 0) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
      itimerspec when{};
      when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
      if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) when.it_value.tv_nsec = 1;
      ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
    }
    {
      std::stop_callback onStop(stop, [wakeFd] {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
      });
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {timer, POLLIN, 0}};
      const nfds_t n = timer >= 0 ? 2 : 1;
      while (!stop.stop_requested()) {
        const int r = ::poll(fds, n, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if ((fds[0].revents | (n == 2 ? fds[1].revents : 0)) != 0) break;
      }
    }
    if (timer >= 0) ::close(timer);
    ::close(wakeFd);
  }

  void fallback(const time_point* at, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (at == nullptr) {
      cv.wait(lock, stop, [] { return false; });
      return;
    }
    const auto left = *at - now();
    cv.wait_for(lock, stop, left, [] { return false; });
  }
};

#endif

}  // namespace

void PassTrigger::fire() {
  std::lock_guard lock(mu_);
  source_.request_stop();
}

std::stop_token PassTrigger::token() {
  std::lock_guard lock(mu_);
  return source_.get_token();
}

bool PassTrigger::take() {
  std::lock_guard lock(mu_);
  if (!source_.stop_requested()) return false;
  source_ = std::stop_source();
  return true;
}

std::unique_ptr<LoopClock> machineClock() {
#ifdef __linux__
  return std::make_unique<BootClock>();
#else
  return std::make_unique<SteadyClock>();
#endif
}

}  // namespace kelvarin::agent

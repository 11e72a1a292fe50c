// std::condition_variable_any waits that a stop request ends: the loop's
// wait for the next tick.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

int main() {
  std::stop_source source;
  std::mutex m;
  std::condition_variable_any wake;
  std::unique_lock lock(m);
  source.request_stop();
  const bool woken = wake.wait_until(lock, source.get_token(),
                                     std::chrono::steady_clock::now() + std::chrono::hours(1),
                                     [] { return false; });
  return woken ? 1 : 0;
}

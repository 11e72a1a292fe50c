// Calls into a token's module with a bound on how long each may take. A
// module can hang inside any call (a token pulled out mid-operation, a
// wedged reader, a forwarding module whose server went away), and a run
// must never hang with it: the call runs on a thread of its own, and when
// it does not come back in time the caller goes on with an error while the
// thread is left inside the module. The module is then abandoned for the
// rest of the process: nothing calls it again, finalises or unloads it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "util/error.hpp"

namespace kelvarin::token {

// "60s", or "250ms" for a bound that is not whole seconds.
std::string boundText(std::chrono::milliseconds bound);

// Runs `work` on a thread of its own and waits at most `bound` for it.
// Nothing when it did not finish in time (or no thread could be started):
// the thread is then left to itself, detached, holding all it uses through
// `work`'s captures and the shared state, so nothing is freed under it
// whenever the module lets it go. `work` must therefore reach nothing of
// the caller's by reference.
template <class R>
std::optional<R> callWithin(std::chrono::milliseconds bound, std::function<R()> work) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)]() mutable {
      R r = work();
      std::lock_guard lock(shared->mu);
      shared->result.emplace(std::move(r));
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(shared->mu);
  shared->cv.wait_for(lock, bound, [&] { return shared->result.has_value(); });
  if (!shared->result) return std::nullopt;
  return std::move(shared->result);
}

// What every user of one loaded module shares: whether a call into it never
// came back. Once abandoned, it stays so for the process, and its path is
// refused (abandonedError) even when loaded afresh, which would hand back
// the same library with a thread still inside.
class ModuleWatch {
 public:
  explicit ModuleWatch(std::string path) : path_(std::move(path)) {}

  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }
  // `what` names the call that hung ("a login", "a signature"), for the
  // errors of every later use.
  void abandon(std::string_view what);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::atomic<bool> abandoned_{false};
};

// Abandons a module path for the rest of the process; `what` as above.
void abandonPath(const std::string& modulePath, std::string_view what);

// A call into the module that `watch` watches (what: "the token listing"...)
// on a thread of its own, within `bound`. When it does not return in time
// the module is abandoned and the error says so: "the module did not answer
// <what> within 60s" (kind kTokenHung). `work` must take all it uses by
// value.
template <class T>
util::Result<T> withinBound(ModuleWatch& watch, std::string_view what,
                            std::chrono::milliseconds bound, std::function<util::Result<T>()> work);

// The error of every use of a module path abandoned in this process
// (nothing when it was not): "the module did not answer <what> earlier;
// restart the program to use it again".
std::optional<util::Error> abandonedError(const std::string& modulePath);
// "the module did not answer <what> within <bound>", of kind kTokenHung.

util::Error hungError(std::string_view what, std::chrono::milliseconds bound);

template <class T>
util::Result<T> withinBound(ModuleWatch& watch, std::string_view what,
                            std::chrono::milliseconds bound, std::function<util::Result<T>()> work) {
  auto r = callWithin<util::Result<T>>(bound, std::move(work));
  if (r) return std::move(*r);
  watch.abandon(what);
  return hungError(what, bound);
}

}  // namespace kelvarin::token

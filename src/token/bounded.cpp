#include "token/bounded.hpp"

#include <fmt/format.h>

#include <map>

#include "token/pkcs11_raw.hpp"
#include "token/token.hpp"

namespace kelvarin::token {

namespace {

// The paths abandoned in this process, with the call that hung. A lock of
// its own: a signature that runs out of time abandons its module while a
// close may hold the registry's lock, waiting for that signature.
std::mutex& abandonedMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::map<std::string, std::string>& abandonedPaths() {
  static auto* paths = new std::map<std::string, std::string>;
  return *paths;
}

}  // namespace

std::string boundText(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return fmt::format("{}s", bound.count() / 1000);
  return fmt::format("{}ms", bound.count());
}

void ModuleWatch::abandon(std::string_view what) {
  abandoned_.store(true, std::memory_order_release);
  abandonPath(path_, what);
}

void abandonPath(const std::string& modulePath, std::string_view what) {
  std::lock_guard lock(abandonedMutex());
  abandonedPaths().emplace(modulePath, std::string(what));  // the first call that hung is told
}

util::Error hungError(std::string_view what, std::chrono::milliseconds bound) {
  return tokenError(fmt::format("the module did not answer {} within {}", what, boundText(bound)),
                    kTokenHung);
}

bool AnyAbandoned() {
  std::lock_guard lock(abandonedMutex());
  return !abandonedPaths().empty();
}

std::optional<util::Error> abandonedError(const std::string& modulePath) {
  std::lock_guard lock(abandonedMutex());
  auto it = abandonedPaths().find(modulePath);
  if (it == abandonedPaths().end()) return std::nullopt;
  // A hung login keeps its own kind: it says nothing about the PIN.
  const std::string_view kind = it->second == "a login" ? kLoginHung : kTokenHung;
  return tokenError(fmt::format("the module did not answer {} earlier; restart the program to use "
                                "it again",
                                it->second),
                    kind);
}

}  // namespace kelvarin::token

// One run per output folder: a run holds an exclusive lock on a small file in
// the root for its whole length, so two runs (of this process or another)
// never forward the same messages twice.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace kelvarin::store {

inline constexpr std::string_view kLockFile = ".kelvarin.lock";

// Held while it lives; moved, not copied. The system drops the lock when
// the process ends, also by a crash.
class Lock {
 public:
  Lock() = default;
  explicit Lock(util::Fd fd) : fd_(std::move(fd)) {}

  bool held() const { return fd_.ok(); }

 private:
  util::Fd fd_;
};

// Takes the lock of the root, which must exist; never waits. Another run
// holding it is an error in Romanian, for the user, naming the folder.
util::Result<Lock> LockRoot(const std::filesystem::path& root);

}  // namespace kelvarin::store

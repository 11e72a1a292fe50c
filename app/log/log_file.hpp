// The full log of the program on disk: every entry the window shows, each
// physical line prefixed with the local time it was logged, in a file that is
// rotated by size so months of auto runs take a bounded amount of disk.
// Not thread-safe: one owner (the log view, on the GUI thread) writes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace kelvarin::app {

// The user's folder for the program's log: $XDG_STATE_HOME/kelvarin (an
// absolute XDG_STATE_HOME only) or ~/.local/state/kelvarin on Linux,
// ~/Library/Logs/kelvarin on macOS. Empty when HOME is unknown.
std::filesystem::path defaultLogDir();

// One entry as logged: the time of the call and the line without its arrow.
struct LogEntry {
  std::chrono::system_clock::time_point at;
  std::string line;
};

// "2026-12-16 06:50:57.123 +0200": local time with milliseconds and the
// offset from UTC, so lines stay unambiguous across a clock change.
std::string localTimestamp(std::chrono::system_clock::time_point at);

struct LogFileLimits {
  std::uint64_t maxBytes = 10u * 1024 * 1024;  // a file is rotated before it passes this
  int files = 10;                              // the current file and the older ones kept
};

class LogFile {
 public:
  // Nothing is opened yet: the folder and the file are made at the first
  // write, so a program that logs nothing leaves nothing behind.
  LogFile(std::filesystem::path dir, LogFileLimits limits = {});
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // The current file, "kelvarin.log"; the older ones are "kelvarin.log.1"
  // (the newest) to "kelvarin.log.<files-1>".
  std::filesystem::path path() const { return dir_ / "kelvarin.log"; }
  const std::filesystem::path& dir() const { return dir_; }

  // Appends the entries, "→ " before each as in the window, with one write
  // per call. On an error nothing is kept open; the next call tries again.
  util::Result<void> write(const std::vector<LogEntry>& entries);

 private:
  util::Result<void> open();
  util::Result<void> rotate();
  void close();
  // localTimestamp(at), in a buffer reused from one call to the next.
  const std::string& stamp(std::chrono::system_clock::time_point at);

  std::filesystem::path dir_;
  LogFileLimits limits_;
  util::Fd fd_;
  std::uint64_t size_ = 0;
  bool midLine_ = false;  // a failed write may have left half a line
  std::string buf_;
  std::string stamp_;
  std::chrono::sys_seconds stampSecond_{};
  bool stampValid_ = false;
};

}  // namespace kelvarin::app

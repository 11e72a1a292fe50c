#include "app/log/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "util/user_dirs.hpp"
#include "util/fs.hpp"

namespace kelvarin::app {

namespace fs = std::filesystem;

fs::path defaultLogDir() { return util::userDir(util::UserDir::Log); }

std::string localTimestamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  if (ms < 0) {  // before 1970: floor, not truncate
    secs -= seconds(1);
    ms += 1000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return fmt::format("@{}.{:03}", secs.count(), ms);
  char date[32];
  char zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  return fmt::format("{}.{:03} {}", date, ms, zone);
}

LogFile::LogFile(fs::path dir, LogFileLimits limits) : dir_(std::move(dir)), limits_(limits) {
  if (limits_.files < 1) limits_.files = 1;
}

LogFile::~LogFile() { close(); }

void LogFile::close() {
  fd_.reset();
}

util::Result<void> LogFile::open() {
  if (dir_.empty()) return util::Error("no folder for the log (HOME is not set)", "os");
  if (auto made = util::mkdirAll(dir_); !made) return made;
  const fs::path p = path();
  // Never through a link, and never waiting: a FIFO in the file's place
  // would hold the GUI thread until someone read it. Only a plain file is
  // written; anything else is said once in the window, as any failure here.
  util::Fd fd(
      ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return util::Error(fmt::format("{} is a symbolic link, not a file", p.string()), "link");
    }
    return util::sysError("open", p, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::sysError("stat", p, errno);
  if (!S_ISREG(st.st_mode)) {
    return util::Error(fmt::format("{} is not a plain file", p.string()), "not-a-file");
  }
  fd_ = std::move(fd);
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

util::Result<void> LogFile::rotate() {
  close();
  const fs::path current = path();
  auto numbered = [&](int i) {
    fs::path p = current;
    p += "." + std::to_string(i);
    return p;
  };
  // The oldest goes, every other moves one place back, the current file
  // becomes ".1". A missing file in the chain is no error.
  if (limits_.files > 1) {
    const fs::path oldest = numbered(limits_.files - 1);
    if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) {
      return util::sysError("remove", oldest, errno);
    }
    for (int i = limits_.files - 2; i >= 1; --i) {
      if (::rename(numbered(i).c_str(), numbered(i + 1).c_str()) != 0 && errno != ENOENT) {
        return util::sysError("rename", numbered(i), errno);
      }
    }
    if (::rename(current.c_str(), numbered(1).c_str()) != 0 && errno != ENOENT) {
      return util::sysError("rename", current, errno);
    }
  } else if (::unlink(current.c_str()) != 0 && errno != ENOENT) {
    return util::sysError("remove", current, errno);
  }
  midLine_ = false;
  return open();
}

const std::string& LogFile::stamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // A batch's entries mostly share their second: the calendar and the zone
  // are worked out once per second, and only the milliseconds change. An
  // offset from UTC only ever changes on a whole second.
  const auto second = floor<seconds>(at);
  if (!stampValid_ || second != stampSecond_) {
    stamp_ = localTimestamp(second);
    stampSecond_ = second;
    stampValid_ = true;
  }
  const std::size_t dot = stamp_.find('.');
  if (dot != std::string::npos && dot + 3 < stamp_.size()) {
    const auto ms = duration_cast<milliseconds>(at - second).count();
    stamp_[dot + 1] = static_cast<char>('0' + ms / 100);
    stamp_[dot + 2] = static_cast<char>('0' + ms / 10 % 10);
    stamp_[dot + 3] = static_cast<char>('0' + ms % 10);
  }
  return stamp_;
}

util::Result<void> LogFile::write(const std::vector<LogEntry>& entries) {
  if (entries.empty()) return {};
  if (!fd_.ok()) {
    if (auto opened = open(); !opened) return opened;
  }

  auto flush = [&]() -> util::Result<void> {
    std::size_t done = 0;
    while (done < buf_.size()) {
      const ssize_t n = ::write(fd_.get(), buf_.data() + done, buf_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        midLine_ = midLine_ || done > 0;
        size_ += done;
        buf_.clear();
        close();
        return util::sysError("write", path(), err);
      }
      done += static_cast<std::size_t>(n);
    }
    size_ += done;
    buf_.clear();
    return {};
  };

  buf_.clear();
  // Whatever a failed write cut short ends here, so the next line starts clean.
  if (midLine_) {
    buf_ += '\n';
    midLine_ = false;
  }
  std::string record;
  for (const LogEntry& e : entries) {
    // Each physical line: the time, a space and the line as the window shows it.
    const std::string& ts = stamp(e.at);
    record.clear();
    std::string_view rest = e.line;
    bool first = true;
    for (;;) {
      const std::size_t nl = rest.find('\n');
      record += ts;
      record += first ? " → " : " ";
      record += rest.substr(0, nl);
      record += '\n';
      first = false;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // Rotate before a file would pass its size; an entry bigger than a whole
    // file still goes in whole.
    if (size_ + buf_.size() + record.size() > limits_.maxBytes && size_ + buf_.size() > 0) {
      if (auto r = flush(); !r) return r;
      if (auto r = rotate(); !r) return r;
    }
    buf_ += record;
  }
  return flush();
}

}  // namespace kelvarin::app

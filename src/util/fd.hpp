// An owned file descriptor: closed when its owner goes, on every way out.
#pragma once

namespace kelvarin::util {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over; this owner then holds none.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held (a failure of that close is not reported) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes the one held now: 0, or the close's errno. A file just written
  // reports there what the disk could not take. None held: 0.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace kelvarin::util

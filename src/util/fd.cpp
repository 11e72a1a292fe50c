#include "util/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace kelvarin::util {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  // Not retried on EINTR: the descriptor is released whatever close says.
  const int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

}  // namespace kelvarin::util

#include "util/flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kelvarin::util {

namespace {

// On macOS fsync only hands the data to the drive, which may hold it in its
// cache and write it in any order: F_FULLFSYNC empties the drive's cache
// (durable), F_BARRIERFSYNC only keeps later writes from overtaking (ordered,
// and far cheaper). Linux's fsync already asks the drive to empty its cache.
// Elsewhere the commands are -1 and never sent; the choice below is still
// compiled on every platform.
#ifdef F_FULLFSYNC
constexpr int kFullFsync = F_FULLFSYNC;
#else
constexpr int kFullFsync = -1;
#endif
#ifdef F_BARRIERFSYNC
constexpr int kBarrierFsync = F_BARRIERFSYNC;
#else
constexpr int kBarrierFsync = kFullFsync;  // an older SDK: the full flush orders too
#endif

}  // namespace

namespace {
std::atomic<FlushCall> replaced{nullptr};
}  // namespace

void setFlushCall(FlushCall call) { replaced.store(call); }

int flush(int fd, Flush what) {
  if (const FlushCall call = replaced.load(std::memory_order_relaxed)) return call(fd, what);
  const int command = what == Flush::durable ? kFullFsync : kBarrierFsync;
  if (command >= 0) {
    int rc;
    do {
      rc = ::fcntl(fd, command);
    } while (rc == -1 && errno == EINTR);
    if (rc != -1) return 0;
    if (errno == EBADF) return errno;
    // File systems without them (network shares, FAT, FUSE) refuse the
    // commands: fsync is then the most there is.
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace kelvarin::util

#include "store/folder_list.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

namespace kelvarin::store {

namespace {

EntryType typeOf(unsigned char t) {
  switch (t) {
    case DT_UNKNOWN:
      return EntryType::Unknown;
    case DT_REG:
      return EntryType::File;
    case DT_DIR:
      return EntryType::Folder;
    case DT_LNK:
      return EntryType::Link;
    default:
      return EntryType::Other;
  }
}

}  // namespace

#ifdef __linux__

// The entries straight from the kernel into one buffer: opendir() on an open
// folder costs two more system calls per folder, which a walk over a hundred
// thousand message folders feels.
bool ListFolder(int fd, const std::function<void(const FolderEntry&)>& fn) {
  alignas(dirent64) char buf[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + at);
      fn({d->d_name, typeOf(d->d_type), static_cast<std::uint64_t>(d->d_ino)});
      at += d->d_reclen;
    }
  }
}

#else

bool ListFolder(int fd, const std::function<void(const FolderEntry&)>& fn) {
  // closedir() closes what fdopendir() was given: a copy of the caller's.
  const int copy = ::dup(fd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  bool complete = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      complete = errno == 0;
      break;
    }
    fn({e->d_name, typeOf(e->d_type), static_cast<std::uint64_t>(e->d_ino)});
  }
  ::closedir(dir);
  return complete;
}

#endif

}  // namespace kelvarin::store

/*
 * Claims an output folder for one run: opens the folder, opens or creates the lock file relative
 * to that handle, then tries flock on it. The locked descriptor moves into the returned Lock, so
 * closing it ends the claim. The file stays on disk, and its presence alone means nothing.
 */
#include "store/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace kelvarin::store {

util::Result<Lock> LockRoot(const std::filesystem::path& root) {
  util::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    const int err = errno;
    auto cause = util::sysError("open", root, err);
    // Copied first, because cause is moved in the same call that formats its text.
    const std::string text = cause.text();
    return util::wrapf(std::move(cause), "locking output dir {}: {}", util::quote(root.string()),
                       text);
  }
  const std::filesystem::path shown = root / std::string(kLockFile);
  // A symbolic link under this name fails the open, so its target is never locked.
  util::Fd fd(::openat(dir.get(), std::string(kLockFile).c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Kept before dir.reset(), whose close may overwrite errno.
  const int openErr = errno;
  dir.reset();
  if (!fd.ok()) {
    auto cause = util::sysError("open", shown, openErr);
    const std::string text = cause.text();
    return util::wrapf(std::move(cause), "locking output dir {}: {}", util::quote(root.string()),
                       text);
  }
  // flock: held per open file, so a second run of this same process is
  // refused as well as one of another process.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    // Another open file holds the lock; other failures are reported as system errors.
    if (err == EWOULDBLOCK) {
      return util::Error(fmt::format(
          "dosarul de ieșire {} este folosit deja de altă rulare (în această fereastră sau în alt "
          "proces); oprește cealaltă rulare sau alege alt dosar de ieșire",
          util::quote(root.string())), "locked");
    }
    auto cause = util::sysError("flock", shown, err);
    const std::string text = cause.text();
    return util::wrapf(std::move(cause), "locking output dir {}: {}", util::quote(root.string()),
                       text);
  }
  return Lock(std::move(fd));
}

}  // namespace kelvarin::store

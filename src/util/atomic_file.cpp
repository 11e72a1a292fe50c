#include "util/atomic_file.hpp"
#include "util/fd.hpp"
#include "util/flush.hpp"
#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace kelvarin::util {

namespace {

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// Writes all of data to fd; 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::optional<std::string_view> tempTarget(std::string_view name) {
  // As randomSuffix() writes them.
  constexpr std::size_t kDigits = 16;
  if (!name.starts_with(kTempPrefix) || name.size() < kTempPrefix.size() + 2 + kDigits) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(name.size() - kDigits);
  for (const char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (name[name.size() - kDigits - 1] != '-') return std::nullopt;
  return name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kDigits - 1);
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                             std::filesystem::perms mode, Durability durability) {
  // An existing file keeps its mode; a new one gets `mode` through the umask.
  // A link in the file's place is not followed: the rename replaces the link
  // itself, and the new file's mode is not taken from the link's target.
  mode_t fileMode = static_cast<mode_t>(mode);
  bool keepMode = false;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    fileMode = st.st_mode & 07777;
    keepMode = true;
  }

  const std::filesystem::path tmp =
      path.parent_path() /
      (std::string(kTempPrefix) + path.filename().string() + "-" + randomSuffix());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode));
  if (!fd.ok()) return sysError("open", tmp, errno);

  auto fail = [&](std::string_view step, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return Result<void>(sysError(step, path, err));
  };

  if (keepMode && ::fchmod(fd.get(), fileMode) != 0) return fail("chmod", errno);
  if (const int err = writeAll(fd.get(), data); err != 0) return fail("write", err);
  const bool durable = durability == Durability::powerCut;
  // The bytes reach the disk before the rename that shows them.
  if (const int err = durable ? flush(fd.get(), Flush::ordered) : 0; err != 0) {
    return fail("fsync", err);
  }
  if (const int err = fd.close(); err != 0) return fail("close", err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  if (!durable) return {};
  // Make the rename itself durable.
  const Fd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) flushFolder(dir.get());
  return {};
}

Result<void> writeFileAtomicAt(int dirfd, const std::string& name,
                               const std::filesystem::path& shown, std::string_view data,
                               std::filesystem::perms mode, FolderFlush folderFlush) {
  mode_t fileMode = static_cast<mode_t>(mode);
  bool keepMode = false;
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return Error(fmt::format("{} is a symbolic link, not a file", shown.string()), "link");
    }
    if (!S_ISREG(st.st_mode)) return sysError("open", shown, EISDIR);
    fileMode = st.st_mode & 07777;
    keepMode = true;
  }

  const std::string tmp = std::string(kTempPrefix) + name + "-" + randomSuffix();
  const std::filesystem::path tmpShown = shown.parent_path() / tmp;
  Fd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 fileMode));
  if (!fd.ok()) return sysError("open", tmpShown, errno);

  auto fail = [&](std::string_view step, int err) {
    fd.reset();
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Result<void>(sysError(step, shown, err));
  };

  if (keepMode && ::fchmod(fd.get(), fileMode) != 0) return fail("chmod", errno);
  if (const int err = writeAll(fd.get(), data); err != 0) return fail("write", err);
  // The bytes reach the disk before the rename that shows them; the
  // folder's flush (now, or the caller's) makes both durable.
  if (const int err = flush(fd.get(), Flush::ordered); err != 0) return fail("fsync", err);
  if (const int err = fd.close(); err != 0) return fail("close", err);
  // A rename replaces the entry itself: a link planted after the check above
  // is replaced, never written through.
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return fail("rename", errno);
  if (folderFlush == FolderFlush::now) flushFolder(dirfd);
  return {};
}

void flushFolder(int dirfd) { (void)flush(dirfd, Flush::durable); }

}  // namespace kelvarin::util

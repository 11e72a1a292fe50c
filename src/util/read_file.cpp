#include "util/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.hpp"

namespace kelvarin::util {

namespace {

Error tooLarge(const std::filesystem::path& path, std::size_t cap) {
  return Error(fmt::format("{} holds more than {} bytes", path.string(), cap), "too-large");
}

}  // namespace

Result<std::optional<OpenedFile>> openRegularFile(const std::filesystem::path& path,
                                                  std::size_t cap) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer. It changes nothing for a plain file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    const int err = errno;
    if (err == ENOENT) return std::optional<OpenedFile>();
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error(fmt::format("{} is a symbolic link, not a file", path.string()), "link");
    }
    return sysError("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return sysError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    const char* what = S_ISFIFO(st.st_mode)                         ? "a FIFO"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "not a file";
    return Error(fmt::format("{} is not a plain file ({})", path.string(), what), "not-a-file");
  }
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > cap) return tooLarge(path, cap);
  return std::optional<OpenedFile>(OpenedFile{std::move(fd), static_cast<std::size_t>(st.st_size)});
}

Result<std::optional<std::string>> readRegularFile(const std::filesystem::path& path,
                                                   std::size_t cap) {
  auto opened = openRegularFile(path, cap);
  if (!opened) return std::move(opened).takeError();
  if (!*opened) return std::optional<std::string>();
  const int fd = (*opened)->fd.get();
  std::string out;
  out.reserve((*opened)->size);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    // Counted as it is read: a file that grows meanwhile stops here too.
    if (static_cast<std::size_t>(n) > cap - out.size()) return tooLarge(path, cap);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace kelvarin::util

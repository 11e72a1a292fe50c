#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/fd.hpp"
#include "util/flush.hpp"

namespace kelvarin::util {

Error sysError(std::string_view step, const std::filesystem::path& p, int err) {
  return Error(fmt::format("{} {}: {}", step, p.string(), std::strerror(err)), "os");
}

Result<void> mkdirAll(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", p, ENOTDIR);
  }
  const std::filesystem::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (::mkdir(p.c_str(), 0700) != 0) {
    const int err = errno;
    // Made meanwhile by someone else: fine.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", p, err);
  }
  // The new folder's entry is durable before anything is written into it:
  // a file flushed there is then never lost with its folder. (Rare: the
  // output folder's and the settings' folder's first creation.)
  const Fd above(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (above.ok()) (void)flush(above.get(), Flush::durable);
  return {};
}

}  // namespace kelvarin::util

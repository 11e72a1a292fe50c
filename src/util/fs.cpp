#include "util/fs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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
  return {};
}

}  // namespace kelvarin::util

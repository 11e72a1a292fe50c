#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/credentials.hpp"
#include "util/atomic_file.hpp"

namespace kelvarin::config {

namespace fs = std::filesystem;

namespace {

util::Error sysError(std::string_view step, const fs::path& p, int err) {
  return util::Error(fmt::format("{} {}: {}", step, p.string(), std::strerror(err)), "os");
}

// Creates p and its missing parents with mode 0700; folders that exist (also
// through a link) are left as they are. A file in the way is an error.
util::Result<void> mkdirAll(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", p, ENOTDIR);
  }
  const fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (::mkdir(p.c_str(), 0700) != 0) {
    const int err = errno;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", p, err);
  }
  return {};
}

// A path in clean form, "." for nothing, without a trailing separator.
fs::path cleanPath(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s = ".";
  return fs::path(s);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;  // follows links; any failure: missing
}

// The user's configuration folder, or nothing when the environment names none.
std::string userConfigDir() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
#ifdef __APPLE__
  const std::string home = env("HOME");
  if (home.empty()) return {};
  return home + "/Library/Application Support";
#else
  // The XDG base directory rules ignore a relative XDG_CONFIG_HOME.
  if (std::string x = env("XDG_CONFIG_HOME"); !x.empty() && x.front() == '/') return x;
  const std::string home = env("HOME");
  if (home.empty()) return {};
  return home + "/.config";
#endif
}

}  // namespace

std::filesystem::path StatePath() {
  std::string dir = userConfigDir();
  if (dir.empty()) dir = ".";
  return cleanPath(fs::path(dir) / "kelvarin" / "config.json");
}

std::vector<std::string> pkcs11Candidates() {
  return {
      "/usr/local/lib/libeToken.dylib",
      "/Library/Frameworks/eToken.framework/Versions/A/libeToken.dylib",
      "/usr/local/lib/opensc-pkcs11.so",
      "/opt/homebrew/lib/opensc-pkcs11.so",
#ifdef __linux__
      "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
      "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so",
      "/usr/lib/libeToken.so",
#endif
  };
}

std::string firstExisting(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (exists(c)) return c;
  }
  return {};
}

std::string DefaultPKCS11Module() { return firstExisting(pkcs11Candidates()); }

util::Result<void> Config::SaveJSON(const std::filesystem::path& path) const {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  Config copy = *this;
  copy.PIN.clear();
  copy.Ingest.APIKey.clear();
  // Through a temporary file and a rename: a failed save leaves the previous
  // settings whole.
  if (auto r = util::writeFileAtomic(path, encodeJSON(copy), fs::perms(0600)); !r) return r;
  return storeApiKey(Ingest.APIKey);
}

util::Result<Config> LoadJSON(const std::filesystem::path& path) {
  std::optional<std::string> text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT) return sysError("open", path, err);
  } else {
    text.emplace();
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return sysError("read", path, err);
      }
      if (n == 0) break;
      text->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  Config c = defaults();
  if (text) {
    auto r = decodeJSON(*text, path.string());
    if (!r) return r;
    c = std::move(r).value();
  }
  if (c.Ingest.APIKey.empty()) c.Ingest.APIKey = loadApiKey();
  return c;
}

}  // namespace kelvarin::config

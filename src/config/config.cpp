#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/atomic_file.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/read_file.hpp"

namespace kelvarin::config {

namespace fs = std::filesystem;

namespace {

using util::mkdirAll;
using util::sysError;

// The most a settings file may hold. One is a few KB, a long CIF list some
// tens; anything near this is not a settings file, and is not read whole.
constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;

// The file a settings path stands for: the path itself, or, where it is a
// link to a plain file (as dotfile managers make them), that file, which
// is then read and saved in its own folder. The path itself again for a
// link that leads anywhere else: reading it is then refused as a link.
fs::path settingsFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  const fs::path target = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(fs::symlink_status(target, ec))) return path;
  return target;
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
  // settings whole. A link to the user's own file keeps being one.
  return util::writeFileAtomic(settingsFile(path), encodeJSON(copy), fs::perms(0600));
}

util::Result<Config> LoadJSON(const std::filesystem::path& path) {
  // Never through a link but to a plain file, never waiting on a FIFO,
  // never more than the cap.
  auto read = util::readRegularFile(settingsFile(path), kMaxFileSize);
  if (!read) {
    if (read.error().kind() == "too-large") {
      return util::Error(fmt::format("read {}: larger than {} MiB, the most a settings file "
                                     "may hold (a real one is a few KB)",
                                     path.string(), kMaxFileSize >> 20),
                         "too-large");
    }
    return std::move(read).takeError();
  }
  const std::optional<std::string>& text = *read;

  Config c = defaults();
  if (text) {
    auto r = decodeJSON(*text, path.string());
    if (!r) return r;
    c = std::move(r).value();
  }
  return c;
}

}  // namespace kelvarin::config

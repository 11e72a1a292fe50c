#include "app/user_dirs.hpp"

#include <cstdlib>
#include <string>

namespace kelvarin::app {

namespace fs = std::filesystem;

fs::path userDir(UserDir which) {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  const std::string home = env("HOME");
#ifdef __APPLE__
  if (home.empty()) return {};
  const fs::path library = fs::path(home) / "Library";
  switch (which) {
    case UserDir::Log:
      return library / "Logs" / "kelvarin";
    case UserDir::Cache:
      return library / "Caches" / "kelvarin";
    case UserDir::State:
      break;
  }
  return library / "Application Support" / "kelvarin";
#else
  const bool cache = which == UserDir::Cache;
  if (std::string x = env(cache ? "XDG_CACHE_HOME" : "XDG_STATE_HOME");
      !x.empty() && x.front() == '/') {
    return fs::path(x) / "kelvarin";
  }
  if (home.empty()) return {};
  return cache ? fs::path(home) / ".cache" / "kelvarin"
               : fs::path(home) / ".local" / "state" / "kelvarin";
#endif
}

}  // namespace kelvarin::app

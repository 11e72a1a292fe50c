#include "util/user_dirs.hpp"

#include <cstdlib>
#include <string>

namespace kelvarin::util {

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
    case UserDir::Data:
      break;
  }
  return library / "Application Support" / "kelvarin";
#else
  const char* variable = "XDG_STATE_HOME";
  fs::path fallback = fs::path(".local") / "state";
  if (which == UserDir::Cache) {
    variable = "XDG_CACHE_HOME";
    fallback = ".cache";
  } else if (which == UserDir::Data) {
    variable = "XDG_DATA_HOME";
    fallback = fs::path(".local") / "share";
  }
  if (std::string x = env(variable); !x.empty() && x.front() == '/') {
    return fs::path(x) / "kelvarin";
  }
  if (home.empty()) return {};
  return fs::path(home) / fallback / "kelvarin";
#endif
}

}  // namespace kelvarin::util

// The user's folders for what the program keeps of its own, outside the
// settings file and the message store: its log, its caches, the state of
// its views and the user's own data (which messages were read). One rule for all of them, so that they never drift apart.
#pragma once

#include <filesystem>

namespace kelvarin::util {

enum class UserDir {
  Log,    // $XDG_STATE_HOME or ~/.local/state; ~/Library/Logs on macOS
  Cache,  // $XDG_CACHE_HOME or ~/.cache; ~/Library/Caches on macOS
  State,  // $XDG_STATE_HOME or ~/.local/state; ~/Library/Application Support on macOS
  Data,   // $XDG_DATA_HOME or ~/.local/share; ~/Library/Application Support on macOS
};

// The program's own folder of that kind ("…/kelvarin"). Only an absolute
// XDG_* variable counts, as the XDG base directory rules say. Empty when
// HOME is unknown and no such variable is set.
std::filesystem::path userDir(UserDir which);

}  // namespace kelvarin::util

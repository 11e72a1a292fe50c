// Start at login: an XDG autostart entry on Linux, a LaunchAgent on macOS.
// Enabled means the file exists; it starts the program with kHiddenArg, so it
// opens in the tray with its saved settings, waiting for the PIN.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace kelvarin::app::autostart {

inline constexpr const char* kHiddenArg = "--autostart";

// Where the entry lives for this user.
std::filesystem::path entryPath();
// Writes (on) or removes (off) the entry; program: the executable's path.
util::Result<void> set(bool on, const std::string& program);
bool enabled();

}  // namespace kelvarin::app::autostart

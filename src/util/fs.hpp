// Small file-system helpers shared by the store and the settings file.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace kelvarin::util {

// "<step> <path>: <the system's text for err>", of kind "os".
Error sysError(std::string_view step, const std::filesystem::path& p, int err);

// Creates p and its missing parents with mode 0700 (before the umask);
// folders that exist (also through a link) are left as they are. A file in
// the way is an error. Each folder made is durable in its parent when this
// returns.
Result<void> mkdirAll(const std::filesystem::path& p);

}  // namespace kelvarin::util

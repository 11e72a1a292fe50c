// Writing a file so that readers only ever see the old content or the whole
// new content: the bytes go to a temporary file beside the target, are
// flushed to disk, and the temporary file is renamed over the target.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace kelvarin::util {

// Prefix of the temporary files, so that callers can recognise (and skip or
// clean up) what an interrupted write left behind. It never begins with a
// name a reader looks for.
inline constexpr std::string_view kTempPrefix = ".tmp-";

// Writes data to path atomically. A new file gets `mode` (before the process's
// file-creation mask); an existing file keeps its own mode. The folder must
// exist. On failure the target is untouched and no temporary file remains;
// the error's text is the system's description of the failing step (callers
// wrap it with their own "writing %q: %w").
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                             std::filesystem::perms mode);

}  // namespace kelvarin::util

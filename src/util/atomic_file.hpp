// Writing a file so that readers only ever see the old content or the whole
// new content: the bytes go to a temporary file beside the target, are
// flushed to disk, and the temporary file is renamed over the target.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace kelvarin::util {

// Prefix of the temporary files, so that callers can recognise (and skip or
// clean up) what an interrupted write left behind. It never begins with a
// name a reader looks for.
inline constexpr std::string_view kTempPrefix = ".tmp-";

// The name of the file an interrupted atomic write of this program was
// making, when `name` is exactly a temporary name it gives: the prefix, the
// target's name, "-" and 16 lower-case hex digits. Nothing otherwise.
std::optional<std::string_view> tempTarget(std::string_view name);

// Writes data to path atomically. A new file gets `mode` (before the process's
// file-creation mask); an existing file keeps its own mode. Whatever else
// stands at path (a link, a FIFO) is replaced, never written through. The folder must
// exist. On failure the target is untouched and no temporary file remains;
// the error's text is the system's description of the failing step (callers
// wrap it with their own "writing %q: %w").
// What a write must survive: a power cut (the bytes and the rename are
// flushed), or only a crash of the program (nothing is flushed: after a
// power cut the file may be the old one, the new one or empty under its
// name; only for files whose readers check them whole, as a cache).
enum class Durability { powerCut, crash };

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                             std::filesystem::perms mode,
                             Durability durability = Durability::powerCut);

// Whether writeFileAtomicAt flushes the folder after its rename. A caller
// that writes several files into one folder flushes it once, after the last
// rename (flushFolder), instead of once per file.
enum class FolderFlush { now, byCaller };

// The same inside an opened folder: `name` is one entry of the folder `dirfd`
// and `shown` its path for error texts. Nothing is followed through a link:
// an existing entry that is a link, or anything but a plain file, is an
// error ("<shown> is a symbolic link, not a file") and stays as it is.
Result<void> writeFileAtomicAt(int dirfd, const std::string& name,
                               const std::filesystem::path& shown, std::string_view data,
                               std::filesystem::perms mode,
                               FolderFlush flush = FolderFlush::now);

// Makes the renames done in the folder `dirfd` durable.
void flushFolder(int dirfd);

}  // namespace kelvarin::util

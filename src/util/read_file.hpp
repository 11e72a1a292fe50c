// Reading a file the program keeps in the user's folders (its settings, its
// caches, the state of its views), where anything may stand in the file's
// place: a link to somewhere else, a FIFO that nobody writes, a folder, a
// device without end, a file grown huge. None of them may hang the program,
// be read through, or take its memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace kelvarin::util {

// An opened plain file and its size when it was opened.
struct OpenedFile {
  Fd fd;
  std::size_t size = 0;
};

// Opens path for reading without following a link in its last part and
// without waiting (a FIFO opens at once), and keeps it only when it is a
// plain file of at most `cap` bytes. Nothing, without an error, when there
// is no entry at path. Errors:
// - "<path> is a symbolic link, not a file" (kind "link");
// - "read <path>: Is a directory" (kind "os");
// - "<path> is not a plain file (a FIFO|a device|a socket)" (kind "not-a-file");
// - "<path> holds more than <cap> bytes" (kind "too-large");
// - "open <path>: <the system's text>" (kind "os") for anything else.
Result<std::optional<OpenedFile>> openRegularFile(const std::filesystem::path& path,
                                                  std::size_t cap);

// The same, and the file read whole. A file that grows past `cap` while it
// is read is refused as too large.
Result<std::optional<std::string>> readRegularFile(const std::filesystem::path& path,
                                                   std::size_t cap);

}  // namespace kelvarin::util

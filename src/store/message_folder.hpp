// Reading one message folder of the store, for the reader's walk; not part
// of the store's contract.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/folder_list.hpp"
#include "store/reader.hpp"

namespace kelvarin::store::reading {

// root/CIF/Tip/ID: message folders lie at most this deep.
inline constexpr int kMaxDepth = 3;

struct Entry {
  std::string name;
  EntryType type;
  std::uint64_t inode;
};

// One listing of a folder: what a message folder may hold, and the
// sub-folders to walk.
struct Listing {
  std::vector<Entry> messageFiles;  // "mesaj.*", leftovers excluded
  std::vector<Entry> folders;
  bool meta = false;  // meta.txt is there as a plain file
  bool marker = false;
  bool oldSummary = false;  // so is an old summary file
  bool complete = true;     // false when the listing was cut short
};

// Lists the folder open as fd. The file system tells each entry's type; a
// stat is made only where it does not.
Listing list(int fd);

// The message the listed folder open as fd holds, found at `path` below the
// folders `names` (depth of them): the first "mesaj." entry when it is a
// plain file, with its stamp and the fields of its meta.txt (or, where it is
// missing or broken, of the folder names), unless the options know it.
// Nothing when the folder holds no message. Removes an old summary file
// first when the options say so.
std::optional<StoredMessage> messageIn(int fd, const std::filesystem::path& path,
                                       const std::array<std::string, kMaxDepth>& names, int depth,
                                       Listing& l, const WalkOptions& options);

// Reads at most `cap` bytes of the file `name` in dirfd; see the definition.
std::optional<std::string> readSmall(int dirfd, const char* name, std::size_t cap);
// The change time, since the epoch.
std::int64_t changedOf(const struct stat& st);
// Whether text is a summary file as earlier versions of the inbox wrote it.
bool isOldSummary(std::string_view text);

}  // namespace kelvarin::store::reading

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
  bool complete = true;  // false when the listing was cut short
};

// Lists the folder open as fd. The file system tells each entry's type; a
// stat is made only where it does not.
Listing list(int fd);

// The message the listed folder open as fd holds, found at `path` below the
// folders `names` (depth of them): the first "mesaj." entry when it is a
// plain file, with the fields of its meta.txt (or, where it is missing or
// broken, of the folder names). Nothing when the folder holds no message.
std::optional<StoredMessage> messageIn(int fd, const std::filesystem::path& path,
                                       const std::array<std::string, kMaxDepth>& names, int depth,
                                       Listing& l);

// Reads at most `cap` bytes of the file `name` in dirfd; see the definition.
std::optional<std::string> readSmall(int dirfd, const char* name, std::size_t cap);
std::int64_t mtimeOf(const struct stat& st);

}  // namespace kelvarin::store::reading

// Listing a folder that is already open, with each entry's type as the
// file system reports it, for the store reader's walk.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kelvarin::store {

enum class EntryType : std::uint8_t { Unknown, File, Folder, Link, Other };

struct FolderEntry {
  std::string_view name;  // valid during the call only
  EntryType type;         // Unknown when the file system does not say
  std::uint64_t inode;
};

// Calls fn for every entry of the folder open as fd, "." and ".." included.
// fd stays open and usable for *at calls; its read position is spent.
// False when the listing failed part-way (what was read was handed over).
bool ListFolder(int fd, const std::function<void(const FolderEntry&)>& fn);

}  // namespace kelvarin::store

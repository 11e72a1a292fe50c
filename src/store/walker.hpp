// The reader's walk over the store: folders read on several threads,
// messages handed to the caller on its own thread. Not part of the store's
// contract (see Walk in reader.hpp).
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>

#include "store/reader.hpp"

namespace kelvarin::store::reading {

// Walks the root open as fd, which it takes over; see Walk.
WalkReport walkFolders(int fd, const std::filesystem::path& root,
                       const std::function<void(StoredMessage&&)>& each, std::stop_token stop,
                       const WalkOptions& options);

}  // namespace kelvarin::store::reading

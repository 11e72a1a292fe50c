// Reading the message store back, for the inbox: every stored message with
// the fields of its meta.txt and whether it was forwarded. The store's
// layout and files are not changed.
//
// Messages are found by walking the folders (root/CIF/Tip/ID, with the Tip
// or ID level absent for messages without one) and reading each meta.txt,
// never by deriving a folder from the fields. Links below the root are not
// followed, hidden entries (leftovers of interrupted writes among them) and
// foreign files are skipped, and a folder counts as a message only when its
// first "mesaj." entry is a plain file. Sub-folders are read in the order of
// their inodes, by several threads, so that a cold disk has many reads to
// serve at once and near each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "anaf/message.hpp"
#include "util/error.hpp"

namespace kelvarin::store {

// At most this much of a meta.txt is read.
inline constexpr std::size_t kMaxMetaBytes = 64 * 1024;

// What tells that what was read of a message folder is still true: the
// change times (since the epoch) and sizes of the folder, its meta.txt and
// its message file; zero for a file that is not there. A change time cannot
// be set back by hand, as a modification time can.
struct Stamp {
  std::int64_t folderChanged = 0;
  std::int64_t metaChanged = 0;
  std::uint64_t metaSize = 0;
  std::int64_t fileChanged = 0;
  std::uint64_t fileSize = 0;

  bool operator==(const Stamp&) const = default;
};

struct StoredMessage {
  // The fields as meta.txt gives them. When meta.txt is missing or broken,
  // what it has is kept and CIF, Tip and ID fall back to the folder names.
  anaf::Message message;
  bool metaComplete = false;
  std::filesystem::path folder;  // the message folder, under the root
  std::string under;             // the folder's names below the root, joined by "/"
  std::string kind;              // the stored file is folder / ("mesaj." + kind)
  Stamp stamp;
  bool forwarded = false;  // the ingest marker is present
  // The walk's caller knew the folder by its stamp (WalkOptions::known), so
  // its meta.txt was not read: message and metaComplete are left empty.
  bool known = false;

  std::filesystem::path file() const { return folder / ("mesaj." + kind); }
};

struct WalkReport {
  std::size_t messages = 0;    // handed to the callback
  std::size_t unreadable = 0;  // folders below the root that could not be listed
};

// Threads that read the store's folders by default. A walk of a large store
// is mostly system calls, and waits for the disk when its cache is cold:
// several threads keep every core busy and the disk's queue full.
inline constexpr unsigned kWalkThreads = 16;

// Tells the walk which folders the caller knows as they are: called on the
// walk's threads with a folder's names below the root (as `under`) and its
// stamp, it answers true when the caller holds what that folder gives, and
// the folder's meta.txt is then not read.
using KnownFn = std::function<bool(std::string_view under, const Stamp& stamp)>;

// The file that earlier versions of the inbox wrote into every message
// folder: a summary of the invoice it holds, as JSON.
inline constexpr std::string_view kOldSummaryFile = "rezumat.json";

struct WalkOptions {
  unsigned threads = kWalkThreads;
  KnownFn known;  // none: every meta.txt is read
  // Whether each message gets its stamp. Without: only a zip's file is
  // stamped (what a kept summary of it is checked by), and each folder costs
  // the walk three fewer system calls; for a first reading of a whole store
  // that nothing can know yet, which is then as quick as a walk can be.
  bool stamps = true;
  // Removes the old summary files that earlier versions wrote, recognised by
  // their content (another program's file of that name stays).
  bool removeOldSummaries = false;
};

// Calls `each` for every stored message under root, in no set order, on the
// caller's thread; the folders are read by `threads` threads (1: by the
// caller alone). Stops early when stop is requested. Fails only when the
// root itself cannot be listed: "reading %q: %w".
util::Result<WalkReport> Walk(const std::filesystem::path& root,
                              const std::function<void(StoredMessage&&)>& each,
                              std::stop_token stop = {}, unsigned threads = kWalkThreads);
util::Result<WalkReport> Walk(const std::filesystem::path& root,
                              const std::function<void(StoredMessage&&)>& each,
                              std::stop_token stop, const WalkOptions& options);

// The six fields of a meta.txt text; complete is set when all six keys are
// there in their order and the text ends with its line feed.
anaf::Message ParseMeta(std::string_view text, bool* complete = nullptr);

// A message known only by its folder and kind (a message the current run
// has just stored), as the walk would give it (under left empty): takes its
// stamp and looks for the marker.
StoredMessage Describe(const std::filesystem::path& folder, std::string_view kind,
                       const anaf::Message& message);

}  // namespace kelvarin::store

// The message store: one folder per message under the output folder,
// root/CIF/Tip/ID/, holding "mesaj.<kind>", meta.txt and, once forwarded,
// the ingest marker. The folder derives from the message's own fields, so a
// later pass finds it again; there is no index.
//
// Below the root nothing is ever followed through a symbolic link: folders
// and files are opened relative to their folder's handle, refusing links
// (the root itself may be a link). Folders are one message's each: a folder
// whose meta.txt names another message (id, tip, cif) is left to it, and the
// message goes to a sibling folder, the name plus "~" and a short hash of its
// raw id and CIF (see folderName).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "anaf/message.hpp"
#include "util/error.hpp"

namespace kelvarin::store {

inline constexpr std::string_view kMessagePrefix = "mesaj.";
inline constexpr std::string_view kMetaFile = "meta.txt";
inline constexpr std::string_view kIngestMarker = "ingested.orvane";

struct Stored {
  std::string data;
  std::string kind;
};

// Where a stored copy lies, found without reading it.
struct Located {
  std::filesystem::path file;
  std::string kind;
};

class Store {
 public:
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}

  // Writes the message file (atomically: never half-written under its final
  // name) and meta.txt; returns the message file's path.
  util::Result<std::filesystem::path> Save(std::string_view data, std::string_view kind,
                                           const anaf::Message& m) const;
  // The stored copy, or nothing; every failure reads as not found.
  std::optional<Stored> Read(const anaf::Message& m) const;
  // The stored copy's file and kind without reading its bytes.
  std::optional<Located> Locate(const anaf::Message& m) const;
  bool Ingested(const anaf::Message& m) const;
  // Writes meta.txt of a stored message whose folder has none (a save cut
  // by a power failure after its message file's rename, before meta.txt's
  // reached the disk). An existing meta.txt is left as it is.
  util::Result<void> RestoreMeta(const anaf::Message& m) const;
  // Writes the ingest marker. Its folder is flushed in order only (on macOS
  // a barrier, far cheaper than a full flush per upload): FlushMarker makes
  // it, and every marker before it, durable.
  util::Result<void> MarkIngested(const anaf::Message& m) const;
  // One full flush after the last marker of a run of them (F_FULLFSYNC on
  // macOS, which also carries to the medium what earlier barriers ordered).
  util::Result<void> FlushMarker(const anaf::Message& m) const;

  // The message's first-choice folder, from its fields alone.
  std::filesystem::path dir(const anaf::Message& m) const;
  // The folder the message's copy is (or would be) kept in: dir(m), or its
  // sibling when dir(m) belongs to another message. Nothing when neither
  // can be used (a link on the way, both folders taken).
  util::Result<std::filesystem::path> folder(const anaf::Message& m) const;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Creates the root (mode 0700, with parents) and returns the store.
util::Result<Store> New(const std::filesystem::path& root);

// The name-safe form of one path part.
std::string safe(std::string_view text);

// The sibling name of a message's folder: `name` + "~" + 8 hex digits of a
// hash of the raw id and CIF.
std::string siblingName(std::string_view name, const anaf::Message& m);

}  // namespace kelvarin::store

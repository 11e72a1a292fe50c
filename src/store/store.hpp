// The message store: one folder per message under the output folder,
// root/CIF/Tip/ID/, holding "mesaj.<kind>", meta.txt and, once forwarded,
// the ingest marker. The folder derives from the message's own fields, so a
// later pass finds it again; there is no index.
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
  util::Result<void> MarkIngested(const anaf::Message& m) const;

  std::filesystem::path dir(const anaf::Message& m) const;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Creates the root (mode 0700, with parents) and returns the store.
util::Result<Store> New(const std::filesystem::path& root);

// The name-safe form of one path part.
std::string safe(std::string_view text);

}  // namespace kelvarin::store

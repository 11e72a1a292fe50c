// The register's answers kept on this machine, in the user's cache folder
// (never in the message store): each firm's answer for a date, so that
// names and states show without the network and nothing is asked twice in
// a row. A name is kept 7 days, a state 1 day; then it is asked again (or,
// offline, no longer shown).
//
// One file, written whole and atomically under a lock that every program
// of this user takes for the length of a read-merge-write, so two programs
// at once lose neither's answers. The file carries its own checksum: one
// that is damaged, of another format, or too large is never trusted, and
// is written anew. Its size is bounded: past kMaxFirms answers the oldest
// go first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry/firm.hpp"
#include "util/error.hpp"

namespace kelvarin::registry {

inline constexpr std::int64_t kNameLife = 7 * 24 * 3600;
inline constexpr std::int64_t kStateLife = 24 * 3600;
inline constexpr std::size_t kMaxFirms = 20000;
// A file past this is not read: kMaxFirms answers take some 10 MB.
inline constexpr std::uintmax_t kMaxFileBytes = 32u << 20;

inline constexpr std::string_view kLocalFile = "registru-anaf.txt";
inline constexpr std::string_view kLockFile = "registru-anaf.lock";

struct FileStamp {
  std::uint64_t inode = 0;  // 0: no file
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool operator==(const FileStamp&) const = default;
};

class LocalRegister {
 public:
  // The register kept in folder (made when first written); with an empty
  // folder, in memory only.
  explicit LocalRegister(std::filesystem::path folder);

  // Reads the file when it changed since the last read (another program
  // wrote it); a damaged one is written anew from what is held. False when
  // the file was there and could not be trusted (damaged, or not a regular
  // file).
  bool Load(std::int64_t now);
  // Adds the answers (a newer answer for the same CIF and date replaces
  // an older one), merges what the file holds now, drops what expired and
  // what is past the bound, and writes the file.
  util::Result<void> Merge(const std::vector<Firm>& firms, std::int64_t now);

  // The answer for the CIF on the date, when it is younger than kStateLife.
  std::optional<Firm> State(std::string_view cif, std::string_view date, std::int64_t now) const;
  // The newest name the register gave for the CIF within kNameLife.
  std::optional<std::string> Name(std::string_view cif, std::int64_t now) const;
  // Every CIF with a name, and the name.
  std::map<std::string, std::string> Names(std::int64_t now) const;

  std::size_t size() const;
  const std::filesystem::path& path() const { return path_; }

  // The "⚠" lines for the user since the last take: a damaged file rebuilt,
  // a file or lock that is no regular file (a link, a FIFO) refused. Each
  // is said once for the life of this object, not at every read or write.
  std::vector<std::string> TakeWarnings();

 private:
  using Key = std::pair<std::string, std::string>;  // CIF, date
  using Firms = std::map<Key, Firm>;

  // The file's answers; nothing when it is absent; an error when it cannot
  // be trusted (kind "damaged") or read.
  util::Result<Firms> read() const;
  static void prune(Firms& firms, std::int64_t now);
  void warn(std::string line);

  std::filesystem::path folder_;
  std::filesystem::path path_;
  mutable std::mutex mu_;
  Firms firms_;
  // What the file was when last read or written.
  FileStamp seen_;
  std::vector<std::string> warnings_;
  std::vector<std::string> said_;
};

// The file's text for these answers, and the answers of a text (nothing
// when it is not such a text, whole and unchanged). A text of more answers
// than kMaxFirms is still read: the bound is applied by dropping the oldest,
// never by refusing them all.
std::string EncodeLocal(const std::vector<Firm>& firms);
std::optional<std::vector<Firm>> DecodeLocal(std::string_view text);

}  // namespace kelvarin::registry

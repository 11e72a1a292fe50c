// What the soak and the crash test share: a corpus of SPV messages whose
// bytes are derived from a seed (so nothing large is kept in memory), the
// deterministic dice that decide where faults go, a survey of the message
// store on disk, and the settings records the crash child writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "anaf/message.hpp"
#include "config/config.hpp"

namespace kelvarin::soak {

// splitmix64: a fixed mixing of any number of values into one.
std::uint64_t mix(std::uint64_t a, std::uint64_t b);
std::uint64_t hashText(std::string_view s);
// A value in [0, 1) from the dice (seed, then the given parts).
double unit(std::uint64_t h);

struct CorpusMessage {
  anaf::Message message;
  std::size_t size = 0;
  bool zip = false;  // else a PDF
  std::string kind() const { return zip ? "zip" : "pdf"; }
};

class Corpus {
 public:
  // n messages spread over the CIFs, sizes log-uniform in [minSize, maxSize].
  Corpus(std::uint64_t seed, std::size_t n, std::size_t minSize, std::size_t maxSize,
         std::vector<std::string> cifs);

  // Appends `count` more messages (new arrivals), drawn like the first ones.
  void grow(std::size_t count);

  const std::vector<CorpusMessage>& messages() const { return messages_; }
  const std::vector<std::string>& cifs() const { return cifs_; }
  std::uint64_t seed() const { return seed_; }
  // The message's bytes, made again from the seed on every call.
  std::string bytes(const CorpusMessage& m) const;
  const CorpusMessage* byId(std::string_view id) const;
  // The messages of one CIF, in the order they were added (SPV's order).
  std::vector<const CorpusMessage*> ofCif(std::string_view cif) const;
  std::uint64_t totalBytes() const;

 private:
  std::uint64_t seed_;
  std::size_t minSize_, maxSize_;
  std::vector<std::string> cifs_;
  std::vector<CorpusMessage> messages_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// meta.txt as the store writes it.
std::string metaText(const anaf::Message& m);

// What lies under the output folder.
struct Survey {
  // Folder (relative to the root) -> names of the regular files in it.
  std::map<std::string, std::set<std::string>> folders;
  std::vector<std::string> tempFiles;   // ".tmp-*" leftovers, relative paths
  std::vector<std::string> unexpected;  // anything that is not ours
};
Survey survey(const std::filesystem::path& root);

// Problems found in the store against the corpus (empty: none). Always
// checked: every "mesaj.*" file lies in the folder of a corpus message, is
// the only one there, has the right kind and exactly the source's bytes.
// With `complete`, also: every message is stored, with its meta.txt, and
// forwarded (marker "ok\n"), and no temporary file is left. `afterKills`
// admits what a process killed while writing leaves behind and what stays
// harmless: temporary files, and a marker cut short (the marker is written
// only after the endpoint took the upload, and any content counts).
std::vector<std::string> checkStore(const Corpus& corpus, const std::filesystem::path& root,
                                    bool complete, bool afterKills = false);
// The messages stored (a "mesaj.*" file in their folder) and those marked.
std::set<std::string> storedIds(const Corpus& corpus, const std::filesystem::path& root);
std::set<std::string> markedIds(const Corpus& corpus, const std::filesystem::path& root);

// The settings record number i of a crash run (PIN and API key empty, as the
// file holds them).
config::Config settingsRecord(std::uint64_t seed, std::int64_t i);

// "KELVARIN_SOAK=long" asks for the long forms; KELVARIN_SOAK_SEED overrides
// the seed.
bool longForm();
std::uint64_t seedFromEnv(std::uint64_t fallback);

}  // namespace kelvarin::soak

// What a sync pass asks of every listed message: is a copy stored, where,
// and was it forwarded. The answers are Store::Locate's and
// Store::Ingested's, at a fraction of their cost, because an auto run asks
// them of thousands of messages that are long stored, every few minutes:
// - the folders above the messages (root/CIF/Tip) are opened once per pass;
// - a message found stored is remembered (its folder's and its file's
//   names), so the next pass checks it with one look-up of the file and one
//   of the ingest marker, without opening or listing its folder again.
// A remembered file that is gone (or is no longer a plain file) sends the
// message back to the full look-up, so a copy deleted by hand is fetched
// again at the next pass. A remembered folder stays the message's own: its
// meta.txt is not read again (nothing here ever gives a folder to another
// message).
//
// Used by one thread at a time, by a pass that holds the run's lock. Nothing
// is written; the temporary files an interrupted save left in a folder it
// lists (and only those: see Listing::leftovers) are removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "anaf/message.hpp"
#include "store/store.hpp"

namespace kelvarin::store {

// What the pass needs to know; Store::Read and Store::Locate find the copy
// itself when it is wanted.
struct Presence {
  bool stored = false;    // a copy is stored (as Store::Locate finds one)
  bool ingested = false;  // the ingest marker is there
  // Stored, and its folder has no meta.txt (a power cut between a save's two
  // renames can keep the second alone; Store::RestoreMeta mends it). Told
  // by the full look-up only: once per message and run.
  bool withoutMeta = false;
};

class Lookup {
 public:
  explicit Lookup(Store store);
  ~Lookup();
  Lookup(Lookup&&) noexcept;
  Lookup& operator=(Lookup&&) noexcept;

  // Begins a pass: the folders are opened afresh, and what was learnt of
  // messages the last pass did not ask about is forgotten (memory follows
  // the list, not the store's history).
  void newPass();
  // With withMarker false the marker is not looked for (no ingest endpoint)
  // and `ingested` is false.
  Presence find(const anaf::Message& m, bool withMarker);
  // What the pass itself did: the message was saved at `file` (as
  // Store::Save returned it).
  void saved(const anaf::Message& m, const std::filesystem::path& file);
  // The leftover temporary files removed since the last call.
  std::size_t takeLeftoversRemoved() { return std::exchange(leftoversRemoved_, 0); }

 private:
  struct Known;
  struct Parent;
  Parent* parentOf(const std::string& key, const anaf::Message& m);
  void remember(std::string key, std::string parent, const std::string& folder,
                const std::string& file);

  Store store_;
  std::uint32_t pass_ = 0;
  // By message (id, tip, cif).
  std::unordered_map<std::string, Known> known_;
  // By the parts above the message folder; for this pass only.
  std::unordered_map<std::string, std::unique_ptr<Parent>> parents_;
  std::size_t leftoversRemoved_ = 0;
};

}  // namespace kelvarin::store

// The inbox's cache: what each message's row needs (its meta fields, kind,
// marker and summary), keyed by its folder under the root, with what tells
// that it is still true (the stamps of the folder and its files). One file
// per store, in the program's cache folder, so that the message folders hold
// only what the store writes, and so that a large table is drawn from one
// sequential read instead of two random reads per message.
//
// The file is only ever a guess: one that is damaged, of another format, or
// of another store (moved, or another one in its place) is not used, and the
// walk that follows every load corrects what the disk says otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/inbox.hpp"
#include "util/error.hpp"

namespace kelvarin::agent {

// The cache file of the store at root in folder: "inbox-" and a hash of the
// store's absolute path.
std::filesystem::path InboxCachePath(const std::filesystem::path& folder,
                                     const std::filesystem::path& root);

class InboxCache {
 public:
  InboxCache() = default;
  // The (empty) cache of the store at root, kept in folder.
  InboxCache(std::filesystem::path folder, std::filesystem::path root);

  // Reads the cache file in one read. False, and the cache empty, when there
  // is none or it cannot be trusted.
  bool Load();
  // Why the last Load() did not read what stood at the cache's path: a
  // link, a FIFO, a folder, a file past the cap (nothing when there was no
  // file, or it was read, or it was only of another store or format). Save()
  // puts a file of its own in its place.
  const std::optional<util::Error>& ignored() const { return ignored_; }
  // Writes the cache file atomically, making the folder when needed.
  util::Result<void> Save();

  std::size_t size() const {
    index();
    return index_.size();
  }
  // Builds the look-up by folder, which Load() leaves for later so that the
  // rows can be drawn first. The look-ups build it when it is missing; a
  // caller that looks up from several threads builds it before.
  void index() const;
  bool dirty() const { return dirty_; }
  // Whether the summary files that earlier versions left in the message
  // folders were removed by a whole walk of this store.
  bool oldSummariesRemoved() const { return oldSummariesRemoved_; }
  void setOldSummariesRemoved() {
    dirty_ = dirty_ || !oldSummariesRemoved_;
    oldSummariesRemoved_ = true;
  }

  // The stamp held for the folder under the root; nothing when none is. Safe
  // to call from several threads as long as nothing changes the cache.
  std::optional<store::Stamp> stampOf(std::string_view under) const;
  // What the walk checks of a folder without the texts: nothing when none
  // is held. Safe from several threads, as stampOf.
  struct Brief {
    store::Stamp stamp;
    bool forwarded = false;
    SummaryState summaryState = SummaryState::None;
    std::uint32_t summaryVersion = 0;
  };
  std::optional<Brief> brief(std::string_view under) const;
  // The message held for the folder; its stored.folder is root / under.
  std::optional<InboxMessage> get(std::string_view under) const;
  // Every message held, with its folder under the root, in no set order
  // (stored.folder left empty: the table needs only `under`).
  void forEach(const std::function<void(std::string_view under, InboxMessage&&)>& fn) const;

  void put(std::string_view under, const InboxMessage& m);
  // The same, kept aside until commit(): while a walk's threads look at the
  // cache, it must not change.
  void stage(std::string_view under, const InboxMessage& m);
  void commit();
  void erase(std::string_view under);

  // For telling which folders a walk no longer found: unseeAll() before the
  // walk, seen(under) for each folder it finds (from one thread, during the
  // walk too), and unseen() lists the others. What is put or committed
  // counts as seen.
  void unseeAll();
  void seen(std::string_view under);
  std::vector<std::string> unseen() const;

  const std::filesystem::path& root() const { return root_; }
  // Whether root names this cache's store (relative paths against the
  // working folder).
  bool isOf(const std::filesystem::path& root) const;

 private:
  // Where the records a walk or a run adds are kept: blocks that never move,
  // so the views into them stay valid while more are added (also while a
  // walk's threads look records up).
  class Arena {
   public:
    std::string_view keep(std::string_view bytes);
    void clear() {
      blocks_.clear();
      left_ = 0;
      at_ = nullptr;
    }

   private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* at_ = nullptr;
    std::size_t left_ = 0;
  };
  // The look-up by folder: an open-addressing table of record numbers (4
  // bytes a slot), the folder read from the record itself.
  class Index {
   public:
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
    // The record held for the folder, or kNone.
    std::uint32_t find(std::string_view under,
                       const std::vector<std::string_view>& records) const;
    // Makes `at` the folder's record; the one it replaces, or kNone.
    std::uint32_t put(std::string_view under, std::uint32_t at,
                      const std::vector<std::string_view>& records);
    void erase(std::string_view under, const std::vector<std::string_view>& records);
    void reserve(std::size_t n, const std::vector<std::string_view>& records);
    void clear() {
      slots_.clear();
      live_ = used_ = 0;
    }
    std::size_t size() const { return live_; }

   private:
    static constexpr std::uint32_t kEmpty = 0, kErased = 1;  // else the record number + 2
    std::size_t slotOf(std::string_view under, const std::vector<std::string_view>& records) const;
    void grow(std::size_t n, const std::vector<std::string_view>& records);
    std::vector<std::uint32_t> slots_;
    std::size_t live_ = 0, used_ = 0;
  };

  void add(std::string_view record);
  // kept: the record lies in the arena already.
  void replace(std::string_view record, bool kept);

  std::filesystem::path folder_;
  std::filesystem::path root_;  // absolute
  // Each message as one encoded record, its folder first, in the file as
  // read or in the arena once changed; an erased one is left empty.
  std::unique_ptr<char[]> file_;
  Arena arena_;
  std::string scratch_;  // a record being encoded
  mutable std::vector<std::string_view> records_;
  std::vector<bool> seen_;  // by record
  mutable Index index_;     // folder -> record
  mutable bool indexed_ = true;
  std::vector<std::string_view> staged_;  // records for commit(), in the arena
  bool oldSummariesRemoved_ = false;
  bool dirty_ = false;
  std::optional<util::Error> ignored_;
};

}  // namespace kelvarin::agent

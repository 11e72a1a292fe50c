// Saving messages on threads of the writer's own, so that a pass downloads
// the next message while the disk makes the last ones durable. A save is
// Store::Save, unchanged: when its ticket is done, the message's files are
// on disk (flushed and renamed) or its error says why not. Several saves
// run at once: the flushes of one wait on the disk together, which it
// serves in one go where a single thread would wait for each in turn.
//
// The writer holds no limit of its own: the caller bounds what it queues
// (the pass keeps the bytes of queued messages under a cap).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "anaf/message.hpp"
#include "store/store.hpp"
#include "util/error.hpp"

namespace kelvarin::store {

class Writer {
 public:
  class Job;
  using Ticket = std::shared_ptr<Job>;

  // Threads are started with the first save, not before.
  Writer(Store store, unsigned threads);
  // Finishes every save queued, then stops its threads.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues the save of `data` (held, not copied, until the save is done).
  Ticket submit(std::shared_ptr<const std::string> data, std::string kind, anaf::Message m);

  static bool done(const Ticket& t);
  // Waits for the save; then its result.
  static const util::Result<std::filesystem::path>& wait(const Ticket& t);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvarin::store

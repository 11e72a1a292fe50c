// The inbox model's background side: one thread per model that draws the
// table from the archive's index, has the index brought up to date with the
// store (a walk, in the index's own writer) and hands over what changed,
// adds each message a run stores, keeps the user's read state, and a second
// thread that answers the search box's words from the index. Results reach
// the model on the GUI thread in batches; the GUI thread never waits for
// either thread. Private to inbox_model.cpp, which alone includes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/inbox/inbox_model.hpp"
#include "archive/archive.hpp"
#include "store/reader.hpp"

namespace kelvarin::app {

class InboxLoader {
 public:
  explicit InboxLoader(InboxModel* model);
  ~InboxLoader();  // the threads join, once the index has written what it was given

  // The program ends: the work under way is stopped and the rest dropped.
  // endedBy also waits, until the deadline at most: true when the threads
  // are done by then; past it (a walk stuck on a mount that does not
  // answer) they are not waited for, and the program ends without tearing
  // down under them.
  void stop();
  bool endedBy(std::chrono::steady_clock::time_point deadline);

  // Shows the store under root: from its index in cacheFolder first (a
  // refresh skips that: the table has the rows), then the index is brought
  // up to date with the store and what changed handed over. The read
  // state lives in dataFolder (empty: in memory only).
  void walk(std::uint64_t generation, std::filesystem::path root, bool refresh,
            std::filesystem::path cacheFolder, std::filesystem::path dataFolder);

  // A message the current run has stored: into the index, its row back.
  void stored(std::uint64_t generation, store::StoredMessage m);

  // The search box's words: the index's keys of the rows that hold them
  // come back as serial's answer. Only the latest one asked is answered.
  void search(std::uint64_t generation, std::uint64_t serial, std::string text);

  // The user read these messages (or marked them unread).
  void markRead(std::vector<std::string> ids, bool read);

  // Drops the work of earlier generations, the walk under way included.
  void forget(std::uint64_t generation);

  // GUI thread: runs every result that waits, in order.
  void drain(InboxModel& m);

 private:
  struct Target {
    std::mutex mu;
    InboxModel* model = nullptr;
    // Results waiting for the GUI thread, taken in order by drain().
    std::vector<std::function<void(InboxModel&)>> pending;
  };
  struct Job {
    enum Kind { Walk, Synced, Stored, Added, Mark } kind = Walk;
    std::uint64_t generation = 0;
    std::filesystem::path root, cacheFolder, dataFolder;
    bool refresh = false;
    util::Result<archive::SyncReport> synced = archive::SyncReport{};
    store::StoredMessage message;
    std::int64_t key = 0;
    std::vector<std::string> ids;
    bool read = false;
  };
  struct Search {
    std::uint64_t generation = 0, serial = 0;
    std::string text;
  };

  void push(Job j);
  // Queues fn for the model; the first result of a batch asks the GUI thread
  // for one drain(). The results travel under the mutex, not inside the
  // queued call, so the hand-over is one the mutex orders.
  void post(std::function<void(InboxModel&)> fn);
  void notice(const std::string& line);

  void run(std::stop_token stop);
  void searchLoop(std::stop_token stop);
  void load(const Job& job);
  void synced(const Job& job);
  void added(const Job& job);
  // Every row of the index to the model (at most limit, 0: all): the first
  // ones at once, then the rest; whole: the rows the index no longer has go.
  // How many rows were read.
  std::size_t readRows(std::uint64_t generation, bool whole, std::size_t limit = 0);
  std::shared_ptr<archive::Index> index() const;

  std::shared_ptr<Target> target_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::uint64_t generation_ = 0;  // the newest asked for
  bool ended_ = false;            // run() returned
  // The loader thread's own, shared with the search thread under mu_.
  std::shared_ptr<archive::Index> index_;
  std::filesystem::path root_, cacheFolder_;
  std::stop_source syncStop_;
  std::unique_ptr<archive::Reader> reader_;
  std::unique_ptr<archive::ReadState> readState_;
  bool readStateTried_ = false;
  // While the index is first built, its newest rows are shown every so
  // often, so that a first start shows rows before the build ends.
  static constexpr auto kPollEvery = std::chrono::milliseconds(400);
  std::optional<std::uint64_t> polling_;  // the generation built
  std::chrono::steady_clock::time_point pollAt_;
  // The search thread's slot: the latest words asked.
  std::mutex searchMu_;
  std::condition_variable searchCv_;
  std::optional<Search> searching_;
  bool searchEnded_ = false;
  std::jthread searcher_;
  std::jthread thread_;
};

}  // namespace kelvarin::app

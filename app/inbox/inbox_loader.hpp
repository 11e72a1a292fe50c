// The inbox model's background reader: one thread per model that draws the
// table from the inbox's cache, walks the store to check and correct it,
// summarises invoices, and hands its results to the model on the GUI thread
// in batches. Private to inbox_model.cpp, which alone includes it.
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
#include <string_view>
#include <thread>
#include <vector>

#include "agent/inbox.hpp"
#include "agent/inbox_cache.hpp"
#include "app/inbox/inbox_model.hpp"

namespace kelvarin::app {

class InboxLoader {
 public:
  explicit InboxLoader(InboxModel* model);
  ~InboxLoader();  // the thread joins, once the cache is written

  // The program ends: the work under way is stopped and the rest dropped
  // (the cache written, as at any end). endedBy also waits, until the
  // deadline at most: true when the thread is done by then; past it (a walk
  // stuck on a mount that does not answer) it is not waited for, and the
  // program ends without tearing down under it.
  void stop();
  bool endedBy(std::chrono::steady_clock::time_point deadline);

  // Reads the store under root: from the cache in cacheFolder first (none
  // when it is empty), then by a walk that corrects it.
  void walk(std::uint64_t generation, std::filesystem::path root, bool markNew,
            std::filesystem::path cacheFolder);

  // A message the current run has stored; under is its folder under the root.
  void summarize(std::uint64_t generation, agent::InboxMessage m, std::string key,
                 std::string under);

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
    std::uint64_t drains = 0;  // drain() calls done
    std::condition_variable drained;
  };
  struct Job {
    std::uint64_t generation = 0;
    bool walk = false;
    std::filesystem::path root;
    bool markNew = false;
    std::filesystem::path cacheFolder;
    agent::InboxMessage message;
    std::string key;
    std::string under;
  };
  using Clock = std::chrono::steady_clock;
  // A cache changed by messages stored since is written this long after the
  // first change, so that a pass storing many writes it once.
  static constexpr auto kSaveDelay = std::chrono::seconds(10);
  // While summaries are made after a walk, the cache is written this often.
  static constexpr auto kSaveEvery = std::chrono::seconds(30);

  void push(Job j);
  // Queues fn for the model; the first result of a batch asks the GUI thread
  // for one drain(). The results travel under the mutex, not inside the
  // queued call, so the hand-over is one the mutex orders.
  void post(std::function<void(InboxModel&)> fn);
  // Waits (a bounded time) until the GUI thread has taken what was posted.
  void awaitDrain(std::stop_token stop);

  void run(std::stop_token stop);
  void saveCache();
  // Between walks the cache lives in its file, not in memory: a program
  // left in the tray for days holds the table's rows only, and reads the
  // cache again (one read) for the next walk or stored message.
  void releaseCache();
  // Loads the cache of the store at root kept in folder; when what stood
  // at its path was ignored, the window's log says so.
  bool loadCache(const std::filesystem::path& folder, const std::filesystem::path& root);
  // A message just stored: its file as it is now, its summary (from the
  // cache when it holds this very file), and its place in the cache.
  void stored(Job& job);
  void send(std::uint64_t generation, std::vector<InboxModel::Update>& updates);
  void sendRemoved(std::uint64_t generation, std::vector<std::string> keys);
  void walk(const Job& job, std::stop_token stop);
  // The cache's rows: the first ones on their own, then the rest.
  void showCached(std::uint64_t generation);

  std::shared_ptr<Target> target_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::stop_source* current_ = nullptr;
  std::uint64_t currentGeneration_ = 0;
  bool ended_ = false;  // run() returned
  // The loader thread's own.
  std::optional<agent::InboxCache> cache_;
  std::filesystem::path cacheFolder_;
  std::optional<Clock::time_point> saveAt_;
  std::jthread thread_;
};

}  // namespace kelvarin::app

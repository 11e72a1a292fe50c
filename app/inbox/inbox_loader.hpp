// The inbox model's background reader: one thread per model that draws the
// table from the inbox's cache, walks the store to check and correct it,
// summarises invoices, and hands its results to the model on the GUI thread
// in batches. Private to inbox_model.cpp, which alone includes it.
#pragma once

#include <QMetaObject>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "agent/inbox.hpp"
#include "agent/inbox_cache.hpp"
#include "app/inbox/inbox_model.hpp"
#include "store/reader.hpp"

namespace kelvarin::app {

namespace fs = std::filesystem;
using agent::SummaryState;

class InboxLoader {
 public:
  explicit InboxLoader(InboxModel* model) : target_(std::make_shared<Target>()) {
    target_->model = model;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  ~InboxLoader() {
    {
      std::lock_guard lock(target_->mu);
      target_->model = nullptr;  // nothing more reaches the model
    }
    target_->drained.notify_all();
    {
      std::lock_guard lock(mu_);
      jobs_.clear();
      if (current_) current_->request_stop();
    }
    thread_.request_stop();
    cv_.notify_all();
  }  // the jthread joins here, once the cache is written

  // The program ends: the work under way is stopped and the rest dropped
  // (the cache written, as at any end). True when the thread is done by the
  // deadline; past it (a walk stuck on a mount that does not answer) it is
  // not waited for, and the program ends without tearing down under it.
  void stop() {
    {
      std::lock_guard lock(mu_);
      jobs_.clear();
      if (current_) current_->request_stop();
    }
    thread_.request_stop();
    cv_.notify_all();
    target_->drained.notify_all();  // a wait for the GUI thread ends too
  }
  bool endedBy(std::chrono::steady_clock::time_point deadline) {
    stop();
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return ended_; });
  }

  // Reads the store under root: from the cache in cacheFolder first (none
  // when it is empty), then by a walk that corrects it.
  void walk(std::uint64_t generation, fs::path root, bool markNew, fs::path cacheFolder) {
    Job j;
    j.generation = generation;
    j.walk = true;
    j.root = std::move(root);
    j.markNew = markNew;
    j.cacheFolder = std::move(cacheFolder);
    push(std::move(j));
  }

  // A message the current run has stored; under is its folder under the root.
  void summarize(std::uint64_t generation, agent::InboxMessage m, std::string key,
                 std::string under) {
    Job j;
    j.generation = generation;
    j.message = std::move(m);
    j.key = std::move(key);
    j.under = std::move(under);
    push(std::move(j));
  }

  // Drops the work of earlier generations, the walk under way included.
  void forget(std::uint64_t generation) {
    std::lock_guard lock(mu_);
    std::erase_if(jobs_, [&](const Job& j) { return j.generation < generation; });
    if (current_ && currentGeneration_ < generation) current_->request_stop();
  }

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
    fs::path root;
    bool markNew = false;
    fs::path cacheFolder;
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

  void push(Job j) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(j));
    }
    cv_.notify_one();
  }

  // Queues fn for the model; the first result of a batch asks the GUI thread
  // for one drain(). The results travel under the mutex, not inside the
  // queued call, so the hand-over is one the mutex orders.
  void post(std::function<void(InboxModel&)> fn) {
    std::lock_guard lock(target_->mu);
    InboxModel* m = target_->model;
    if (m == nullptr) return;
    target_->pending.push_back(std::move(fn));
    if (target_->pending.size() == 1) {
      QMetaObject::invokeMethod(m, "drainLoader", Qt::QueuedConnection);
    }
  }

  // Waits (a bounded time) until the GUI thread has taken what was posted.
  void awaitDrain(std::stop_token stop) {
    std::unique_lock lock(target_->mu);
    if (target_->pending.empty()) return;
    const std::uint64_t seen = target_->drains;
    target_->drained.wait_for(lock, std::chrono::seconds(3), [&] {
      return target_->drains != seen || target_->model == nullptr || stop.stop_requested();
    });
  }

 public:
  // GUI thread: runs every result that waits, in order.
  void drain(InboxModel& m) {
    std::vector<std::function<void(InboxModel&)>> ready;
    {
      std::lock_guard lock(target_->mu);
      ready.swap(target_->pending);
    }
    for (auto& fn : ready) fn(m);
    {
      std::lock_guard lock(target_->mu);
      ++target_->drains;
    }
    target_->drained.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      Job job;
      std::stop_source jobStop;
      {
        std::unique_lock lock(mu_);
        const auto ready = [&] { return stop.stop_requested() || !jobs_.empty(); };
        if (saveAt_) {
          if (!cv_.wait_until(lock, *saveAt_, ready)) {
            lock.unlock();
            releaseCache();
            continue;
          }
        } else {
          cv_.wait(lock, ready);
        }
        if (stop.stop_requested()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        current_ = &jobStop;
        currentGeneration_ = job.generation;
      }
      std::stop_callback relay(stop, [&] { jobStop.request_stop(); });
      if (job.walk) {
        walk(job, jobStop.get_token());
      } else {
        stored(job);
      }
      std::lock_guard lock(mu_);
      current_ = nullptr;
    }
    saveCache();  // what changed since the last write, before the program ends
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  void saveCache() {
    saveAt_.reset();
    if (cache_ && cache_->dirty()) (void)cache_->Save();  // a lost cache is only rebuilt
  }

  // Between walks the cache lives in its file, not in memory: a program
  // left in the tray for days holds the table's rows only, and reads the
  // cache again (one read) for the next walk or stored message.
  void releaseCache() {
    saveCache();
    cache_.reset();
  }

  // Gives m the summary the cache holds for the same file under the current
  // rules, when it holds one; true then.
  static bool cachedSummary(const std::optional<agent::InboxMessage>& cached,
                            agent::InboxMessage& m) {
    if (!cached || cached->stored.kind != m.stored.kind ||
        cached->summaryState == SummaryState::Pending ||
        cached->summaryVersion != invoice::kSummaryVersion ||
        cached->stored.stamp.fileChanged != m.stored.stamp.fileChanged ||
        cached->stored.stamp.fileSize != m.stored.stamp.fileSize) {
      return false;
    }
    m.summaryState = cached->summaryState;
    m.summary = cached->summary;
    m.summaryVersion = cached->summaryVersion;
    return true;
  }

  // A message just stored: its file as it is now, its summary (from the
  // cache when it holds this very file), and its place in the cache.
  void stored(Job& job) {
    agent::InboxMessage m = agent::ForInbox(store::Describe(
        job.message.stored.folder, job.message.stored.kind, job.message.stored.message));
    const fs::path root = rootOf(job.message.stored.folder, job.under);
    if (!(cache_ && cache_->isOf(root)) && !cacheFolder_.empty()) {
      releaseCache();
      cache_.emplace(cacheFolder_, root);
      // None yet (or not usable): the walk will make it.
      if (!cache_->Load()) cache_.reset();
    }
    const bool cached = cache_ && cache_->isOf(root);
    if (!(cached && cachedSummary(cache_->get(job.under), m))) agent::Summarize(m);
    if (cached) {
      cache_->put(job.under, m);
      if (cache_->dirty() && !saveAt_) saveAt_ = Clock::now() + kSaveDelay;
    }
    std::vector<InboxModel::Update> one{{std::move(job.key), m.summaryState, std::move(m.summary)}};
    send(job.generation, one);
  }

  // The root the folder lies in, given its part under the root.
  static fs::path rootOf(const fs::path& folder, std::string_view under) {
    fs::path root = folder.lexically_normal();
    if (!root.has_filename()) root = root.parent_path();
    const fs::path part(under);
    for (auto it = part.begin(); it != part.end(); ++it) root = root.parent_path();
    return root;
  }

  void send(std::uint64_t generation, std::vector<InboxModel::Update>& updates) {
    if (updates.empty()) return;
    auto batch = std::make_shared<std::vector<InboxModel::Update>>(std::move(updates));
    updates.clear();
    post([generation, batch](InboxModel& m) { m.takeSummaries(generation, std::move(*batch)); });
  }

  void sendRemoved(std::uint64_t generation, std::vector<std::string> keys) {
    if (keys.empty()) return;
    auto batch = std::make_shared<std::vector<std::string>>(std::move(keys));
    post([generation, batch](InboxModel& m) { m.takeRemoved(generation, std::move(*batch)); });
  }

  void walk(const Job& job, std::stop_token stop) {
    const std::uint64_t generation = job.generation;
    // The cache of this store: the table is drawn from it on the first walk;
    // a refresh only checks it.
    bool shown = job.markNew;  // a refresh: the table has the rows already
    {
      if (!cache_ || !cache_->isOf(job.root) || cacheFolder_ != job.cacheFolder) {
        releaseCache();
        cacheFolder_ = job.cacheFolder;
        if (!job.cacheFolder.empty()) {
          cache_.emplace(job.cacheFolder, job.root);
          if (cache_->Load() && !job.markNew) {
            showCached(generation);
            shown = true;
            // The table first, then the walk: the GUI thread's work on the
            // rows would otherwise share the cores with it.
            awaitDrain(stop);
          }
        }
      }
    }

    struct Pending {
      agent::InboxMessage message;
      std::string key;
      std::string under;
    };
    std::vector<Pending> pending;
    std::vector<InboxRow> rows;
    std::vector<std::string> removed;
    // The first rows go out at once; then a batch every tenth of a second,
    // so the table fills in as the disk allows without a relayout per row.
    // Each batch costs the GUI thread a pass over the rows it has, so the
    // pause grows with them (to half a second at 100,000): on a slow disk
    // the GUI thread's share of the cores stays small.
    std::size_t batchLimit = 64;
    std::size_t sent = 0;
    auto pause = std::chrono::milliseconds(100);
    auto last = Clock::now();
    auto flush = [&] {
      sendRemoved(generation, std::move(removed));
      removed.clear();
      if (rows.empty()) return;
      sent += rows.size();
      pause = std::chrono::milliseconds(std::min<std::size_t>(500, 100 + sent / 250));
      auto batch = std::make_shared<std::vector<InboxRow>>(std::move(rows));
      rows.clear();
      const bool markNew = job.markNew;
      post([generation, batch, markNew](InboxModel& m) {
        m.takeRows(generation, std::move(*batch), markNew);
      });
      last = Clock::now();
      batchLimit = 50000;
    };
    store::WalkOptions options;
    const agent::InboxCache* cache = cache_ ? &*cache_ : nullptr;
    if (cache) {
      cache_->index();  // before the walk's threads look things up
      cache_->unseeAll();
      options.known = [cache](std::string_view under, const store::Stamp& stamp) {
        const auto held = cache->stampOf(under);
        return held && *held == stamp;
      };
      options.removeOldSummaries = !cache->oldSummariesRemoved();
    }
    auto r = store::Walk(
        job.root,
        [&](store::StoredMessage&& found) {
          std::string under = found.under;
          if (cache) cache_->seen(under);
          agent::InboxMessage m;
          bool stale = false;  // the row's summary is to be made (again)
          if (found.known) {
            // The folder is as the cache holds it: only its marker is read
            // each time, and its summary may be of older rules.
            const auto brief = cache->brief(under);
            const bool marker = brief->forwarded != found.forwarded;
            stale = found.kind == "zip" && (brief->summaryState == SummaryState::Pending ||
                                            brief->summaryVersion != invoice::kSummaryVersion);
            if (shown && !marker && !stale) return;
            m = *cache->get(under);
            m.stored.forwarded = found.forwarded;
            if (marker) cache_->stage(under, m);
            // A row shown with an older summary keeps it until the new one.
            if (!shown || marker) rows.push_back(InboxRow::from(m, under));
          } else {
            m = agent::ForInbox(std::move(found));
            std::optional<agent::InboxMessage> held;
            if (cache) held = cache->get(under);
            if (m.summaryState == SummaryState::Pending) cachedSummary(held, m);
            stale = m.summaryState == SummaryState::Pending;
            if (cache) cache_->stage(under, m);
            InboxRow row = InboxRow::from(m, under);
            // Read again under another key: the new row replaces the old.
            if (held) {
              std::string was = InboxRow::from(*held, under).key();
              if (was != row.key()) removed.push_back(std::move(was));
            }
            rows.push_back(std::move(row));
          }
          if (stale) {
            m.summaryState = SummaryState::Pending;
            std::string key = InboxRow::from(m, under).key();
            pending.push_back({std::move(m), std::move(key), std::move(under)});
          }
          if (rows.size() >= batchLimit || Clock::now() - last > pause) flush();
        },
        stop, options);
    flush();
    if (cache_) {
      cache_->commit();
      if (r.ok() && !stop.stop_requested()) {
        // Folders the cache held that the walk no longer found.
        for (const std::string& under : cache_->unseen()) {
          if (auto gone = cache_->get(under)) removed.push_back(InboxRow::from(*gone, under).key());
          cache_->erase(under);
        }
        sendRemoved(generation, std::move(removed));
        if (options.removeOldSummaries) cache_->setOldSummariesRemoved();
      }
    }
    std::string error = r.ok() ? std::string() : r.error().text();
    post([generation, error](InboxModel& m) {
      m.walkEnded(generation);
      if (!error.empty()) emit m.loadFailed(QString::fromStdString(error));
    });
    saveCache();
    std::vector<InboxModel::Update> updates;
    last = Clock::now();
    auto lastSave = Clock::now();
    for (Pending& p : pending) {
      if (stop.stop_requested()) break;
      agent::Summarize(p.message);
      if (cache_) cache_->put(p.under, p.message);
      updates.push_back({std::move(p.key), p.message.summaryState, std::move(p.message.summary)});
      if (updates.size() >= 512 || Clock::now() - last > std::chrono::milliseconds(200)) {
        send(generation, updates);
        last = Clock::now();
      }
      if (Clock::now() - lastSave > kSaveEvery) {
        saveCache();
        lastSave = Clock::now();
      }
    }
    send(generation, updates);
    releaseCache();
  }

  // The cache's rows, all at once.
  // The first rows go out on their own, so that the table shows something
  // while the rest are made; then the others in one batch, one relayout.
  void showCached(std::uint64_t generation) {
    constexpr std::size_t kFirstRows = 64;
    auto batch = std::make_shared<std::vector<InboxRow>>();
    auto send = [&] {
      post(
          [generation, batch](InboxModel& m) { m.takeRows(generation, std::move(*batch), false); });
      batch = std::make_shared<std::vector<InboxRow>>();
    };
    bool firstSent = false;
    cache_->forEach([&](std::string_view under, agent::InboxMessage&& m) {
      batch->push_back(InboxRow::from(m, under));
      if (!firstSent && batch->size() == kFirstRows) {
        send();
        firstSent = true;
      }
    });
    if (!batch->empty()) send();
  }

  std::shared_ptr<Target> target_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::stop_source* current_ = nullptr;
  std::uint64_t currentGeneration_ = 0;
  bool ended_ = false;  // run() returned
  // The loader thread's own.
  std::optional<agent::InboxCache> cache_;
  fs::path cacheFolder_;
  std::optional<Clock::time_point> saveAt_;
  std::jthread thread_;
};

}  // namespace kelvarin::app

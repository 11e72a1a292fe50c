// The inbox model's background reader: one thread per model that walks the
// store and summarises invoices, and hands its results to the model on the
// GUI thread in batches. Private to inbox_model.cpp, which alone includes it.
#pragma once

#include <QMetaObject>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "agent/inbox.hpp"
#include "app/inbox_model.hpp"
#include "store/reader.hpp"

namespace kelvarin::app {

namespace fs = std::filesystem;
using agent::SummaryState;

// One thread per model that walks the store and summarises invoices, and
// hands its results to the model on the GUI thread in batches.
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
    {
      std::lock_guard lock(mu_);
      jobs_.clear();
      if (current_) current_->request_stop();
    }
    thread_.request_stop();
    cv_.notify_all();
  }  // the jthread joins here

  void walk(std::uint64_t generation, fs::path root, bool markNew) {
    Job j;
    j.generation = generation;
    j.walk = true;
    j.root = std::move(root);
    j.markNew = markNew;
    push(std::move(j));
  }

  void summarize(std::uint64_t generation, agent::InboxMessage m, std::string key) {
    Job j;
    j.generation = generation;
    j.message = std::move(m);
    j.key = std::move(key);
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
  };
  struct Job {
    std::uint64_t generation = 0;
    bool walk = false;
    fs::path root;
    bool markNew = false;
    agent::InboxMessage message;
    std::string key;
  };
  using Clock = std::chrono::steady_clock;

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

 public:
  // GUI thread: runs every result that waits, in order.
  void drain(InboxModel& m) {
    std::vector<std::function<void(InboxModel&)>> ready;
    {
      std::lock_guard lock(target_->mu);
      ready.swap(target_->pending);
    }
    for (auto& fn : ready) fn(m);
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      Job job;
      std::stop_source jobStop;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop.stop_requested() || !jobs_.empty(); });
        if (stop.stop_requested()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        current_ = &jobStop;
        currentGeneration_ = job.generation;
      }
      std::stop_callback relay(stop, [&] { jobStop.request_stop(); });
      if (job.walk) {
        walk(job, jobStop.get_token());
      } else {
        // A message just stored: its file as it is now, and its cache
        // when an earlier run left one.
        agent::InboxMessage m = agent::ForInbox(store::Describe(
            job.message.stored.folder, job.message.stored.kind, job.message.stored.message));
        std::vector<InboxModel::Update> one;
        summarizeInto(m, job.key, one);
        send(job.generation, one);
      }
      std::lock_guard lock(mu_);
      current_ = nullptr;
    }
  }

  static void summarizeInto(agent::InboxMessage& m, std::string key,
                            std::vector<InboxModel::Update>& out) {
    agent::Summarize(m);
    out.push_back({std::move(key), m.summaryState, std::move(m.summary)});
  }

  void send(std::uint64_t generation, std::vector<InboxModel::Update>& updates) {
    if (updates.empty()) return;
    auto batch = std::make_shared<std::vector<InboxModel::Update>>(std::move(updates));
    updates.clear();
    post([generation, batch](InboxModel& m) { m.takeSummaries(generation, std::move(*batch)); });
  }

  void walk(const Job& job, std::stop_token stop) {
    const std::uint64_t generation = job.generation;
    struct Pending {
      agent::InboxMessage message;
      std::string key;
    };
    std::vector<Pending> pending;
    std::vector<InboxRow> rows;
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
    // The walk joins each folder name to the root as given, so the part
    // after the root and its separator is the folder under it.
    const std::string& rootText = job.root.native();
    const std::size_t cut = rootText.size() + (rootText.empty() || rootText.back() == '/' ? 0 : 1);
    auto r = store::Walk(
        job.root,
        [&](store::StoredMessage&& stored) {
          agent::InboxMessage m = agent::ForInbox(std::move(stored));
          const std::string& full = m.stored.folder.native();
          std::string_view folder(full);
          if (folder.size() > cut && folder.compare(0, rootText.size(), rootText) == 0) {
            folder.remove_prefix(cut);
          }
          InboxRow row = InboxRow::from(m, folder);
          if (m.summaryState == SummaryState::Pending) pending.push_back({std::move(m), row.key()});
          rows.push_back(std::move(row));
          if (rows.size() >= batchLimit || Clock::now() - last > pause) {
            flush();
          }
        },
        stop);
    flush();
    std::string error = r.ok() ? std::string() : r.error().text();
    post([generation, error](InboxModel& m) {
      m.walkEnded(generation);
      if (!error.empty()) emit m.loadFailed(QString::fromStdString(error));
    });
    std::vector<InboxModel::Update> updates;
    last = Clock::now();
    for (Pending& p : pending) {
      if (stop.stop_requested()) return;
      summarizeInto(p.message, std::move(p.key), updates);
      if (updates.size() >= 512 || Clock::now() - last > std::chrono::milliseconds(200)) {
        send(generation, updates);
        last = Clock::now();
      }
    }
    send(generation, updates);
  }

  std::shared_ptr<Target> target_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::stop_source* current_ = nullptr;
  std::uint64_t currentGeneration_ = 0;
  std::jthread thread_;
};

}  // namespace kelvarin::app

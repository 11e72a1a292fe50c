#include "store/writer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvarin::store {

class Writer::Job {
 public:
  Job(std::shared_ptr<const std::string> data, std::string kind, anaf::Message m)
      : data(std::move(data)), kind(std::move(kind)), message(std::move(m)) {}

  std::shared_ptr<const std::string> data;
  std::string kind;
  anaf::Message message;

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // guarded by mu
  util::Result<std::filesystem::path> result = std::filesystem::path();
};

struct Writer::State {
  State(Store s, unsigned n) : store(std::move(s)), threads(n == 0 ? 1 : n) {}

  Store store;
  unsigned threads;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Ticket> queue;  // guarded by mu
  bool closing = false;      // guarded by mu
  std::vector<std::thread> workers;

  void work() {
    for (;;) {
      Ticket job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closing || !queue.empty(); });
        if (queue.empty()) return;  // closing, and nothing left to save
        job = std::move(queue.front());
        queue.pop_front();
      }
      save(*job);
    }
  }

  void save(Job& job) {
    auto r = store.Save(*job.data, job.kind, job.message);
    {
      std::lock_guard lock(job.mu);
      job.result = std::move(r);
      job.finished = true;
    }
    job.cv.notify_all();
  }
};

Writer::Writer(Store store, unsigned threads)
    : state_(std::make_unique<State>(std::move(store), threads)) {}

Writer::~Writer() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
  }
  state_->cv.notify_all();
  for (auto& t : state_->workers) t.join();
}

Writer::Ticket Writer::submit(std::shared_ptr<const std::string> data, std::string kind,
                              anaf::Message m) {
  auto job = std::make_shared<Job>(std::move(data), std::move(kind), std::move(m));
  if (state_->workers.size() < state_->threads) {
    // One more thread per save queued, up to the count: a pass that saves
    // one message starts one.
    try {
      state_->workers.emplace_back([s = state_.get()] { s->work(); });
    } catch (const std::system_error&) {
      // No thread to be had (a process at its limit): the threads there
      // are do the work, or, with none, the save is done here and now.
      if (state_->workers.empty()) {
        state_->save(*job);
        return job;
      }
    }
  }
  {
    std::lock_guard lock(state_->mu);
    state_->queue.push_back(job);
  }
  state_->cv.notify_one();
  return job;
}

bool Writer::done(const Ticket& t) {
  std::lock_guard lock(t->mu);
  return t->finished;
}

const util::Result<std::filesystem::path>& Writer::wait(const Ticket& t) {
  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->finished; });
  return t->result;
}

}  // namespace kelvarin::store

/*
 * Feeds the inbox model from the archive index without blocking the GUI thread. One thread works
 * through a queue of jobs in order, and a second one answers searches, keeping only the latest
 * request. Answers from the index come back as further jobs, so the read state and the loader's
 * reader are used by the first thread alone. Whatever is meant for the model is a function put in
 * a shared list by post() and run later by drain(). Generations mark which folder loading a job or
 * a result belongs to, so that old ones can be dropped.
 */
#include "app/inbox/inbox_loader.hpp"

#include <fmt/format.h>

#include <QMetaObject>
#include <QString>
#include <algorithm>
#include <unordered_set>

#include "app/texts.hpp"

namespace kelvarin::app {

namespace fs = std::filesystem;

namespace {

// The table's first rows go out on their own, so that it shows something
// while the rest are read.
constexpr std::size_t kFirstRows = 200;

}  // namespace

// The model is set before either thread starts, since both may post to it at once.
InboxLoader::InboxLoader(InboxModel* model) : target_(std::make_shared<Target>()) {
  target_->model = model;
  searcher_ = std::jthread([this](std::stop_token stop) { searchLoop(stop); });
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

InboxLoader::~InboxLoader() {
  {
    std::lock_guard lock(target_->mu);
    target_->model = nullptr;  // nothing more reaches the model
  }
  stop();
  // The loader's thread first: it owns the index the searcher reads.
  thread_ = {};
  searcher_ = {};
}

void InboxLoader::stop() {
  {
    std::lock_guard lock(mu_);
    // What the user marked read is kept, even at the program's end.
    std::erase_if(jobs_, [](const Job& j) { return j.kind != Job::Mark; });
    // Done under mu_ because load() replaces syncStop_ under the same lock.
    syncStop_.request_stop();
  }
  thread_.request_stop();
  searcher_.request_stop();
  cv_.notify_all();
  searchCv_.notify_all();
}

// Tells whether the loader's thread has finished by the deadline; the searcher is not counted.
// After false the thread is still running, and the destructor would wait for it.
bool InboxLoader::endedBy(std::chrono::steady_clock::time_point deadline) {
  stop();
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return ended_; });
}

void InboxLoader::walk(std::uint64_t generation, fs::path root, bool refresh, fs::path cacheFolder,
                       fs::path dataFolder) {
  Job j;
  j.kind = Job::Walk;
  j.generation = generation;
  j.root = std::move(root);
  j.refresh = refresh;
  j.cacheFolder = std::move(cacheFolder);
  j.dataFolder = std::move(dataFolder);
  push(std::move(j));
}

void InboxLoader::stored(std::uint64_t generation, store::StoredMessage m) {
  Job j;
  j.kind = Job::Stored;
  j.generation = generation;
  j.message = std::move(m);
  push(std::move(j));
}

// Overwrites a request the searcher has not taken yet, so quick typing costs one search and not
// one per key. The serial goes back with the result, to tell which text it answers.
void InboxLoader::search(std::uint64_t generation, std::uint64_t serial, std::string text) {
  {
    std::lock_guard lock(searchMu_);
    searching_ = Search{generation, serial, std::move(text)};
  }
  searchCv_.notify_one();
}

// Carries no generation: marks are exempt from the generation checks in forget() and run().
void InboxLoader::markRead(std::vector<std::string> ids, bool read) {
  Job j;
  j.kind = Job::Mark;
  j.ids = std::move(ids);
  j.read = read;
  push(std::move(j));
}

void InboxLoader::forget(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  // Never goes down: with 7 already set, forget(5) leaves 7. Jobs of the given generation itself
  // stay, so forget(8) drops 7 and keeps 8.
  generation_ = std::max(generation_, generation);
  // The read state's marks are the user's: they are never dropped.
  std::erase_if(jobs_, [&](const Job& j) { return j.kind != Job::Mark && j.generation < generation; });
  syncStop_.request_stop();
}

void InboxLoader::push(Job j) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(j));
  }
  cv_.notify_one();
}

// Callable from any thread. The lock is held through invokeMethod() because the destructor clears
// the model under it, so m cannot be detached halfway.
void InboxLoader::post(std::function<void(InboxModel&)> fn) {
  std::lock_guard lock(target_->mu);
  InboxModel* m = target_->model;
  if (m == nullptr) return;
  target_->pending.push_back(std::move(fn));
  // One queued call is enough for the whole list, as drain() takes everything; only the function
  // that finds the list empty asks for it.
  if (target_->pending.size() == 1) {
    QMetaObject::invokeMethod(m, "drainLoader", Qt::QueuedConnection);
  }
}

void InboxLoader::notice(const std::string& line) {
  const QString text = QString::fromStdString(line);
  post([text](InboxModel& m) { emit m.notice(text); });
}

void InboxLoader::drain(InboxModel& m) {
  std::vector<std::function<void(InboxModel&)>> ready;
  {
    std::lock_guard lock(target_->mu);
    // Swapped out so that the functions run with the lock free: the threads can go on posting, and
    // the emptied list makes the next post() ask for a new drain.
    ready.swap(target_->pending);
  }
  for (auto& fn : ready) fn(m);
}

// Hands out a shared pointer, so the searcher's index stays alive while load() puts another in its
// place.
std::shared_ptr<archive::Index> InboxLoader::index() const {
  std::lock_guard lock(mu_);
  return index_;
}

void InboxLoader::run(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      const auto ready = [&] { return stop.stop_requested() || !jobs_.empty(); };
      if (polling_) {
        // False means the time came with no job and no stop: a moment to show what the sync has
        // stored so far.
        if (!cv_.wait_until(lock, pollAt_, ready)) {
          const std::uint64_t generation = *polling_;
          const bool current = generation >= generation_;
          // Reading rows takes time, and holding mu_ through it would block every push().
          lock.unlock();
          if (current) readRows(generation, false, kFirstRows);
          pollAt_ = std::chrono::steady_clock::now() + kPollEvery;
          continue;
        }
      } else {
        cv_.wait(lock, ready);
      }
      if (stop.stop_requested()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // A sync or an add can answer after forget() has cleared the queue, so the generation is
      // checked again here.
      if (job.kind != Job::Mark && job.generation < generation_) continue;
    }
    switch (job.kind) {
      case Job::Walk:
        load(job);
        break;
      case Job::Synced:
        synced(job);
        break;
      case Job::Stored:
        if (auto idx = index()) {
          const std::uint64_t generation = job.generation;
          // As the walk would give it: its stamp, its marker.
          store::StoredMessage m = store::Describe(job.message.folder, job.message.kind,
                                                   job.message.message);
          // The answer is queued as an Added job instead of being read in the callback, which
          // keeps reader_ on this thread.
          idx->add(std::move(m), [this, generation](util::Result<archive::AddReport> r) {
            if (!r) return;  // the next walk brings it
            Job j;
            j.kind = Job::Added;
            j.generation = generation;
            j.key = r->key;
            push(std::move(j));
          });
        }
        break;
      case Job::Added:
        added(job);
        break;
      case Job::Mark:
        if (readState_) {
          if (auto r = readState_->mark(job.ids, job.read); !r) {
            notice(fmt::format(texts::kLogArchive, r.error().text()));
          }
        }
        break;
    }
  }
  // The marks still queued, then the index finishes what it was given (a
  // sync under way stops early) before the program ends.
  std::deque<Job> marks;
  {
    std::lock_guard lock(mu_);
    // Asked again because a load() under way during stop() may have put in a fresh source since.
    syncStop_.request_stop();
    marks.swap(jobs_);
  }
  for (const Job& j : marks) {
    if (j.kind == Job::Mark && readState_) (void)readState_->mark(j.ids, j.read);
  }
  reader_.reset();
  std::shared_ptr<archive::Index> last;
  {
    std::lock_guard lock(mu_);
    // Moved out and let go with mu_ free: an answer the index still gives goes through push(),
    // which takes mu_.
    last = std::move(index_);
  }
  last.reset();
  readState_.reset();
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

// Sends the read marks before any row, opens the index if the folders changed, shows what it
// already holds and then starts the sync. The sync's end arrives later as a Synced job.
void InboxLoader::load(const Job& job) {
  const std::uint64_t generation = job.generation;
  if (!readStateTried_) {
    // The user's own data: kept beside the program's other data, set aside
    // (never deleted) when it is not a file of its own.
    readStateTried_ = true;
    auto rs = archive::ReadState::Open(
        job.dataFolder, [this](std::string_view line) { notice(fmt::format(texts::kLogArchive, line)); }, true);
    if (rs) {
      readState_ = std::move(*rs);
    } else {
      notice(fmt::format(texts::kLogArchive, rs.error().text()));
    }
  }
  if (readState_) {
    // A std::function must be copyable, and its call sees the captures as const; through the
    // shared pointer the set can still be moved out.
    auto ids = std::make_shared<std::unordered_set<std::string>>(readState_->readIds());
    post([ids](InboxModel& m) { m.setReadIds(std::move(*ids)); });
  }

  std::shared_ptr<archive::Index> idx = index();
  if (!idx || root_ != job.root || cacheFolder_ != job.cacheFolder) {
    reader_.reset();
    {
      std::lock_guard lock(mu_);
      // Emptied before the new index is opened, so a search meanwhile, or after a failed opening,
      // finds none. The local idx still holds the old one, which therefore is not destroyed under
      // mu_.
      index_.reset();
    }
    archive::IndexOptions o;
    o.root = job.root;
    o.cacheFolder = job.cacheFolder;
    o.notice = [this](std::string_view line) { notice(fmt::format(texts::kLogArchive, line)); };
    // A cache folder that cannot be written still gives a table this run.
    o.memoryFallback = true;
    auto opened = archive::Index::Open(std::move(o));
    if (!opened) {
      const QString text = QString::fromStdString(opened.error().text());
      post([generation, text](InboxModel& m) {
        emit m.loadFailed(text);
        // No sync will start, so no Synced job will come to end the walk for the model.
        m.walkEnded(generation);
      });
      return;
    }
    idx = std::shared_ptr<archive::Index>(std::move(*opened));
    {
      std::lock_guard lock(mu_);
      index_ = idx;
    }
    cacheFolder_ = job.cacheFolder;
    root_ = job.root;
    auto reader = archive::Reader::Open(*idx);
    // Without a reader the sync still runs, but readRows() returns 0 and added() does nothing.
    if (reader) reader_ = std::move(*reader);
  }
  // The table first, from what the index holds; then the walk. An empty
  // index (a first start) shows its newest rows as the walk fills it.
  polling_.reset();
  // A refresh skips this reading; its rows come from synced(), if the sync changed something.
  if (!job.refresh && readRows(generation, false) == 0) {
    polling_ = generation;
    pollAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  }
  // A new source for each sync, because a stop request cannot be taken back: the one stopped by
  // forget() would end this sync too.
  std::stop_source syncStop;
  {
    std::lock_guard lock(mu_);
    syncStop_ = syncStop;
  }
  idx->sync(
      [this, generation](util::Result<archive::SyncReport> r) {
        Job j;
        j.kind = Job::Synced;
        j.generation = generation;
        j.synced = std::move(r);
        push(std::move(j));
      },
      syncStop.get_token());
  post([](InboxModel& m) { m.setSearchable(true); });
}

void InboxLoader::synced(const Job& job) {
  const std::uint64_t generation = job.generation;
  polling_.reset();
  if (!job.synced) {
    const QString text = QString::fromStdString(job.synced.error().text());
    post([generation, text](InboxModel& m) {
      m.walkEnded(generation);  // the count says it is whole, then the error says why not
      emit m.loadFailed(text);
    });
    return;
  }
  const archive::SyncReport& r = *job.synced;
  // With nothing changed, the rows already sent stand. Two removed messages alone make the sum 2,
  // and the whole reading lets the model learn which keys remain. The rows are posted before
  // walkEnded(), and drain() keeps that order.
  if (r.added + r.changed + r.removed > 0 || r.rebuilt) readRows(generation, true);
  post([generation](InboxModel& m) { m.walkEnded(generation); });
}

void InboxLoader::added(const Job& job) {
  if (!reader_) return;
  auto row = reader_->row(job.key);
  // Either the reading failed or the key has no row any more.
  if (!row || !*row) return;
  auto batch = std::make_shared<std::vector<InboxRow>>();
  batch->push_back(InboxRow::from(**row));
  const std::uint64_t generation = job.generation;
  post([generation, batch](InboxModel& m) { m.takeRows(generation, std::move(*batch), false); });
}

// Returns how many rows were read, also when the reading failed partway; rows read until then are
// still sent. With whole set, it gathers their keys as well.
std::size_t InboxLoader::readRows(std::uint64_t generation, bool whole, std::size_t limit) {
  if (!reader_) return 0;
  std::size_t read = 0;
  auto batch = std::make_shared<std::vector<InboxRow>>();
  auto keys = whole ? std::make_shared<std::unordered_set<std::string>>() : nullptr;
  const auto send = [&] {
    post([generation, batch](InboxModel& m) { m.takeRows(generation, std::move(*batch), false); });
    // The posted function now owns the old batch and empties it on the model's thread, so filling
    // goes on in a new one.
    batch = std::make_shared<std::vector<InboxRow>>();
  };
  // The newest rows first, on their own, so that the table shows at once;
  // then the rest in the order the index stores them (the model sorts),
  // which reads a large table in about half the time.
  archive::Query first;
  first.limit = limit != 0 ? std::min(limit, kFirstRows) : kFirstRows;
  std::unordered_set<std::int64_t> sent;
  auto r = reader_->rows(first, [&](archive::Row&& row) {
    ++read;
    sent.insert(row.key);
    batch->push_back(InboxRow::from(row));
    if (keys) keys->insert(batch->back().key());
    return true;
  });
  if (!batch->empty()) send();
  // A first page that is not full was the whole table. With 150 rows the reading ends here; with
  // 1000, the second pass goes over all of them, skips the 200 already sent and sends 800.
  if (r && (limit == 0 || limit > kFirstRows) && *r == first.limit) {
    archive::Query rest;
    rest.newestFirst = false;
    r = reader_->rows(rest, [&](archive::Row&& row) {
      if (sent.count(row.key) != 0) return true;
      ++read;
      batch->push_back(InboxRow::from(row));
      if (keys) keys->insert(batch->back().key());
      return limit == 0 || read < limit;
    });
    if (!batch->empty()) send();
  }
  if (!r) {
    notice(fmt::format(texts::kLogArchive, r.error().text()));
    return read;
  }
  // Reached only when the reading succeeded: a partial set would leave out rows that still exist.
  if (keys) post([generation, keys](InboxModel& m) { m.takeOnly(generation, std::move(*keys)); });
  return read;
}

void InboxLoader::searchLoop(std::stop_token stop) {
  std::unique_ptr<archive::Reader> reader;
  // Weak, so that remembering the index does not keep it open after the loader lets it go. It also
  // tells a new index from an old one that had the same address.
  std::weak_ptr<archive::Index> readerOf;
  for (;;) {
    Search s;
    {
      std::unique_lock lock(searchMu_);
      searchCv_.wait(lock, [&] { return stop.stop_requested() || searching_.has_value(); });
      if (stop.stop_requested()) break;
      s = std::move(*searching_);
      searching_.reset();
    }
    std::shared_ptr<archive::Index> idx = index();
    if (!idx) continue;
    // The reader is kept from one search to the next and opened again only for another index. If
    // that fails, readerOf is unchanged and the next search tries again.
    if (readerOf.lock() != idx) {
      reader.reset();
      auto r = archive::Reader::Open(*idx);
      if (!r) continue;
      reader = std::move(*r);
      readerOf = idx;
    }
    archive::Query q;
    q.text = s.text;
    auto found = reader->search(q);
    if (!found) continue;  // the table keeps the box's own filtering
    auto keys = std::make_shared<std::vector<std::int64_t>>(std::move(*found));
    const std::uint64_t generation = s.generation, serial = s.serial;
    post([generation, serial, keys](InboxModel& m) {
      m.takeSearch(generation, serial, std::move(*keys));
    });
  }
  reader.reset();
  std::lock_guard lock(searchMu_);
  searchEnded_ = true;
}

}  // namespace kelvarin::app

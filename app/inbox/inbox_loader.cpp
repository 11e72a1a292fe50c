#include "app/inbox/inbox_loader.hpp"

#include <fmt/format.h>

#include <QMetaObject>
#include <QString>
#include <algorithm>

#include "app/texts.hpp"
#include "store/reader.hpp"

namespace kelvarin::app {

namespace fs = std::filesystem;
using agent::SummaryState;

namespace {

// Gives m the summary the cache holds for the same file under the current
// rules, when it holds one; true then.
bool cachedSummary(const std::optional<agent::InboxMessage>& cached, agent::InboxMessage& m) {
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

// The root the folder lies in, given its part under the root.
fs::path rootOf(const fs::path& folder, std::string_view under) {
  fs::path root = folder.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  const fs::path part(under);
  for (auto it = part.begin(); it != part.end(); ++it) root = root.parent_path();
  return root;
}

}  // namespace

InboxLoader::InboxLoader(InboxModel* model) : target_(std::make_shared<Target>()) {
  target_->model = model;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

InboxLoader::~InboxLoader() {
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

void InboxLoader::stop() {
  {
    std::lock_guard lock(mu_);
    jobs_.clear();
    if (current_) current_->request_stop();
  }
  thread_.request_stop();
  cv_.notify_all();
  target_->drained.notify_all();  // a wait for the GUI thread ends too
}

bool InboxLoader::endedBy(std::chrono::steady_clock::time_point deadline) {
  stop();
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return ended_; });
}

void InboxLoader::walk(std::uint64_t generation, fs::path root, bool markNew,
                       fs::path cacheFolder) {
  Job j;
  j.generation = generation;
  j.walk = true;
  j.root = std::move(root);
  j.markNew = markNew;
  j.cacheFolder = std::move(cacheFolder);
  push(std::move(j));
}

void InboxLoader::summarize(std::uint64_t generation, agent::InboxMessage m, std::string key,
                            std::string under) {
  Job j;
  j.generation = generation;
  j.message = std::move(m);
  j.key = std::move(key);
  j.under = std::move(under);
  push(std::move(j));
}

void InboxLoader::forget(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  std::erase_if(jobs_, [&](const Job& j) { return j.generation < generation; });
  if (current_ && currentGeneration_ < generation) current_->request_stop();
}

void InboxLoader::push(Job j) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(j));
  }
  cv_.notify_one();
}

void InboxLoader::post(std::function<void(InboxModel&)> fn) {
  std::lock_guard lock(target_->mu);
  InboxModel* m = target_->model;
  if (m == nullptr) return;
  target_->pending.push_back(std::move(fn));
  if (target_->pending.size() == 1) {
    QMetaObject::invokeMethod(m, "drainLoader", Qt::QueuedConnection);
  }
}

void InboxLoader::awaitDrain(std::stop_token stop) {
  std::unique_lock lock(target_->mu);
  if (target_->pending.empty()) return;
  const std::uint64_t seen = target_->drains;
  target_->drained.wait_for(lock, std::chrono::seconds(3), [&] {
    return target_->drains != seen || target_->model == nullptr || stop.stop_requested();
  });
}

void InboxLoader::drain(InboxModel& m) {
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

void InboxLoader::run(std::stop_token stop) {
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

void InboxLoader::saveCache() {
  saveAt_.reset();
  if (cache_ && cache_->dirty()) (void)cache_->Save();  // a lost cache is only rebuilt
}

void InboxLoader::releaseCache() {
  saveCache();
  cache_.reset();
}

bool InboxLoader::loadCache(const fs::path& folder, const fs::path& root) {
  cache_.emplace(folder, root);
  const bool loaded = cache_->Load();
  if (const auto& ignored = cache_->ignored()) {
    const QString line =
        QString::fromStdString(fmt::format(texts::kLogFileIgnored, ignored->text()));
    post([line](InboxModel& m) { emit m.notice(line); });
  }
  return loaded;
}

void InboxLoader::stored(Job& job) {
  agent::InboxMessage m = agent::ForInbox(store::Describe(
      job.message.stored.folder, job.message.stored.kind, job.message.stored.message));
  const fs::path root = rootOf(job.message.stored.folder, job.under);
  if (!(cache_ && cache_->isOf(root)) && !cacheFolder_.empty()) {
    releaseCache();
    // None yet (or not usable): the walk will make it.
    if (!loadCache(cacheFolder_, root)) cache_.reset();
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

void InboxLoader::send(std::uint64_t generation, std::vector<InboxModel::Update>& updates) {
  if (updates.empty()) return;
  auto batch = std::make_shared<std::vector<InboxModel::Update>>(std::move(updates));
  updates.clear();
  post([generation, batch](InboxModel& m) { m.takeSummaries(generation, std::move(*batch)); });
}

void InboxLoader::sendRemoved(std::uint64_t generation, std::vector<std::string> keys) {
  if (keys.empty()) return;
  auto batch = std::make_shared<std::vector<std::string>>(std::move(keys));
  post([generation, batch](InboxModel& m) { m.takeRemoved(generation, std::move(*batch)); });
}

void InboxLoader::walk(const Job& job, std::stop_token stop) {
  const std::uint64_t generation = job.generation;
  // The cache of this store: the table is drawn from it on the first walk;
  // a refresh only checks it.
  bool shown = job.markNew;  // a refresh: the table has the rows already
  {
    if (!cache_ || !cache_->isOf(job.root) || cacheFolder_ != job.cacheFolder) {
      releaseCache();
      cacheFolder_ = job.cacheFolder;
      if (!job.cacheFolder.empty()) {
        if (loadCache(job.cacheFolder, job.root) && !job.markNew) {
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
    if (cache->size() > 0) {
      // A record without a stamp (folderChanged 0: made by a first start)
      // vouches for nothing: its folder is read again, and stamped then.
      options.known = [cache](std::string_view under, const store::Stamp& stamp) {
        const auto held = cache->stampOf(under);
        return held && held->folderChanged != 0 && *held == stamp;
      };
    } else {
      // A first start: nothing can be known, and stamping each folder would
      // cost the walk three system calls a folder, more than it reads. The
      // table comes as quickly as it did before there was a cache; the next
      // start, drawn from this cache at once, reads and stamps in the
      // background. (A zip's file is still stamped: its summary is kept.)
      options.stamps = false;
    }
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
  // The cache written, and let go when no summary needs it, before the
  // table is said to be whole: after a first start, its records (as large
  // as the table's texts) are not kept beside the rows.
  saveCache();
  if (pending.empty()) releaseCache();
  post([generation, error](InboxModel& m) {
    m.walkEnded(generation);
    if (!error.empty()) emit m.loadFailed(QString::fromStdString(error));
  });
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

// The first rows go out on their own, so that the table shows something
// while the rest are made; then the others in one batch, one relayout.
void InboxLoader::showCached(std::uint64_t generation) {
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

}  // namespace kelvarin::app

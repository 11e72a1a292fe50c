#include "agent/firms.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "invoice/document.hpp"
#include "registry/cif.hpp"
#include "registry/local.hpp"

namespace kelvarin::agent {

namespace {

// Work waiting beyond this is refused: the view asks again when opened.
constexpr std::size_t kMaxJobs = 256;
// Messages of one pass whose invoices are read for their parties.
constexpr std::size_t kMaxStored = 2000;

bool isDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (d[i] < '0' || d[i] > '9') return false;
  }
  return true;
}

struct Job {
  std::vector<registry::Query> queries;
  std::vector<std::string> own;
  std::vector<StoredFirmRef> stored;
  std::function<void(Firms::Asked)> done;
  LogFn log;  // set for the work after a pass: its one warning line
};

}  // namespace

struct Firms::State {
  explicit State(Options o)
      : options(std::move(o)), client(options.endpoint, options.pacer), local(options.folder) {
    client.now = options.now;
  }

  Options options;
  registry::Client client;  // the worker's alone
  registry::LocalRegister local;

  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  std::deque<Job> jobs;
  bool enabled = true;
  int passes = 0;         // passes exchanging with SPV now
  bool inFlight = false;  // a request to the register is under way
  // The stop of the request under way, which a pass that begins asks for.
  std::stop_source preempt{std::nostopstate};
  bool busy = true;       // a job (or the first reading of the file) is being done
  bool finished = false;  // the worker returned
  std::stop_source stop;

  std::mutex listenerMu;
  std::function<void()> listener;

  std::thread worker;

  void changed() {
    std::lock_guard lock(listenerMu);
    if (listener) listener();
  }

  std::vector<registry::Query> expand(Job& job, const std::string& today) {
    std::vector<registry::Query> out = std::move(job.queries);
    for (const std::string& c : job.own) out.push_back({c, today});
    std::size_t read = 0;
    for (const StoredFirmRef& s : job.stored) {
      if (!s.cif.empty()) out.push_back({s.cif, today});
      if (s.file.extension() != ".zip" || ++read > kMaxStored) continue;
      invoice::ReadOptions ro;
      ro.maxLines = 0;
      auto doc = invoice::ReadFile(s.file, ro);
      if (!doc) continue;
      const std::string date = isDate(doc->issueDate) ? doc->issueDate : today;
      for (const invoice::Party* p : {&doc->seller, &doc->buyer}) {
        if (!p->taxId.empty()) out.push_back({p->taxId, date});
      }
    }
    return out;
  }

  // The queries still unknown, their CIFs checked and each asked once.
  std::vector<registry::Query> needed(const std::vector<registry::Query>& all, std::int64_t now) {
    std::vector<registry::Query> out;
    std::set<std::pair<std::string, std::string>> seen;
    for (const registry::Query& q : all) {
      const auto cif = registry::NormalCif(q.cif);
      if (!cif || !isDate(q.date)) continue;
      if (!seen.emplace(*cif, q.date).second) continue;
      if (local.State(*cif, q.date, now)) continue;
      out.push_back({*cif, q.date});
    }
    return out;
  }

  void run(Job& job) {
    if (!isEnabled()) {
      if (job.done) job.done(Asked::Off);
      return;
    }
    const std::int64_t now = options.now();
    if (!local.Load(now)) changed();
    const std::vector<registry::Query> queries = needed(expand(job, registry::LocalDate(now)), now);
    std::optional<util::Error> error;
    bool off = false;
    for (std::size_t at = 0; at < queries.size();) {
      // This request's own stop: a pass that begins gives it up at once
      // (the batch is asked again after the pass), as does the end.
      std::stop_source request;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, stop.get_token(), [&] { return passes == 0 || !enabled; });
        if (stop.stop_requested() || !enabled) {
          off = true;
          break;
        }
        inFlight = true;
        preempt = request;
      }
      const std::stop_callback onEnd(stop.get_token(), [&request] { request.request_stop(); });
      const std::vector<registry::Query> batch(
          queries.begin() + static_cast<std::ptrdiff_t>(at),
          queries.begin() +
              static_cast<std::ptrdiff_t>(std::min(queries.size(), at + registry::kBatch)));
      auto firms = client.lookupBatch(batch, request.get_token());
      bool preempted = false;
      {
        std::lock_guard lock(mu);
        inFlight = false;
        preempt = std::stop_source(std::nostopstate);
        preempted = request.stop_requested() && !stop.stop_requested() && enabled;
      }
      cv.notify_all();
      if (!firms) {
        if (preempted) continue;  // the same batch again, once the pass ended
        if (firms.error().is(registry::kStopped)) {
          off = true;
        } else {
          error = std::move(firms).takeError();
        }
        break;
      }
      // A file that cannot be written leaves the answers in memory.
      (void)local.Merge(*firms, options.now());
      changed();
      at += registry::kBatch;
    }
    if (job.log) {
      for (const std::string& line : local.TakeWarnings()) job.log(line);
    }
    if (error && job.log) {
      job.log(fmt::format(
          "⚠ registrul ANAF nu a putut fi consultat (numele și starea firmelor rămân cele "
          "știute): {}",
          *error));
    }
    if (job.done) job.done(off ? Asked::Off : error ? Asked::Failed : Asked::Answered);
  }

  bool isEnabled() const {
    std::lock_guard lock(mu);
    return enabled;
  }

  void loop() {
    if (!local.Load(options.now()) || local.size() > 0) changed();
    {
      std::lock_guard lock(mu);
      busy = false;
    }
    cv.notify_all();
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, stop.get_token(), [&] { return !jobs.empty(); });
        if (stop.stop_requested()) break;
        job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
      }
      run(job);
      {
        std::lock_guard lock(mu);
        busy = false;
      }
      cv.notify_all();
    }
    std::lock_guard lock(mu);
    for (Job& j : jobs)
      if (j.done) j.done(Asked::Off);
    jobs.clear();
    finished = true;
    cv.notify_all();
  }

  void push(Job job) {
    {
      std::lock_guard lock(mu);
      if (enabled && jobs.size() < kMaxJobs && !stop.stop_requested()) {
        jobs.push_back(std::move(job));
        job.done = nullptr;
      }
    }
    cv.notify_all();
    if (job.done) job.done(isEnabled() ? Asked::Failed : Asked::Off);
  }
};

std::string CifDigits(std::string_view typed) {
  return registry::NormalCif(typed).value_or(std::string());
}

TaxId KindOfTaxId(std::string_view id) {
  switch (registry::KindOfTaxId(id)) {
    case registry::TaxIdKind::Cif:
      return TaxId::Cif;
    case registry::TaxIdKind::Foreign:
      return TaxId::Foreign;
    case registry::TaxIdKind::Invalid:
      break;
  }
  return TaxId::Invalid;
}

Firms::Firms(Options options) : state_(std::make_shared<State>(std::move(options))) {
  // The worker holds the state too: left behind in an exchange at the end,
  // it finishes on what it holds.
  state_->worker = std::thread([s = state_] { s->loop(); });
}

Firms::~Firms() {
  State& s = *state_;
  s.stop.request_stop();
  s.cv.notify_all();
  {
    std::lock_guard lock(s.listenerMu);
    s.listener = nullptr;
  }
  bool done;
  {
    std::unique_lock lock(s.mu);
    done = s.cv.wait_for(lock, std::chrono::seconds(1), [&] { return s.finished; });
  }
  if (done) {
    s.worker.join();
  } else {
    s.worker.detach();
  }
}

void Firms::setEnabled(bool on) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->enabled = on;
    if (!on) dropped.swap(state_->jobs);
  }
  state_->cv.notify_all();
  for (Job& j : dropped)
    if (j.done) j.done(Asked::Off);
}

bool Firms::enabled() const { return state_->isEnabled(); }

void Firms::setListener(std::function<void()> listener) {
  std::lock_guard lock(state_->listenerMu);
  state_->listener = std::move(listener);
}

void Firms::passStarting(std::stop_token /*stop*/) {
  // Never waits: a request under way is given up (its batch asked again
  // after the pass) and none starts until passEnded.
  std::lock_guard lock(state_->mu);
  ++state_->passes;
  if (state_->inFlight) state_->preempt.request_stop();
}

void Firms::passEnded() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->passes > 0) --state_->passes;
  }
  state_->cv.notify_all();
}

void Firms::afterPass(std::vector<std::string> ownCifs, std::vector<StoredFirmRef> stored,
                      LogFn log) {
  Job job;
  job.own = std::move(ownCifs);
  job.stored = std::move(stored);
  job.log = std::move(log);
  state_->push(std::move(job));
}

void Firms::ask(std::vector<registry::Query> queries, std::function<void(Asked)> done) {
  Job job;
  job.queries = std::move(queries);
  job.done = std::move(done);
  state_->push(std::move(job));
}

std::optional<std::string> Firms::nameOf(std::string_view cif) const {
  const auto c = registry::NormalCif(cif);
  if (!c) return std::nullopt;
  return state_->local.Name(*c, state_->options.now());
}

std::map<std::string, std::string> Firms::names() const {
  return state_->local.Names(state_->options.now());
}

std::optional<registry::Firm> Firms::stateOn(std::string_view cif, std::string_view date) const {
  const auto c = registry::NormalCif(cif);
  if (!c) return std::nullopt;
  return state_->local.State(*c, date, state_->options.now());
}

bool Firms::waitIdle(std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, bound, [&] { return state_->jobs.empty() && !state_->busy; });
}

}  // namespace kelvarin::agent

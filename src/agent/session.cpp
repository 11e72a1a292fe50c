#include <fmt/format.h>

#include <deque>
#include <unordered_set>

#include "agent/agent.hpp"
#include "agent/hints.hpp"
#include "agent/loop.hpp"
#include "agent/loop_clock.hpp"
#include "store/writer.hpp"
#include "util/text.hpp"

namespace kelvarin::agent {

namespace {

constexpr std::string_view kImplicitScope = "(scope implicit certificat)";

// Saves run on the writer's threads while the pass downloads on. These bound
// what waits for them: the bytes held for messages not finished yet (a
// message is held until its upload), and the threads waiting on the disk.
constexpr std::size_t kHeldBytes = 16u << 20;
constexpr unsigned kWriterThreads = 8;

// One listed message on its way through the pass.
struct Slot {
  std::size_t index = 0;  // in its CIF's list
  const anaf::Message* message = nullptr;
  std::optional<util::Error> failure;       // the download's, or the stored copy's
  store::Writer::Ticket save;               // a download being saved
  std::string folder;                       // its first-choice folder, while saving
  std::shared_ptr<const std::string> data;  // for the upload
  std::string kind;
  bool forwarded = false;
  bool fromStore = false;
};

}  // namespace

Session::Session(std::shared_ptr<const config::Config> cfg, std::unique_ptr<anaf::Client> client,
                 store::Store store, std::unique_ptr<ingest::Client> push, token::Closer closer,
                 store::Lock lock)
    : cfg_(std::move(cfg)),
      client_(std::move(client)),
      store_(std::move(store)),
      lookup_(store_),
      push_(std::move(push)),
      closer_(std::move(closer)),
      lock_(std::move(lock)) {}

Counts Session::RunOnce(std::stop_token stop, const LogFn& log, const EventFn& events) {
  return runPass(stop, log, events).counts;
}

// A message's save runs on the writer's threads while the pass downloads the
// next ones. What the message still has to do (its lines, counts, upload,
// marker and events) waits in its slot and is done on this thread, in list
// order, once the save is over: the log reads exactly as if every message
// were finished before the next began, and "✓" is never written before the
// message is durable, nor a marker before "✓".
Session::Pass Session::runPass(std::stop_token stop, const LogFn& log, const EventFn& events) {
  std::vector<std::string> cifs = cfg_->CIFs;
  // No CIF: one list in the certificate's own scope.
  if (cifs.empty()) cifs.emplace_back();
  const auto emit = [&events](Event e) {
    if (events) events(e);
  };
  newPassHints(log);
  // A stop reaches the exchange under way: it ends within a second, and the
  // pass ends as stopped at its next check, without a line for it.
  client_->http().watch(stop);
  if (push_) push_->watch(stop);
  const auto stopped = [](const util::Error& e) { return e.fault() == util::Fault::Stopped; };
  Event started;
  started.type = Event::Type::PassStarted;
  started.cifCount = cifs.size();
  emit(started);

  Pass p;
  Counts& c = p.counts;
  std::size_t cifFailures = 0;
  // SPV requests of the pass, and those that failed on the way.
  std::size_t requests = 0, lost = 0;
  const auto note = [&](const util::Error& e) {
    if (isTransportFailure(e)) ++lost;
    if (e.fault() == util::Fault::TokenHung && !p.tokenFailure) p.tokenFailure = e;
  };

  lookup_.newPass();
  // On every way out, once the last marker is written: the markers made
  // durable, and what an interrupted save had left said.
  struct PassEnd {
    Session& session;
    const LogFn& log;
    std::optional<anaf::Message> lastMarked;
    bool done = false;
    void operator()() {
      if (done) return;
      done = true;
      // A marker's folder is only flushed in order (on macOS a barrier,
      // not a full flush): without one full flush after the last of them,
      // a power cut soon after a pass that stored nothing would send those
      // messages again.
      if (lastMarked) (void)session.store_.FlushMarker(*lastMarked);
      if (const std::size_t n = session.lookup_.takeLeftoversRemoved(); n > 0) {
        log(fmt::format("⚠ fișiere temporare rămase de la salvări întrerupte, șterse: {}", n));
      }
    }
    ~PassEnd() { (*this)(); }
  } passEnd{*this, log, std::nullopt};
  std::deque<Slot> slots;
  std::size_t held = 0;  // bytes of the slots' data
  // The first-choice folders being saved to: a message whose folder is
  // among them waits for the saves ahead, so that two saves never choose
  // between the same folders, nor a look-up run beside a save of its own.
  std::unordered_set<std::string> saving;
  // Declared after what its saves use, so that on every way out the saves
  // still queued finish first.
  store::Writer writer(store_, kWriterThreads);

  std::size_t ci = 0;
  const std::vector<anaf::Message>* listed = nullptr;

  // An event of the message in slot s, with its place in the pass.
  const auto eventOf = [&](Event::Type type, const Slot& s) {
    Event e;
    e.type = type;
    e.cifIndex = ci;
    e.cifCount = cifs.size();
    e.cif = cifs[ci];
    e.messageIndex = s.index;
    e.messageCount = listed->size();
    if (type != Event::Type::MessageDone) {
      e.message = *s.message;
      e.kind = s.kind;
    }
    return e;
  };
  const auto finish = [&](Slot& s) {
    const anaf::Message& m = *s.message;
    // `fault` tells the event what went wrong when the error does not.
    const auto failed = [&](const util::Error& e, util::Fault fault) {
      logFailure(log, fmt::format("✗ id={}: {}", m.ID, e), e, FailureLine::Message);
      ++c.errors;
      ++c.total;
      if (events) {
        Event done = eventOf(Event::Type::MessageDone, s);
        done.fault = e.fault() != util::Fault::None ? e.fault() : fault;
        emit(done);
      }
    };
    if (s.failure) return failed(*s.failure, util::Fault::None);
    if (s.save) {
      saving.erase(s.folder);
      const auto& saved = store::Writer::wait(s.save);
      if (!saved) return failed(saved.error(), util::Fault::Store);
      lookup_.saved(m, *saved);
      log(fmt::format("✓ {} [{}] → {}", m.ID, m.Tip, saved->string()));
      ++c.downloaded;
      if (events) {
        Event st = eventOf(Event::Type::MessageStored, s);
        st.file = *saved;
        emit(st);
      }
    }
    util::Fault uploadFault = util::Fault::None;
    if (!s.forwarded) {
      // The bytes in hand are those just stored: the upload reads nothing back.
      if (auto pushed = push_->Push(*s.data, s.kind, m); !pushed) {
        // Stopped: the next run uploads it, as after any failed upload.
        if (!stopped(pushed.error())) {
          logFailure(log, fmt::format("⚠ ingest id={}: {}", m.ID, pushed.error()), pushed.error(),
                     FailureLine::Ingest);
        }
        uploadFault = pushed.error().fault();
      } else {
        // A marker that cannot be written only means one more upload later.
        if (store_.MarkIngested(m)) passEnd.lastMarked = m;
        if (s.fromStore) log(fmt::format("↑ ingest {} [{}] (din local)", m.ID, m.Tip));
        if (events) emit(eventOf(Event::Type::MessageForwarded, s));
      }
    } else if (s.fromStore) {
      ++c.skipped;
    }
    ++c.total;
    if (events) {
      Event done = eventOf(Event::Type::MessageDone, s);
      done.fault = uploadFault;
      emit(done);
    }
  };
  // Finishes the slots at the front whose saves are over; with `wait`, waits
  // for those that are not, until `keep` slots at most are left.
  const auto settle = [&](bool wait, std::size_t keep = 0) {
    while (slots.size() > keep) {
      Slot& s = slots.front();
      if (!wait && s.save && !store::Writer::done(s.save)) return;
      finish(s);
      if (s.data) held -= s.data->size();
      slots.pop_front();
    }
  };

  for (ci = 0; ci < cifs.size(); ++ci) {
    const std::string& cif = cifs[ci];
    if (stop.stop_requested()) return p;
    const std::string_view label = cif.empty() ? kImplicitScope : std::string_view(cif);
    log(fmt::format("listaMesaje {}, ultimele {} zile...", label, cfg_->Zile));
    Event ev;
    ev.type = Event::Type::CifStarted;
    ev.cifIndex = ci;
    ev.cifCount = cifs.size();
    ev.cif = cif;
    emit(ev);
    ++requests;
    auto list = client_->ListMessages(cfg_->Zile, cif);
    if (!list && stopped(list.error())) return p;
    if (!list) {
      logFailure(log, fmt::format("✗ {}: {}", label, list.error()), list.error(), FailureLine::Cif);
      note(list.error());
      ++c.errors;
      ++cifFailures;
      ev.type = Event::Type::CifFailed;
      ev.error = list.error().text();
      ev.fault = list.error().fault();
      emit(ev);
      continue;
    }
    listed = &*list;
    log(fmt::format("{} mesaje", listed->size()));
    ev.type = Event::Type::CifListed;
    ev.messageCount = listed->size();
    emit(ev);

    for (std::size_t mi = 0; mi < listed->size(); ++mi) {
      const anaf::Message& m = (*listed)[mi];
      // What is finished comes out first: a stop asked for on its lines or
      // events is seen before the next download.
      settle(false);
      if (stop.stop_requested()) {
        settle(true);
        return p;
      }
      Slot s;
      s.index = mi;
      s.message = &m;
      std::string folder;
      if (!saving.empty()) {
        folder = store_.dir(m).string();
        if (saving.count(folder) != 0) settle(true);
      }

      // Presence first: a stored message that needs no upload costs no read.
      const store::Presence there = lookup_.find(m, push_ != nullptr);
      // meta.txt is for people and other tools; its failure stops nothing.
      if (there.withoutMeta) (void)store_.RestoreMeta(m);
      s.forwarded = push_ == nullptr || there.ingested;
      std::optional<store::Stored> stored;
      if (there.stored && !s.forwarded) stored = store_.Read(m);
      s.fromStore = there.stored && (s.forwarded || stored.has_value());

      if (stored) {
        s.kind = std::move(stored->kind);
        s.data = std::make_shared<const std::string>(std::move(stored->data));
      } else if (!s.fromStore) {
        ++requests;
        auto downloaded = client_->Download(m.ID);
        if (!downloaded && stopped(downloaded.error())) {
          // Not counted nor logged: the message is met again by the next run.
          settle(true);
          return p;
        }
        if (!downloaded) {
          note(downloaded.error());
          s.failure = downloaded.error();
        } else {
          s.kind = std::move(downloaded->kind);
          s.data = std::make_shared<const std::string>(std::move(downloaded->data));
        }
      }
      if (s.data) {
        // Memory stays flat: past the cap, the oldest slots are finished
        // (their saves waited for) before this one is taken in.
        while (!slots.empty() && held + s.data->size() > kHeldBytes) settle(true, slots.size() - 1);
        held += s.data->size();
      }
      if (s.data && !s.fromStore) {
        s.save = writer.submit(s.data, s.kind, m);
        s.folder = folder.empty() ? store_.dir(m).string() : std::move(folder);
        saving.insert(s.folder);
      }
      slots.push_back(std::move(s));
    }
    settle(true);
  }
  passEnd();
  log(fmt::format("Gata. total={} descarcate={} sarite={} erori={}", c.total, c.downloaded,
                  c.skipped, c.errors));
  p.unreachable = requests > 0 && lost == requests;
  Event ended;
  ended.type = Event::Type::PassEnded;
  ended.cifCount = cifs.size();
  ended.counts = c;
  ended.cifFailures = cifFailures;
  ended.unreachable = p.unreachable;
  emit(ended);
  return p;
}

void Session::Loop(std::stop_token stop, std::chrono::nanoseconds interval, const LogFn& log,
                   const EventFn& events) {
  runPass(stop, log, events);
  if (interval <= std::chrono::nanoseconds::zero()) return;
  const std::unique_ptr<LoopClock> clock = machineClock();
  tickLoop(stop, interval, log, events, *clock, [&] {
    runPass(stop, log, events);
    return true;
  });
}

void Session::Close() {
  lock_ = store::Lock{};  // the run is over: the folder is free for the next
  if (!closer_) return;
  auto closer = std::move(closer_);
  closer_ = nullptr;
  (void)closer();
}

}  // namespace kelvarin::agent

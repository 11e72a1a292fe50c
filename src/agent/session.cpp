#include <fmt/format.h>


#include "agent/agent.hpp"
#include "agent/loop.hpp"
#include "agent/loop_clock.hpp"
#include "util/text.hpp"

namespace kelvarin::agent {

namespace {

constexpr std::string_view kImplicitScope = "(scope implicit certificat)";

}  // namespace

Session::Session(std::shared_ptr<const config::Config> cfg, std::unique_ptr<anaf::Client> client,
                 store::Store store, std::unique_ptr<ingest::Client> push, token::Closer closer,
                 store::Lock lock)
    : cfg_(std::move(cfg)),
      client_(std::move(client)),
      store_(std::move(store)),
      push_(std::move(push)),
      closer_(std::move(closer)),
      lock_(std::move(lock)) {}

Counts Session::RunOnce(std::stop_token stop, const LogFn& log, const EventFn& events) {
  return runPass(stop, log, events).counts;
}

Session::Pass Session::runPass(std::stop_token stop, const LogFn& log, const EventFn& events) {
  std::vector<std::string> cifs = cfg_->CIFs;
  // No CIF: one list in the certificate's own scope.
  if (cifs.empty()) cifs.emplace_back();
  const auto emit = [&events](Event e) {
    if (events) events(e);
  };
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
  };
  for (std::size_t ci = 0; ci < cifs.size(); ++ci) {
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
    auto listed = client_->ListMessages(cfg_->Zile, cif);
    if (!listed) {
      log(fmt::format("✗ {}: {}", label, listed.error()));
      note(listed.error());
      ++c.errors;
      ++cifFailures;
      ev.type = Event::Type::CifFailed;
      ev.error = listed.error().text();
      emit(ev);
      continue;
    }
    log(fmt::format("{} mesaje", listed->size()));
    ev.type = Event::Type::CifListed;
    ev.messageCount = listed->size();
    emit(ev);

    for (std::size_t mi = 0; mi < listed->size(); ++mi) {
      const anaf::Message& m = (*listed)[mi];
      if (stop.stop_requested()) return p;
      Event done;
      done.type = Event::Type::MessageDone;
      done.cifIndex = ci;
      done.cifCount = cifs.size();
      done.cif = cif;
      done.messageIndex = mi;
      done.messageCount = listed->size();
      // Presence first: a stored message that needs no upload costs no read.
      const auto located = store_.Locate(m);
      const bool forwarded = push_ == nullptr || store_.Ingested(m);
      std::optional<store::Stored> stored;
      if (located && !forwarded) stored = store_.Read(m);
      const bool fromStore = located && (forwarded || stored.has_value());

      std::string data, kind;
      if (stored) {
        data = std::move(stored->data);
        kind = std::move(stored->kind);
      } else if (!fromStore) {
        ++requests;
        auto downloaded = client_->Download(m.ID);
        if (!downloaded) {
          log(fmt::format("✗ id={}: {}", m.ID, downloaded.error()));
          note(downloaded.error());
          ++c.errors;
          ++c.total;
          if (events) emit(done);
          continue;
        }
        data = std::move(downloaded->data);
        kind = std::move(downloaded->kind);
        auto saved = store_.Save(data, kind, m);
        if (!saved) {
          log(fmt::format("✗ id={}: {}", m.ID, saved.error()));
          ++c.errors;
          ++c.total;
          if (events) emit(done);
          continue;
        }
        log(fmt::format("✓ {} [{}] → {}", m.ID, m.Tip, saved->string()));
        ++c.downloaded;
        if (events) {
          Event st;
          st.type = Event::Type::MessageStored;
          st.cifIndex = ci;
          st.cifCount = cifs.size();
          st.cif = cif;
          st.message = m;
          st.file = *saved;
          st.kind = kind;
          emit(st);
        }
      }

      if (!forwarded) {
        if (auto pushed = push_->Push(data, kind, m); !pushed) {
          log(fmt::format("⚠ ingest id={}: {}", m.ID, pushed.error()));
        } else {
          // A marker that cannot be written only means one more upload later.
          (void)store_.MarkIngested(m);
          if (fromStore) log(fmt::format("↑ ingest {} [{}] (din local)", m.ID, m.Tip));
          if (events) {
            Event fw;
            fw.type = Event::Type::MessageForwarded;
            fw.cifIndex = ci;
            fw.cifCount = cifs.size();
            fw.cif = cif;
            fw.message = m;
            fw.kind = kind;
            emit(fw);
          }
        }
      } else if (fromStore) {
        ++c.skipped;
      }
      ++c.total;
      if (events) emit(done);
    }
  }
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

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "agent/agent.hpp"
#include "agent/schedule.hpp"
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

Counts Session::RunOnce(std::stop_token stop, const LogFn& log) {
  std::vector<std::string> cifs = cfg_->CIFs;
  // No CIF: one list in the certificate's own scope.
  if (cifs.empty()) cifs.emplace_back();

  Counts c;
  for (const std::string& cif : cifs) {
    if (stop.stop_requested()) return c;
    const std::string_view label = cif.empty() ? kImplicitScope : std::string_view(cif);
    log(fmt::format("listaMesaje {}, ultimele {} zile...", label, cfg_->Zile));
    auto listed = client_->ListMessages(cfg_->Zile, cif);
    if (!listed) {
      log(fmt::format("✗ {}: {}", label, listed.error()));
      ++c.errors;
      continue;
    }
    log(fmt::format("{} mesaje", listed->size()));

    for (const anaf::Message& m : *listed) {
      if (stop.stop_requested()) return c;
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
        auto downloaded = client_->Download(m.ID);
        if (!downloaded) {
          log(fmt::format("✗ id={}: {}", m.ID, downloaded.error()));
          ++c.errors;
          ++c.total;
          continue;
        }
        data = std::move(downloaded->data);
        kind = std::move(downloaded->kind);
        auto saved = store_.Save(data, kind, m);
        if (!saved) {
          log(fmt::format("✗ id={}: {}", m.ID, saved.error()));
          ++c.errors;
          ++c.total;
          continue;
        }
        log(fmt::format("✓ {} [{}] → {}", m.ID, m.Tip, saved->string()));
        ++c.downloaded;
      }

      if (!forwarded) {
        if (auto pushed = push_->Push(data, kind, m); !pushed) {
          log(fmt::format("⚠ ingest id={}: {}", m.ID, pushed.error()));
        } else {
          // A marker that cannot be written only means one more upload later.
          (void)store_.MarkIngested(m);
          if (fromStore) log(fmt::format("↑ ingest {} [{}] (din local)", m.ID, m.Tip));
        }
      } else if (fromStore) {
        ++c.skipped;
      }
      ++c.total;
    }
  }
  log(fmt::format("Gata. total={} descarcate={} sarite={} erori={}", c.total, c.downloaded,
                  c.skipped, c.errors));
  return c;
}

void Session::Loop(std::stop_token stop, std::chrono::nanoseconds interval, const LogFn& log) {
  RunOnce(stop, log);
  if (interval <= std::chrono::nanoseconds::zero()) return;
  log(fmt::format("Mod automat: reverific la fiecare {}", util::durationText(interval)));

  // Ticks fall at whole multiples of the interval from here. A tick that
  // falls due during a pass starts the next pass as soon as it ends; the
  // ones after it are dropped, as a ticker with a one-slot buffer does.
  const auto start = std::chrono::steady_clock::now();
  std::mutex mu;
  std::condition_variable_any wake;
  auto next = nextTick(start, interval, start);
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (next) {
        wake.wait_until(lock, stop, *next, [] { return false; });
      } else {
        wake.wait(lock, stop, [] { return false; });
      }
    }
    if (stop.stop_requested()) {
      log("Oprit.");
      return;
    }
    next = nextTick(start, interval, std::chrono::steady_clock::now());
    RunOnce(stop, log);
  }
}

void Session::Close() {
  lock_ = store::Lock{};  // the run is over: the folder is free for the next
  if (!closer_) return;
  auto closer = std::move(closer_);
  closer_ = nullptr;
  (void)closer();
}

}  // namespace kelvarin::agent

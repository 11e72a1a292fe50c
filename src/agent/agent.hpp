// The sync agent: a Session opened from the settings of a run, the sync pass
// (RunOnce) and its loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "anaf/spv.hpp"
#include "config/config.hpp"
#include "ingest/ingest.hpp"
#include "store/lock.hpp"
#include "store/lookup.hpp"
#include "store/store.hpp"
#include "token/token.hpp"
#include "util/error.hpp"

namespace kelvarin::agent {

// Receives one line, already formatted on the caller's thread. Must return at
// once and never fail; callable from any thread.
using LogFn = std::function<void(std::string_view line)>;

class Session {
 public:
  // `lock` keeps other runs off the output folder while the session lives
  // (Open always takes it; tests may build a session without).
  Session(std::shared_ptr<const config::Config> cfg, std::unique_ptr<anaf::Client> client,
          store::Store store, std::unique_ptr<ingest::Client> push, token::Closer closer,
          store::Lock lock = {});

  // One sync pass over the configured CIFs. Never fails as a whole: each
  // failure is a log line and a count. events, when given, hears the pass's
  // steps beside the log lines.
  Counts RunOnce(std::stop_token stop, const LogFn& log, const EventFn& events = {});
  // One pass at once and, with a positive interval, one more at every tick
  // until stop is requested.
  void Loop(std::stop_token stop, std::chrono::nanoseconds interval, const LogFn& log,
            const EventFn& events = {});

  // RunOnce, telling also whether every SPV request of the pass failed on
  // the way (the session is then taken for dead).
  struct Pass {
    Counts counts;
    bool unreachable = false;
    // The first error of a token that stopped answering: the token cannot
    // be used again in this process.
    std::optional<util::Error> tokenFailure;
  };
  Pass runPass(std::stop_token stop, const LogFn& log, const EventFn& events);
  // Runs the closer (once) and ignores its error.
  void Close();

  const config::Config& cfg() const { return *cfg_; }
  anaf::Client& client() { return *client_; }
  const store::Store& store() const { return store_; }
  const ingest::Client* push() const { return push_.get(); }

 private:
  std::shared_ptr<const config::Config> cfg_;
  std::unique_ptr<anaf::Client> client_;
  store::Store store_;
  // What passes learnt of the stored messages, for the next pass.
  store::Lookup lookup_;
  std::unique_ptr<ingest::Client> push_;
  token::Closer closer_;
  store::Lock lock_;
};

// Test seams for Open: where SPV and the ingest endpoint are, and their
// time-outs. The product uses the build's defaults.
struct OpenOptions {
  anaf::Endpoint spv = anaf::Endpoint::fromBuild();
  ingest::Endpoint ingest = ingest::Endpoint::fromBuild();
  // What the token's login may do (the window sets it after asking).
  token::LoginPolicy login;
  // The run's stop: the certificate trial under way ends within a second
  // once it is requested, and Open with an error of fault Stopped.
  std::stop_token stop;
};

// Opens the session: certificates, store (and the lock of its folder: a
// folder in use by another run fails here), the first certificate SPV
// accepts, and the ingest client when an ingest URL is set.
util::Result<std::unique_ptr<Session>> Open(std::shared_ptr<const config::Config> cfg,
                                            const LogFn& log,
                                            const OpenOptions& options = OpenOptions{});

class LoopClock;
class PassTrigger;
class Firms;

// How a run meets its surroundings; the product keeps the defaults.
struct RunOptions {
  OpenOptions open;
  LoopClock* clock = nullptr;  // null: the machine's clock (loop_clock.hpp)
  // "Check now": a pass at once while auto mode waits (may be null).
  std::shared_ptr<PassTrigger> trigger;
  // The register of firms (firms.hpp): held off while each pass exchanges
  // with SPV, then told what the pass brought. Null: no firm is asked about.
  std::shared_ptr<Firms> firms;
};

// A whole run, as the worker of the window makes it: Open, the first pass
// and, with a positive interval, one pass at every tick until stop is
// requested, then Close. In auto mode (interval above zero) what is
// transient does not end the run: a session that cannot be opened for a
// transient reason (isTransient) is logged as "✗ <error>" and opened again
// at the next tick, and a pass whose every SPV request failed on the way
// drops its session so the next tick opens a fresh one with the run's
// settings (the PIN included, held in memory for the run). A token that
// stops answering ends auto mode after its pass, as a token that cannot be
// used. Ends with the error that ended the run: an opening that failed (any
// failure with a zero interval, or one that is not transient), or in auto
// mode the token's failure in a pass. The caller logs that error.
util::Result<void> Run(std::shared_ptr<const config::Config> cfg, std::stop_token stop,
                       std::chrono::nanoseconds interval, const LogFn& log,
                       const EventFn& events = {}, const RunOptions& options = RunOptions{});

// These read the error's fault (util::Fault), never its text or kind tags.
//
// A failure to open a session that may well pass at the next try: the
// token is out of its slot, or SPV did not answer the trial of some
// certificate (no connection, a time-out, an answer cut short, a 5xx)
// while every other was refused or unanswered. A PIN the token refused, or
// a token that stopped answering, is never transient.
bool isTransient(const util::Error& openError);
// A failure of one SPV request on the way: no answer, a time-out, a body
// cut short, HTTP 5xx. An answer past its cap, or a TLS alert of the
// server's, is an answer: not this.
bool isUnanswered(const util::Error& requestError);
// The same, or an HTML page where JSON or a message was due, or the
// server's TLS alert: within a session that worked, the gateway's hang-up
// page (or its refusal at a renegotiation) after its session ended.
bool isTransportFailure(const util::Error& requestError);

// A token's module was abandoned in this process (token::AnyAbandoned): a
// thread is still inside it, so the program ends without running static
// destructors or the libraries' clean-up under it.
bool ModuleAbandoned();

// The tokens present in the module (token::List, unchanged), a module that
// does not answer within `bound` counting as hung.
util::Result<std::vector<token::TokenInfo>> ListTokens(
    const std::string& modulePath, std::chrono::milliseconds bound = token::kCallBound);

}  // namespace kelvarin::agent

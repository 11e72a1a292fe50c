// A whole run: opening, the passes and the ticks, and what auto mode does
// with failures that pass by themselves.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/firms.hpp"
#include "agent/hints.hpp"
#include "agent/loop.hpp"
#include "agent/loop_clock.hpp"

namespace kelvarin::agent {

bool isUnanswered(const util::Error& e) {
  switch (e.fault()) {
    case util::Fault::Unreachable:
    case util::Fault::Timeout:
    case util::Fault::Untrusted:
    case util::Fault::NoAnswer:
    case util::Fault::Cut:
    case util::Fault::ServerError:
    // A TLS the server does not speak: nothing is known of the certificate,
    // and a server set right again answers.
    case util::Fault::TlsUnspoken:
      return true;
    default:
      // An answer too large, a TLS alert, an HTTP status, SPV's own error:
      // the server answered, and will answer the same again.
      return false;
  }
}

bool isTransportFailure(const util::Error& e) {
  // After a session that worked, the gateway's page, or its TLS refusal of
  // the certificate at a renegotiation, means its session ended.
  return isUnanswered(e) || e.fault() == util::Fault::NotJson ||
         e.fault() == util::Fault::TlsRefused;
}

bool isTransient(const util::Error& e) {
  switch (token::troubleOf(e)) {
    case token::Trouble::PinRefused:
      return false;
    case token::Trouble::TokenAbsent:
      return true;
    case token::Trouble::Other:
      break;
  }
  // No certificate accepted, but some got no answer: nothing is known yet.
  return e.fault() == util::Fault::ServiceUnanswered || e.fault() == util::Fault::NoneAnswered;
}

util::Result<void> Run(std::shared_ptr<const config::Config> cfg, std::stop_token stop,
                       std::chrono::nanoseconds interval, const LogFn& log,
                       const EventFn& events, const RunOptions& options) {
  const bool autoMode = interval > std::chrono::nanoseconds::zero();
  std::unique_ptr<Session> session;
  // Closed on every way out, on this thread.
  struct CloseOnExit {
    std::unique_ptr<Session>& s;
    ~CloseOnExit() {
      if (s) s->Close();
    }
  } closeOnExit{session};

  // Opens a session; false when the run must end with `failure`.
  util::Error failure;
  OpenOptions openOptions = options.open;
  openOptions.stop = stop;
  const auto open = [&]() -> bool {
    auto opened = Open(cfg, log, openOptions);
    if (opened) {
      session = std::move(opened).value();
      return true;
    }
    util::Error err = std::move(opened).takeError();
    // Stopped on its way: no failure, the loop below sees the stop.
    if (err.fault() == util::Fault::Stopped) return true;
    const bool retrying = autoMode && isTransient(err);
    if (events) {
      Event ev;
      ev.type = Event::Type::OpenFailed;
      ev.error = err.text();
      ev.fault = err.fault();
      ev.retrying = retrying;
      events(ev);
    }
    if (!retrying) {
      failure = std::move(err);
      return false;
    }
    logFailure(log, fmt::format("✗ {}", err), err, FailureLine::Opening);
    return true;
  };
  // What a pass's outcome means for the run; false when it must end with
  // `failure`.
  const auto afterPass = [&](Session::Pass p) -> bool {
    if (p.tokenFailure && autoMode) {
      failure = std::move(*p.tokenFailure);
      return false;
    }
    // A pass that reached nothing leaves a session that may be dead (a token
    // pulled out, a gateway session gone): the next tick opens a new one.
    if (p.unreachable && autoMode) {
      session->Close();
      session.reset();
    }
    return true;
  };
  // False when the run must end with `failure`.
  const auto pass = [&]() -> bool {
    Firms* firms = options.firms.get();
    if (firms == nullptr) return afterPass(session->runPass(stop, log, events));
    // The register waits while the pass talks to SPV, then hears which
    // firms the pass brought.
    std::vector<StoredFirmRef> stored;
    const EventFn heard = [&](const Event& e) {
      if (e.type == Event::Type::MessageStored) {
        stored.push_back({e.message.CIF.empty() ? e.cif : e.message.CIF, e.file, e.message.Tip});
      }
      if (events) events(e);
    };
    firms->passStarting(stop);
    Session::Pass p = session->runPass(stop, log, heard);
    firms->passEnded();
    if (!stop.stop_requested()) firms->afterPass(cfg->CIFs, std::move(stored), log);
    return afterPass(std::move(p));
  };

  if (!open()) return failure;
  if (session && !pass()) return failure;
  if (!autoMode) return {};

  std::unique_ptr<LoopClock> own;
  LoopClock* clock = options.clock;
  if (clock == nullptr) {
    own = machineClock();
    clock = own.get();
  }
  const bool stopped = tickLoop(stop, interval, log, events, *clock, [&] {
    if (!session) {
      if (!open()) return false;
      if (!session) return true;
    }
    return pass();
  }, options.trigger.get());
  if (!stopped) return failure;
  return {};
}

}  // namespace kelvarin::agent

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
  // failure is a log line and a count.
  Counts RunOnce(std::stop_token stop, const LogFn& log);
  // One pass at once and, with a positive interval, one more at every tick
  // until stop is requested.
  void Loop(std::stop_token stop, std::chrono::nanoseconds interval, const LogFn& log);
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
};

// Opens the session: certificates, store (and the lock of its folder: a
// folder in use by another run fails here), the first certificate SPV
// accepts, and the ingest client when an ingest URL is set.
util::Result<std::unique_ptr<Session>> Open(std::shared_ptr<const config::Config> cfg,
                                            const LogFn& log,
                                            const OpenOptions& options = OpenOptions{});

// The tokens present in the module (token::List, unchanged).
util::Result<std::vector<token::TokenInfo>> ListTokens(const std::string& modulePath);

}  // namespace kelvarin::agent

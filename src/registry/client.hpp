// The client of ANAF's public register of VAT payers (PlatitorTvaRest): no
// certificate, no key, only CIFs and dates. Every CIF is checked before
// anything is sent; the checked ones go in batches of at most 100, at most
// one request a second across every client of the process (the service
// blocks callers that ask faster), each answer bounded like any other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "net/client.hpp"
#include "registry/firm.hpp"
#include "util/error.hpp"

namespace kelvarin::registry {

// The service takes at most this many CIFs in one request.
inline constexpr std::size_t kBatch = 100;

// Where the register is and how long an exchange may take. The product
// uses the build's URL and CA; tests point it at a local stand-in.
struct Endpoint {
  std::string url;
  std::string extraCaFile;
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};

  static Endpoint fromBuild();
};

// One request at a time, and at least a gap between the end of one and the
// start of the next, for everyone who holds the same pacer: the service
// counts from what it saw last, and a request's own time (a handshake, a
// slow answer) must not eat into the gap. A redirect followed is a request.
class Pacer {
 public:
  explicit Pacer(std::chrono::milliseconds gap = std::chrono::seconds(1)) : gap_(gap) {}

  // Waits until a request may start and books it; false when stop was asked
  // for first (nothing booked). Every true is followed by one done().
  bool wait(std::stop_token stop = {});
  // The booked request ended (answered, failed or stopped): the gap counts
  // from now.
  void done();

 private:
  std::chrono::milliseconds gap_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastEnd_;
};

// The process's one pacer, shared by every client made without another.
std::shared_ptr<Pacer> ProcessPacer();

// What a look-up gives: the firms of every batch that was answered, the
// CIFs that failed the check (as given, never sent), and the first error
// of a batch that was not (its CIFs are in neither list).
struct Outcome {
  std::vector<Firm> firms;
  std::vector<std::string> invalid;
  std::optional<util::Error> error;
};

class Client {
 public:
  explicit Client(Endpoint endpoint, std::shared_ptr<Pacer> pacer = ProcessPacer());

  // Looks the queries up: each CIF checked (an "RO" in front is fine), the
  // same CIF and date asked once, batches of kBatch in the given order,
  // each after the pacer's wait. The first batch that fails ends the
  // look-up (its error in the outcome), as does a stop: the batches not
  // sent are left for another time.
  Outcome Lookup(const std::vector<Query>& queries, std::stop_token stop = {});

  // One batch (at most kBatch queries of checked CIFs), paced, a redirect
  // on the register's own host followed (paced as a request of its own, at
  // most kMaxRedirects). The error's kind: net's kinds for the exchange,
  // kServerError for a 5xx, kRefused for any other status than 200 (a 404
  // that is the service's "none of these is known" is an answer),
  // ParseAnswer's for the body, kStopped when stop ended it (also under
  // way: the exchange is given up within a second).
  util::Result<std::vector<Firm>> lookupBatch(const std::vector<Query>& batch,
                                              std::stop_token stop = {});

  // The clock that stamps the answers (seconds since 1970); tests set it.
  std::function<std::int64_t()> now;

 private:
  Endpoint endpoint_;
  std::shared_ptr<Pacer> pacer_;
  std::unique_ptr<net::Client> http_;
};

inline constexpr int kMaxRedirects = 3;
inline constexpr std::string_view kServerError = "registry-5xx";
inline constexpr std::string_view kRefused = "registry-status";
inline constexpr std::string_view kStopped = "registry-stopped";

// The present moment as seconds since 1970.
std::int64_t SystemNow();
// The local calendar date of a moment, YYYY-MM-DD.
std::string LocalDate(std::int64_t at);

}  // namespace kelvarin::registry

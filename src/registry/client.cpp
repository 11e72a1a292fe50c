/*
 * Turns a list of queries into paced POST requests and gathers the firms answered. Lookup cleans
 * and deduplicates the queries and cuts them into batches; lookupBatch sends one batch, follows
 * redirects by hand and hands the body to ParseAnswer. Every request is bracketed by the pacer's
 * wait and done, and clients that hold the same pacer share its booking and its gap. A failed
 * batch ends the look-up but keeps the firms already gathered.
 */
#include "registry/client.hpp"

#include <fmt/format.h>

#include <ctime>
#include <set>
#include <utility>

#include "registry/cif.hpp"
#include "util/text.hpp"

namespace kelvarin::registry {

Endpoint Endpoint::fromBuild() {
  Endpoint e;
  e.url = KELVARIN_REGISTRY_URL;
  e.extraCaFile = KELVARIN_EXTRA_CA_FILE;
  return e;
}

bool Pacer::wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop.stop_requested()) return false;
    if (busy_) {
      // The lock is released while waiting, so another caller may book first; going round the loop
      // checks the stop, the booking and the gap afresh.
      cv_.wait(lock, stop, [&] { return !busy_; });
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    // No request has ended yet when lastEnd_ is empty, so the first one starts at once.
    if (!lastEnd_ || now - *lastEnd_ >= gap_) {
      busy_ = true;
      return true;
    }
    // Woken early by a stop or by another request's end, which moves the
    // moment to wait for.
    cv_.wait_until(lock, stop, *lastEnd_ + gap_, [] { return false; });
  }
}

void Pacer::done() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    lastEnd_ = std::chrono::steady_clock::now();
  }
  // Woken after the lock is released; all waiters wake, and the first to find busy_ false and the
  // gap over takes the booking.
  cv_.notify_all();
}

std::shared_ptr<Pacer> ProcessPacer() {
  static const std::shared_ptr<Pacer> pacer = std::make_shared<Pacer>();
  return pacer;
}

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string LocalDate(std::int64_t at) {
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024-01.
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Client::Client(Endpoint endpoint, std::shared_ptr<Pacer> pacer)
    : now(&SystemNow), endpoint_(std::move(endpoint)), pacer_(std::move(pacer)) {
  net::Options o;
  o.timeout = endpoint_.timeout;
  o.extraCaFile = endpoint_.extraCaFile;
  o.proxyFromEnvironment = true;
  // Redirects are followed here, each paced as a request of its own, and
  // only on the register's own host, over https.
  o.redirects = net::Redirects::none;
  http_ = std::make_unique<net::Client>(std::move(o));
}

util::Result<std::vector<Firm>> Client::lookupBatch(const std::vector<Query>& batch,
                                                    std::stop_token stop) {
  const auto stopped = [] {
    return util::Error("stopped", std::string(kStopped)).withFault(util::Fault::Stopped);
  };
  http_->watch(stop);
  std::string url = endpoint_.url;
  util::Result<net::Response> res = util::Error("no request");
  for (int hop = 0;; ++hop) {
    if (!pacer_->wait(stop)) return stopped();
    res = http_->post(url, EncodeRequest(batch), "application/json", {"Accept: application/json"},
                      net::limits::kRegistryAnswer);
    // Comes before the result is looked at, so a failed request frees the pacer too, and the next
    // hop does not wait on this call's own booking.
    pacer_->done();
    if (!res) break;
    const net::Response& r = *res;
    if (r.status < 300 || r.status > 399 || r.location.empty()) break;
    // Hops 0 to 3 may each send, so a batch costs at most four requests; a redirect in answer to
    // the fourth is refused.
    if (hop == kMaxRedirects) {
      return util::Error(fmt::format("POST {}: more than {} redirects", endpoint_.url, kMaxRedirects),
                         std::string(kRefused))
          .withFault(util::Fault::HttpStatus);
    }
    // Checked against the address just used, which after a redirect is no longer the endpoint's
    // own.
    const auto next = net::SameOriginHttpsTarget(url, r.location);
    if (!next) {
      return util::Error(fmt::format("POST {}: redirect to {} refused: only https to the "
                                     "register's own host is followed",
                                     endpoint_.url, util::quote(r.location)),
                         std::string(net::kExchange))
          .withFault(util::Fault::HttpStatus);
    }
    url = *next;
  }
  if (!res) {
    util::Error cause = std::move(res).takeError();
    if (cause.fault() == util::Fault::Stopped) return stopped();
    // Copied out first, as cause is given away in the call that uses its text.
    const std::string text = cause.text();
    return util::wrapf(std::move(cause), "POST {}: {}", endpoint_.url, text);
  }
  const net::Response& r = *res;
  // The status alone is not enough: a 404 with any other body is an error. ParseAnswer applies the
  // same test, so both agree on what counts as an answer.
  const bool notFound = r.status == 404 && IsNotFoundAnswer(r.body);
  if (r.status != 200 && !notFound) {
    const bool server = r.status >= 500 && r.status <= 599;
    return util::Error(fmt::format("POST {}: HTTP {}: {}", endpoint_.url, r.status,
                                   util::truncateChars(r.body, 200)),
                       std::string(server ? kServerError : kRefused))
        .withFault(server ? util::Fault::ServerError : util::Fault::HttpStatus);
  }
  // The clock is read once, so all firms of a batch carry the same fetchedAt.
  auto firms = ParseAnswer(r.body, batch, now());
  if (!firms) {
    util::Error cause = std::move(firms).takeError();
    const std::string text = cause.text();
    return util::wrapf(std::move(cause), "POST {}: {}", endpoint_.url, text);
  }
  return firms;
}

Outcome Client::Lookup(const std::vector<Query>& queries, std::stop_token stop) {
  Outcome out;
  std::vector<Query> checked;
  std::set<std::pair<std::string, std::string>> seen;
  for (const Query& q : queries) {
    const auto cif = NormalCif(q.cif);
    if (!cif) {
      out.invalid.push_back(q.cif);
      continue;
    }
    // Compared after cleaning: "RO124" and "124" on one date are asked once, on two dates twice.
    if (seen.emplace(*cif, q.date).second) checked.push_back(Query{*cif, q.date});
  }
  // 250 checked queries go as 0-99, 100-199 and 200-249; the min below keeps the last batch within
  // the list.
  for (std::size_t at = 0; at < checked.size(); at += kBatch) {
    if (stop.stop_requested()) break;
    const std::vector<Query> batch(
        checked.begin() + static_cast<std::ptrdiff_t>(at),
        checked.begin() + static_cast<std::ptrdiff_t>(std::min(checked.size(), at + kBatch)));
    auto firms = lookupBatch(batch, stop);
    if (!firms) {
      // A service that failed one request is left alone until the next
      // look-up: a retry storm is what gets a client blocked.
      if (!firms.error().is(kStopped)) out.error = std::move(firms).takeError();
      break;
    }
    for (Firm& f : *firms) out.firms.push_back(std::move(f));
  }
  return out;
}

}  // namespace kelvarin::registry

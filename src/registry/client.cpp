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
    const auto now = std::chrono::steady_clock::now();
    if (!last_ || now - *last_ >= gap_) {
      last_ = now;
      return true;
    }
    // Woken early only by a stop; another waiter books its own turn.
    cv_.wait_until(lock, stop, *last_ + gap_, [] { return false; });
  }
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
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Client::Client(Endpoint endpoint, std::shared_ptr<Pacer> pacer)
    : now(&SystemNow), endpoint_(std::move(endpoint)), pacer_(std::move(pacer)) {
  net::Options o;
  o.timeout = endpoint_.timeout;
  o.extraCaFile = endpoint_.extraCaFile;
  o.proxyFromEnvironment = true;
  // A redirect may only stay on the register's own host, over https.
  o.redirects = net::Redirects::sameOriginHttps;
  o.maxRedirects = 3;
  http_ = std::make_unique<net::Client>(std::move(o));
}

util::Result<std::vector<Firm>> Client::lookupBatch(const std::vector<Query>& batch,
                                                    std::stop_token stop) {
  if (!pacer_->wait(stop)) return util::Error("stopped", std::string(kStopped));
  auto res = http_->post(endpoint_.url, EncodeRequest(batch), "application/json",
                         {"Accept: application/json"}, net::limits::kRegistryAnswer);
  if (!res) {
    util::Error cause = std::move(res).takeError();
    const std::string text = cause.text();
    return util::wrapf(std::move(cause), "POST {}: {}", endpoint_.url, text);
  }
  const net::Response& r = *res;
  if (r.status != 200) {
    const bool server = r.status >= 500 && r.status <= 599;
    return util::Error(fmt::format("POST {}: HTTP {}: {}", endpoint_.url, r.status,
                                   util::truncateChars(r.body, 200)),
                       std::string(server ? kServerError : kRefused))
        .withFault(server ? util::Fault::ServerError : util::Fault::HttpStatus);
  }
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
    if (seen.emplace(*cif, q.date).second) checked.push_back(Query{*cif, q.date});
  }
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

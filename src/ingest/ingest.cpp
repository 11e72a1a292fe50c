#include "ingest/ingest.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <utility>
#include <vector>

#include "util/text.hpp"

namespace kelvarin::ingest {

namespace {

// What stands in an error text where the endpoint echoed the API key.
constexpr std::string_view kKeyHidden = "[API key]";

// localhost, 127.0.0.0/8 and ::1: names and addresses that never leave the
// machine.
bool isLoopback(std::string host) {
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host == "localhost" || host == "[::1]") return true;
  unsigned char addr[4];
  return ::inet_pton(AF_INET, host.c_str(), addr) == 1 && addr[0] == 127;
}

// The URL must parse before anything is sent; a scheme other than http or
// https parses but can only fail as an exchange, without touching the
// network.
util::Result<void> checkUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return util::Error("parse URL: out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return util::Error(fmt::format("parse {}: {}", util::quote(url), curl_url_strerror(rc)), "url");
  }
  auto part = [&](CURLUPart what) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), what, &v, 0) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
    return out;
  };
  const std::string s = part(CURLUPART_SCHEME);  // curl gives it in lower case
  if (s != "http" && s != "https") {
    util::Error cause(fmt::format("unsupported protocol scheme {}", util::quote(s)),
                      std::string(net::kExchange));
    std::string text = cause.text();
    return util::wrapf(std::move(cause), "ingest POST: {}", text);
  }
  // In clear, the API key and every invoice would cross the network readable
  // by anyone on the way; only this machine's own endpoint may be plain.
  if (const std::string host = part(CURLUPART_HOST); s == "http" && !isLoopback(host)) {
    util::Error cause(
        fmt::format("plain http to {} refused: use https (plain http only to this machine)",
                    util::quote(host)),
        std::string(net::kExchange));
    std::string text = cause.text();
    return util::wrapf(std::move(cause), "ingest POST: {}", text);
  }
  return {};
}

// A header value must not carry control characters: a line break in the key
// would start a header of its own.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string hideKey(std::string text, const std::string& key) {
  if (key.empty()) return text;
  for (std::size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + kKeyHidden.size())) {
    text.replace(at, key.size(), kKeyHidden);
  }
  return text;
}

}  // namespace

Endpoint Endpoint::fromBuild() {
  Endpoint e;
  e.extraCaFile = KELVARIN_EXTRA_CA_FILE;
  return e;
}

Client::Client(std::string url, std::string apiKey, std::unique_ptr<net::Client> http)
    : url_(std::move(url)), apiKey_(std::move(apiKey)), http_(std::move(http)) {}

util::Result<void> Client::Push(std::string_view data, std::string_view kind,
                                const anaf::Message& m) const {
  if (auto ok = checkUrl(url_); !ok) return std::move(ok).takeError();

  // Every text part goes out, also when empty, as the field's text unchanged;
  // the file comes last.
  std::vector<net::FormPart> parts{
      {"anaf_message_id", m.ID, "", ""},
      {"tip", m.Tip, "", ""},
      {"cif", m.CIF, "", ""},
      {"data_creare", m.DataCreare, "", ""},
      {"id_solicitare", m.IDSolicit, "", ""},
      {"detalii", m.Detalii, "", ""},
      {"file", data, "mesaj." + std::string(kind), "application/octet-stream"},
  };
  // Sent also with an empty key: the endpoint then sees "Bearer " and answers
  // for itself.
  if (!validHeaderValue(apiKey_)) {
    util::Error cause("invalid header field value for \"Authorization\"",
                      std::string(net::kExchange));
    std::string text = cause.text();
    return util::wrapf(std::move(cause), "ingest POST: {}", text);
  }
  const std::vector<std::string> headers{"Authorization: Bearer " + apiKey_};

  // The status is the answer; the body is only ever shown in part, in an
  // error. A body past the cap is cut there, not a failure: an endpoint that
  // takes the upload and answers at length must not have it sent again on
  // every pass.
  auto res = http_->postForm(url_, parts, headers, net::limits::kIngestAnswer,
                             net::PastCap::keepStart);
  if (!res) {
    util::Error cause = std::move(res).takeError();
    std::string text = hideKey(cause.text(), apiKey_);
    return util::wrapf(std::move(cause), "ingest POST: {}", text);
  }
  const net::Response& r = *res;
  if (r.status < 200 || r.status > 299) {
    // The endpoint may echo the request's Authorization header; the key is
    // hidden before the text is cut, so no part of it can remain.
    const std::string body = hideKey(r.body, apiKey_);
    const bool key = r.status == 401 || r.status == 403;
    return util::errorf("ingest POST: HTTP {}: {}", r.status, util::truncateChars(body, 300))
        .withFault(key ? util::Fault::IngestKeyRefused : util::Fault::IngestRefused);
  }
  return {};
}

std::unique_ptr<Client> New(std::string url, std::string apiKey, const Endpoint& endpoint) {
  if (url.empty()) return nullptr;
  net::Options o;
  o.timeout = endpoint.timeout;
  o.tls12Only = false;
  o.extraCaFile = endpoint.extraCaFile;
  o.proxyFromEnvironment = true;
  o.cookieJar = false;
  // No redirect is followed: a 302 would turn the upload into a GET of a
  // login page whose 200 passed for success, a 307 would post the invoice to
  // another host. Any 3xx is a failed upload, sent again by the next pass.
  o.redirects = net::Redirects::none;
  return std::make_unique<Client>(std::move(url), std::move(apiKey),
                                  std::make_unique<net::Client>(std::move(o)));
}

}  // namespace kelvarin::ingest

// The SPV REST client: the message list of a CIF and the download of one
// message, over an HTTP client that presents the certificate SPV accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "anaf/message.hpp"
#include "net/client.hpp"
#include "util/error.hpp"

namespace kelvarin::anaf {

// Error kinds, for callers that sort failures: the server failed (HTTP 5xx),
// the certificate was not let through (302, 401, 403), an HTML page came
// where JSON or a message was due (the gateway's hang-up page, among others).
inline constexpr std::string_view kServerError = "server-error";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kNotJson = "not-json";

struct Downloaded {
  std::string data;
  std::string kind;  // "zip", "pdf" or "bin"
};

// Where and how the client meets SPV. The defaults come from the build
// (KELVARIN_SPV_BASE_URL, KELVARIN_EXTRA_CA_FILE); tests point them at a
// local stand-in and shorten the time-out.
struct Endpoint {
  std::string baseUrl;  // no trailing "/"
  std::string extraCaFile;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};

  static Endpoint fromBuild();
};

class Client {
 public:
  explicit Client(std::unique_ptr<net::Client> http, std::string baseUrl);

  util::Result<std::vector<Message>> ListMessages(std::int64_t days, std::string_view cif);
  util::Result<Downloaded> Download(std::string_view id);

  net::Client& http() { return *http_; }

 private:
  util::Result<net::Response> get(std::string_view path, std::size_t maxBody);

  std::unique_ptr<net::Client> http_;
  std::string baseUrl_;
};

// A new client, new in all its layers, presenting `cert`: TLS 1.2 exactly,
// its own cookie jar and connections, no proxy, redirects (10 at most) only
// over https to the base URL's own host. A list answer is capped at
// net::limits::kListBody and kListElements, a download at kDownloadBody.
std::unique_ptr<Client> New(net::Credential cert, const Endpoint& endpoint = Endpoint::fromBuild());

// The answer readers, exposed for tests and fuzzing. `body` is the raw body.
util::Result<std::vector<Message>> readList(std::string_view contentType, std::string_view body);
util::Result<Downloaded> readDownload(std::string_view id, std::string_view contentType,
                                     std::string body);
std::string sniffKind(std::string_view body);
// An HTML page as one line of text, for error messages.
std::string snippet(std::string_view body);
// URL query component escaping: space as "+", unreserved bytes kept, every
// other byte as %XX.
std::string queryEscape(std::string_view s);

}  // namespace kelvarin::anaf

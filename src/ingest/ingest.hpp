// The ingest client: one multipart/form-data POST per stored message, with a
// Bearer API key.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "anaf/message.hpp"
#include "net/client.hpp"
#include "util/error.hpp"

namespace kelvarin::ingest {

// Test seam: an extra trusted CA and a shorter time-out. The product uses
// the defaults (system trust store, 60 s).
struct Endpoint {
  std::string extraCaFile;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};

  static Endpoint fromBuild();
};

class Client {
 public:
  Client(std::string url, std::string apiKey, std::unique_ptr<net::Client> http);

  // Uploads the bytes as "mesaj.<kind>" with the message's six fields,
  // streamed from `data` without a copy. No error means the endpoint answered
  // 2xx; a redirect is never followed and fails like any other status. The
  // answer's body is kept up to net::limits::kIngestAnswer and cut there: a
  // 2xx with a longer (or endless) body is still a success.
  util::Result<void> Push(std::string_view data, std::string_view kind,
                          const anaf::Message& m) const;

  // Uploads from now on end within a second once stop is requested
  // (net::Client::watch).
  void watch(std::stop_token stop) { http_->watch(std::move(stop)); }

 private:
  std::string url_;
  std::string apiKey_;
  std::unique_ptr<net::Client> http_;
};

// None (null) when url is empty; the key is kept as given, even empty. A
// plain http URL is refused at Push unless its host is this machine.
std::unique_ptr<Client> New(std::string url, std::string apiKey,
                            const Endpoint& endpoint = Endpoint::fromBuild());

}  // namespace kelvarin::ingest

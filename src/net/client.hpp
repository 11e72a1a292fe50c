// The HTTP layer: one Client per use, each with its own connections, TLS
// settings and (optionally) its own in-memory cookie jar. Built on libcurl;
// one Client is used by one thread at a time.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/inflate.hpp"
#include "net/limits.hpp"
#include "util/error.hpp"

namespace kelvarin::net {

// A client certificate as the TLS layer presents it: the chain (the client's
// own certificate first, then its issuers) and the private key. The key may
// live on a token: it is only ever asked to sign.
struct Credential {
  std::vector<std::string> chainDer;  // DER-encoded X.509 certificates
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> leaf;  // the parsed client certificate, or null
};

// Which redirects a client follows.
enum class Redirects {
  follow,           // any, over http or https, up to maxRedirects
  sameOriginHttps,  // only https to the scheme, host and port of the request
  none,             // none: a 3xx is the final answer
};

struct Options {
  // Covers connection, handshakes (renegotiations included), redirects and
  // reading the whole answer.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // TLS 1.2 as both the lowest and the highest version.
  bool tls12Only = false;
  // Presented on every certificate request of the server, renegotiations
  // included. Empty chain: no client certificate.
  Credential credential;
  // A PEM file of CAs trusted beside the system store; empty for none.
  std::string extraCaFile;
  // false: straight to the host, whatever the environment says; true: the
  // proxy variables of the process environment apply.
  bool proxyFromEnvironment = false;
  // An in-memory cookie jar that lives as long as the Client.
  bool cookieJar = false;
  // Redirects followed in a row; one more fails the request.
  long maxRedirects = 10;
  // With sameOriginHttps a redirect elsewhere fails the request before any
  // connection to the other place is made, and the client certificate is
  // only ever installed for the request's own host.
  Redirects redirects = Redirects::follow;
};

struct Response {
  long status = 0;
  std::string contentType;  // empty when the header is absent
  std::string body;
  // The body is only its start: it ran past the cap, and the request asked
  // to keep the start (PastCap::keepStart).
  bool bodyCut = false;
  // The final answer's Location header, as sent (a redirect not followed).
  std::string location;
};

// A redirect's target resolved against the URL it answered, when it is
// https on the same scheme, host and port; nothing otherwise.
std::optional<std::string> SameOriginHttpsTarget(const std::string& from,
                                                 const std::string& location);

// What a request does with an answer whose body runs past its cap.
enum class PastCap {
  // The exchange stops with a kBody error (its cause of kind kTooLarge).
  fail,
  // The exchange stops there and the answer stands: its status, with the
  // body's start up to the cap (Response::bodyCut). For answers whose status
  // is what counts and whose body is only ever shown in part.
  keepStart,
};

// The value is not copied: it must stay alive until postForm returns. A
// file part is streamed from it.
struct FormPart {
  std::string name;
  std::string_view value;  // text, or the file bytes when fileName is set
  std::string fileName;  // empty: a plain text part without Content-Type
  std::string contentType;  // only for file parts
};

// Error kinds, for callers that sort failures.
inline constexpr std::string_view kExchange = "exchange";  // no answer was had
inline constexpr std::string_view kBody = "body";  // the answer's body broke off
inline constexpr std::string_view kTimeout = "timeout";
// kTooLarge (net/inflate.hpp): the body grew past the request's cap.
// Causes under a kExchange error: the host could not be resolved or
// connected to, or its certificate was not trusted.
inline constexpr std::string_view kUnreachable = "unreachable";
inline constexpr std::string_view kUntrusted = "untrusted";

// A client certificate's private key that fails inside a handshake for a
// reason of its own (a token that did not answer) says so here, on the
// thread that signs, which is the one running the exchange: the exchange
// then fails with this error (kind kExchange around it) rather than with
// the transport's word that the handshake broke off.
void noteKeyFailure(util::Error e);

// Checks that libcurl does TLS with OpenSSL, the library whose SSL_CTX the
// client certificate callback is given (a token key is an OpenSSL key), and
// selects it where libcurl was built with several backends. Call before the
// first client is made. The error names the backend found.
util::Result<void> RequireOpenSslBackend();

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A GET of url. The final answer after redirects is returned whatever its
  // status. An error of kind kExchange when no answer was had (connection,
  // TLS, time-out, too many redirects), of kind kBody when the final answer's
  // body could not be read to its end; the text is the transport's own. The
  // body (gzip undone as it arrives) may not grow past maxBody: past it the
  // exchange stops at once with a kBody error whose cause is of kind
  // kTooLarge.
  util::Result<Response> get(const std::string& url,
                             std::size_t maxBody = limits::kDefaultBody);

  // A multipart/form-data POST with a fresh random boundary, the parts in the
  // given order, and extra headers ("Name: value"). File parts are streamed
  // from the caller's bytes, never copied.
  util::Result<Response> postForm(const std::string& url, const std::vector<FormPart>& parts,
                                  const std::vector<std::string>& headers,
                                  std::size_t maxBody = limits::kDefaultBody,
                                  PastCap pastCap = PastCap::fail);

  // A POST of body as it is, with its Content-Type and extra headers
  // ("Name: value"); the answer as for get.
  util::Result<Response> post(const std::string& url, std::string_view body,
                              std::string_view contentType,
                              const std::vector<std::string>& headers = {},
                              std::size_t maxBody = limits::kDefaultBody);

  // Every exchange from now on watches stop: once it is requested, the
  // exchange under way ends within a second (a stalled one included), and
  // later ones end at once, with an error of fault Stopped (kind kExchange,
  // or kBody once the final answer's headers came).
  void watch(std::stop_token stop);

  // The values of the cookies the jar holds, for tests ("name=value" lines).
  std::vector<std::string> cookies() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvarin::net

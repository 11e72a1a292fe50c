#include "net/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stop_token>
#include <utility>

#include "net/client_tls.hpp"
#include "util/text.hpp"

namespace kelvarin::net {

namespace {

// curl_global_init once per process, before the first handle.
void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// The hosts that go straight, not through an environment proxy: those the
// environment names (NO_PROXY, no_proxy) and this machine's loopback.
const std::string& noProxy() {
  static const std::string list = [] {
    std::string l = "localhost,127.0.0.0/8,::1";
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') {
        if (std::string_view(v) == "*") return std::string("*");
        l += ",";
        l += v;
      }
    }
    return l;
  }();
  return list;
}

using detail::opensslErrors;
using detail::takeKeyFailure;
using detail::PeerAlert;
using detail::takePeerAlert;

constexpr std::string_view kStoppedText = "the exchange was stopped: the run is ending";

// An error of the exchange layer; every one carries its fault.
util::Error exchangeError(std::string text, util::Fault fault = util::Fault::NoAnswer) {
  return util::Error(std::move(text), std::string(kExchange)).withFault(fault);
}
using detail::X509Ptr;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Mime = std::unique_ptr<curl_mime, MimeFree>;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Scheme, host and port of a URL, as libcurl reads it ("" when it does not
// parse). Hosts are compared as libcurl normalises them (lower case).
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
  std::string text() const { return scheme + "://" + host + (port.empty() ? "" : ":" + port); }
};

Origin originOf(const std::string& url, const std::string& base = {}) {
  Origin o;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return o;
  if (!base.empty() && curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return o;
  }
  // Set over a base, a relative location is resolved against it.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return o;
  }
  auto part = [&](CURLUPart what, unsigned flags) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), what, &v, flags) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
    return out;
  };
  o.scheme = part(CURLUPART_SCHEME, 0);
  o.host = part(CURLUPART_HOST, 0);
  for (char& c : o.host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  o.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return o;
}

}  // namespace

struct Client::Impl {
  Options options;
  CURLSH* share = nullptr;
  CURL* curl = nullptr;  // the handle of the last request
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // What the TLS context gets on every connection, made ready once.
  std::vector<X509Ptr> extraCas;
  std::vector<X509Ptr> chain;  // leaf first
  std::string setupError;      // why the options cannot work; reported per request
  std::string callbackError;   // set by the TLS context callback when it fails
  // The run this client works for: a stop ends the exchange under way.
  std::stop_token stop;

  // The exchange in progress.
  Response response;
  std::size_t maxBody = limits::kDefaultBody;
  PastCap pastCap = PastCap::fail;
  bool stoppedAtCap = false;           // the body reached the cap and its start was kept
  Origin requestOrigin;                // where the request was sent first
  std::string location;                // of the current header block
  std::unique_ptr<Inflater> inflater;  // of the final answer, when it is gzip
  bool bodyStarted = false;
  std::string bodyError;  // why the body was refused while it arrived
  std::string bodyErrorKind;
  bool finalHeaders = false;    // the header block of the final answer is complete
  bool sawLocation = false;     // the current header block carries a Location
  std::string contentEncoding;  // of the current header block
  bool inHeaders = false;

  explicit Impl(Options o) : options(std::move(o)) {
    globalInit();
    loadExtraCas();
    loadChain();
    // The connections and the cookie jar live in the share; each request
    // gets a fresh easy handle on it (startExchange).
    share = curl_share_init();
    if (share == nullptr) {
      setupError = "curl_share_init failed";
      return;
    }
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (options.cookieJar) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    if (share != nullptr) curl_share_cleanup(share);
  }

  void loadExtraCas() {
    if (options.extraCaFile.empty()) return;
    if (auto cas = detail::ReadCaFile(options.extraCaFile)) {
      extraCas = std::move(*cas);
    } else {
      setupError = cas.error().text();
    }
  }

  void loadChain() {
    if (auto c = detail::ParseChain(options.credential.chainDer, bool(options.credential.key))) {
      chain = std::move(*c);
    } else {
      setupError = c.error().text();
    }
  }

  void configure() {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     options.redirects == Redirects::sameOriginHttps ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.redirects == Redirects::none ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.maxRedirects);
    // gzip is asked for and undone here rather than by libcurl, which takes a
    // gzip stream cut short for a whole answer.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (!options.proxyFromEnvironment) {
      // An empty proxy disables every proxy, the environment's included.
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
    } else {
      // The environment's proxy, but never for this machine itself: a proxy
      // cannot reach a loopback endpoint on the user's behalf.
      curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy().c_str());
    }
    curl_easy_setopt(curl, CURLOPT_SHARE, share);
    if (options.cookieJar) curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    if (options.tls12Only) {
      curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                           static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Every new connection makes a full handshake: no TLS session is kept.
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Impl::sslContext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    if (stop.stop_possible()) {
      // libcurl calls this at least once a second, also while nothing
      // arrives: a stalled exchange sees the stop within that.
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
  }

  static int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(userdata)->stop.stop_requested() ? 1 : 0;
  }

  // Called by libcurl with each new connection's SSL_CTX, before the
  // handshake: trust the extra CAs, install the client certificate.
  static CURLcode sslContext(CURL* handle, void* sslctx, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    static const std::vector<X509Ptr> kNone;
    const bool present = !self->chain.empty() && self->mayPresentCertificate(handle);
    if (auto failed = detail::InstallOnContext(static_cast<SSL_CTX*>(sslctx), self->extraCas,
                                               present ? self->chain : kNone,
                                               self->options.credential.key.get())) {
      self->callbackError = std::move(failed->text);
      return static_cast<CURLcode>(failed->curlCode);
    }
    return CURLE_OK;
  }

  // With redirects fenced, the certificate goes to the request's own host
  // only. The redirect check stops a foreign hop before it connects; this
  // holds even if that check were bypassed.
  bool mayPresentCertificate(CURL* handle) const {
    if (options.redirects != Redirects::sameOriginHttps) return true;
    char* url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
      return false;
    }
    return originOf(url) == requestOrigin;
  }

  // The body as it arrives: gzip undone here, every byte counted against the
  // cap, so that neither a bomb nor an endless answer outgrows it and the
  // whole work stays inside the exchange's time-out.
  static size_t onBody(char* data, size_t size, size_t n, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const std::string_view chunk(data, size * n);
    if (!self->finalHeaders) return chunk.size();  // a followed redirect's body
    std::string& body = self->response.body;
    if (!self->bodyStarted) {
      self->bodyStarted = true;
      if (self->contentEncoding.size() == 4 && startsWithNoCase(self->contentEncoding, "gzip")) {
        self->inflater = std::make_unique<Inflater>(self->maxBody);
      } else {
        // A known length is taken at its word for the room it needs (one
        // buffer, no regrowth copies), or refused before any byte is kept.
        curl_off_t length = -1;
        if (curl_easy_getinfo(self->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                CURLE_OK &&
            length > 0) {
          if (static_cast<std::uint64_t>(length) > self->maxBody) {
            if (self->pastCap == PastCap::fail) {
              return self->refuse(capText(self->maxBody), kTooLarge);
            }
            length = static_cast<curl_off_t>(self->maxBody);
          }
          body.reserve(static_cast<std::size_t>(length));
        }
      }
    }
    if (self->inflater) {
      if (auto ok = self->inflater->feed(chunk, body); !ok) {
        if (ok.error().kind() == kTooLarge && self->pastCap == PastCap::keepStart) {
          return self->stopAtCap();
        }
        return self->refuse(ok.error().text(), ok.error().kind());
      }
      return chunk.size();
    }
    const std::size_t room = self->maxBody - std::min(self->maxBody, body.size());
    if (chunk.size() > room) {
      if (self->pastCap == PastCap::fail) return self->refuse(capText(self->maxBody), kTooLarge);
      appendWithinCap(body, chunk.substr(0, room), self->maxBody);
      return self->stopAtCap();
    }
    appendWithinCap(body, chunk, self->maxBody);
    return chunk.size();
  }

  // Ends the transfer with the body's start kept; perform() reports the
  // answer rather than the stop.
  size_t stopAtCap() {
    stoppedAtCap = true;
    response.bodyCut = true;
    return 0;
  }

  // Stops the transfer: libcurl ends it at once when a write callback takes
  // fewer bytes than it was given.
  size_t refuse(std::string text, std::string_view kind) {
    bodyError = std::move(text);
    bodyErrorKind = kind;
    response.body.clear();
    response.body.shrink_to_fit();
    return 0;
  }

  // Tells the final answer's header block from those of interim answers (1xx)
  // and of redirects that will be followed, so a failure can be sorted into
  // "no answer" and "the answer's body broke off".
  static size_t onHeader(char* data, size_t size, size_t n, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    std::string_view line(data, size * n);
    if (!self->inHeaders) {
      // A status line: a new answer begins.
      self->inHeaders = true;
      self->finalHeaders = false;
      self->sawLocation = false;
      self->contentEncoding.clear();
      self->location.clear();
      self->response.body.clear();
    }
    if (startsWithNoCase(line, "location:")) {
      self->sawLocation = true;
      self->location = trimmed(line.substr(std::string_view("location:").size()));
    }
    if (startsWithNoCase(line, "content-encoding:")) {
      self->contentEncoding = trimmed(line.substr(std::string_view("content-encoding:").size()));
    }
    if (line == "\r\n" || line == "\n") {
      self->inHeaders = false;
      long code = 0;
      curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &code);
      bool interim = code >= 100 && code < 200;
      bool followed = code >= 300 && code < 400 && self->sawLocation &&
                      self->options.redirects != Redirects::none;
      self->finalHeaders = !interim && !followed;
      if (followed && self->options.redirects == Redirects::sameOriginHttps) {
        char* current = nullptr;
        curl_easy_getinfo(self->curl, CURLINFO_EFFECTIVE_URL, &current);
        const Origin to = originOf(self->location, current != nullptr ? current : "");
        if (to.scheme != "https" || !(to == self->requestOrigin)) {
          // Stopped before libcurl connects anywhere: no cookie, no request
          // and no certificate reach the other place.
          self->callbackError =
              "redirect to " + (to.host.empty() ? "\"" + self->location + "\"" : to.text()) +
              " refused: only https to " + self->requestOrigin.text() + " is followed";
          return 0;
        }
      }
    }
    return size * n;
  }

  // A fresh easy handle on the share: the connections and cookies stay. A
  // handle kept across requests would also keep libcurl's count of retries
  // on reused connections found dead, and the sixth such race in the life of
  // a long-lived client would fail its request.
  util::Result<void> startExchange(const std::string& url, std::size_t cap,
                                   PastCap past = PastCap::fail) {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl = curl_easy_init();
    if (curl == nullptr) return exchangeError("curl_easy_init failed");
    if (stop.stop_requested()) return exchangeError(std::string(kStoppedText), util::Fault::Stopped);
    configure();
    response = Response{};
    finalHeaders = false;
    sawLocation = false;
    contentEncoding.clear();
    location.clear();
    inHeaders = false;
    errorBuffer[0] = '\0';
    callbackError.clear();
    maxBody = cap;
    pastCap = past;
    stoppedAtCap = false;
    requestOrigin = originOf(url);
    inflater.reset();
    bodyStarted = false;
    bodyError.clear();
    bodyErrorKind.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    return {};
  }

  util::Result<Response> perform() {
    // Left by an earlier exchange, they say nothing of this one.
    (void)takeKeyFailure();
    (void)takePeerAlert();
    CURLcode rc = curl_easy_perform(curl);
    // A failure of the key and the server's alert are noted on this thread,
    // which runs the handshake; taken here so that they never outlive this
    // exchange.
    std::optional<util::Error> keyFailure = takeKeyFailure();
    const std::optional<PeerAlert> peerAlert = takePeerAlert();
    // The write callback stopped the transfer at the cap on purpose.
    if (rc == CURLE_WRITE_ERROR && stoppedAtCap) rc = CURLE_OK;
    if (rc == CURLE_OK && inflater && !stoppedAtCap) {
      if (auto ok = inflater->finish(); !ok) {
        bodyError = ok.error().text();
        bodyErrorKind = ok.error().kind();
      }
    }
    inflater.reset();
    if (!bodyError.empty()) {
      response = Response{};
      // An answer too large is what the server sent, not a lost one.
      const util::Fault fault = bodyErrorKind == kTooLarge ? util::Fault::TooLarge : util::Fault::Cut;
      return util::Error(bodyError, std::string(kBody))
          .withFault(fault)
          .withCause(util::Error(bodyError, bodyErrorKind));
    }
    if (rc != CURLE_OK) {
      std::string text;
      if (!callbackError.empty()) {
        text = callbackError;
      } else if (errorBuffer[0] != '\0') {
        text = errorBuffer;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      } else {
        text = curl_easy_strerror(rc);
      }
      // A private key that failed inside the handshake says why itself: the
      // transport's text would only tell that the handshake broke off.
      if (keyFailure) {
        return util::Error(keyFailure->text(), std::string(kExchange))
            .withCause(std::move(*keyFailure));
      }
      bool timeout = rc == CURLE_OPERATION_TIMEDOUT;
      util::Error err(text, std::string(finalHeaders ? kBody : kExchange));
      err = std::move(err).withFault(finalHeaders ? util::Fault::Cut : util::Fault::NoAnswer);
      if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
        return util::Error(std::string(kStoppedText), std::string(finalHeaders ? kBody : kExchange))
            .withFault(util::Fault::Stopped);
      }
      if (peerAlert) {
        // After the server asked for the certificate, its alert refuses
        // that certificate: an answer. Before, it refuses the TLS this
        // client speaks, whichever certificate it would have had.
        return std::move(err).withFault(peerAlert->afterCertificateRequest
                                            ? util::Fault::TlsRefused
                                            : util::Fault::TlsUnspoken);
      }
      if (timeout) {
        err = std::move(err)
                  .withFault(util::Fault::Timeout)
                  .withCause(util::Error(text, std::string(kTimeout)));
      } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
                 rc == CURLE_COULDNT_CONNECT) {
        err = std::move(err)
                  .withFault(util::Fault::Unreachable)
                  .withCause(util::Error(text, std::string(kUnreachable)));
      } else if (rc == CURLE_PEER_FAILED_VERIFICATION) {
        err = std::move(err)
                  .withFault(util::Fault::Untrusted)
                  .withCause(util::Error(text, std::string(kUntrusted)));
      }
      return err;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (sawLocation) response.location = location;
    char* ct = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) {
      response.contentType = ct;
    }
    // Only gzip was undone (onBody), as it is the only coding asked for; any
    // other coding reaches the caller as it came.
    return std::move(response);
  }
};

std::optional<std::string> SameOriginHttpsTarget(const std::string& from,
                                                 const std::string& location) {
  const Origin origin = originOf(from);
  const Origin to = originOf(location, from);
  if (to.scheme != "https" || origin.host.empty() || !(to == origin)) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* v = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
  std::string out = v;
  curl_free(v);
  return out;
}

util::Result<void> RequireOpenSslBackend() {
  // Where libcurl has several backends, one is chosen before its first use;
  // too late or unknown, the check below tells.
  (void)curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  const std::string_view backend = v != nullptr && v->ssl_version != nullptr ? v->ssl_version : "";
  if (backend.substr(0, 8) == "OpenSSL/") return {};
  return util::Error(fmt::format(
      "libcurl does TLS with {}, not OpenSSL: the token's client certificate needs OpenSSL",
      backend.empty() ? std::string("no TLS backend") : util::quote(backend)));
}

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

void Client::watch(std::stop_token stop) { impl_->stop = std::move(stop); }

util::Result<Response> Client::get(const std::string& url, std::size_t maxBody) {
  Impl& d = *impl_;
  if (!d.setupError.empty()) return exchangeError(d.setupError);
  if (auto ok = d.startExchange(url, maxBody); !ok) return std::move(ok).takeError();
  return d.perform();
}

namespace {

// A file part read straight from the caller's bytes; libcurl may rewind it.
struct PartReader {
  std::string_view data;
  std::size_t at = 0;

  static size_t read(char* buffer, size_t size, size_t n, void* arg) {
    auto* self = static_cast<PartReader*>(arg);
    const std::size_t take = std::min(size * n, self->data.size() - self->at);
    std::memcpy(buffer, self->data.data() + self->at, take);
    self->at += take;
    return take;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<PartReader*>(arg);
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<std::uint64_t>(offset) > self->data.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

}  // namespace

util::Result<Response> Client::postForm(const std::string& url, const std::vector<FormPart>& parts,
                                        const std::vector<std::string>& headers,
                                        std::size_t maxBody, PastCap pastCap) {
  Impl& d = *impl_;
  if (!d.setupError.empty()) return exchangeError(d.setupError);
  if (auto ok = d.startExchange(url, maxBody, pastCap); !ok) return std::move(ok).takeError();

  Mime mime(curl_mime_init(d.curl));
  std::vector<PartReader> readers;
  readers.reserve(parts.size());  // no reallocation: libcurl holds pointers
  for (const auto& p : parts) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, p.name.c_str());
    if (p.fileName.empty()) {
      curl_mime_data(part, p.value.data(), p.value.size());
    } else {
      PartReader& r = readers.emplace_back(PartReader{p.value});
      curl_mime_data_cb(part, static_cast<curl_off_t>(p.value.size()), &PartReader::read,
                        &PartReader::seek, nullptr, &r);
    }
    if (!p.fileName.empty()) {
      curl_mime_filename(part, p.fileName.c_str());
      curl_mime_type(part,
                     p.contentType.empty() ? "application/octet-stream" : p.contentType.c_str());
    }
  }
  Slist list;
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (next == nullptr) return exchangeError("out of memory");
    (void)list.release();
    list.reset(next);
  }
  // The whole body goes at once, without waiting for "100 Continue".
  if (curl_slist* next = curl_slist_append(list.get(), "Expect:")) {
    (void)list.release();
    list.reset(next);
  }

  curl_easy_setopt(d.curl, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(d.curl, CURLOPT_HTTPHEADER, list.get());
  auto result = d.perform();
  // The handle stays until the next request; it must not point at freed parts.
  curl_easy_setopt(d.curl, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(d.curl, CURLOPT_HTTPHEADER, nullptr);
  return result;
}

util::Result<Response> Client::post(const std::string& url, std::string_view body,
                                    std::string_view contentType,
                                    const std::vector<std::string>& headers,
                                    std::size_t maxBody) {
  Impl& d = *impl_;
  if (!d.setupError.empty()) return util::Error(d.setupError, std::string(kExchange));
  if (auto ok = d.startExchange(url, maxBody); !ok) return std::move(ok).takeError();
  Slist list;
  std::vector<std::string> all = headers;
  all.push_back("Content-Type: " + std::string(contentType));
  // The whole body goes at once, without waiting for "100 Continue".
  all.emplace_back("Expect:");
  for (const auto& h : all) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (next == nullptr) return util::Error("out of memory", std::string(kExchange));
    (void)list.release();
    list.reset(next);
  }
  curl_easy_setopt(d.curl, CURLOPT_POST, 1L);
  curl_easy_setopt(d.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(d.curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(d.curl, CURLOPT_HTTPHEADER, list.get());
  auto result = d.perform();
  // The handle stays until the next request; it must not point at the
  // caller's body or the freed headers.
  curl_easy_setopt(d.curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(d.curl, CURLOPT_HTTPHEADER, nullptr);
  return result;
}

std::vector<std::string> Client::cookies() const {
  std::vector<std::string> out;
  curl_slist* list = nullptr;
  if (impl_->curl == nullptr ||
      curl_easy_getinfo(impl_->curl, CURLINFO_COOKIELIST, &list) != CURLE_OK) {
    return out;
  }
  for (curl_slist* l = list; l != nullptr; l = l->next) {
    // Netscape format: domain, subdomains, path, secure, expiry, name, value.
    std::string_view line(l->data);
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == '\t') {
        fields.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    if (fields.size() >= 7) out.push_back(std::string(fields[5]) + "=" + std::string(fields[6]));
  }
  curl_slist_free_all(list);
  return out;
}

}  // namespace kelvarin::net

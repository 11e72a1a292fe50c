#include "net/client_tls.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "net/client.hpp"

namespace kelvarin::net {

namespace {

// Signature schemes the client signs with: PKCS#1 v1.5 RSA and ECDSA only.
// OpenSSL would otherwise pick RSA-PSS, which needs raw RSA from a token's
// key, a mechanism many tokens lack.
constexpr const char* kClientSigalgs =
    "RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512";

thread_local std::optional<util::Error> tKeyFailure;
// The first fatal alert the server sent on this thread's connections since
// the last take.
thread_local std::optional<detail::PeerAlert> tPeerAlert;
// The server sent a CertificateRequest on this thread's connections since
// the last take (at the first handshake or at a renegotiation).
thread_local bool tCertificateAsked = false;

// Called by OpenSSL for every TLS message it sends or reads, on the
// handshake's thread: notes the server's CertificateRequest.
void onTlsMessage(int writeP, int /*version*/, int contentType, const void* buf, size_t len,
                  SSL* /*ssl*/, void* /*arg*/) {
  if (writeP != 0 || contentType != SSL3_RT_HANDSHAKE || len == 0) return;
  if (static_cast<const unsigned char*>(buf)[0] == SSL3_MT_CERTIFICATE_REQUEST) {
    tCertificateAsked = true;
  }
}

// Called by OpenSSL on the thread running the handshake (the exchange's).
void onTlsInfo(const SSL* /*ssl*/, int where, int ret) {
  // Only an alert read from the server: one this client sends (a server
  // certificate it does not trust) is no answer of the server's.
  if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0) return;
  // A close_notify or another warning is no refusal.
  if ((ret >> 8) != SSL3_AL_FATAL) return;
  if (!tPeerAlert) tPeerAlert = detail::PeerAlert{SSL_alert_desc_string_long(ret), tCertificateAsked};
}

}  // namespace

void noteKeyFailure(util::Error e) {
  // The first reason stands: later signatures of the same handshake fail
  // because of it.
  if (!tKeyFailure) tKeyFailure = std::move(e);
}

namespace detail {

std::optional<util::Error> takeKeyFailure() {
  std::optional<util::Error> e = std::move(tKeyFailure);
  tKeyFailure.reset();
  return e;
}

std::optional<PeerAlert> takePeerAlert() {
  std::optional<PeerAlert> a = std::move(tPeerAlert);
  tPeerAlert.reset();
  tCertificateAsked = false;
  return a;
}

std::string opensslErrors() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

util::Result<std::vector<X509Ptr>> ReadCaFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Error("reading extra CA file \"" + path + "\": cannot open it");
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  std::vector<X509Ptr> cas;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) cas.emplace_back(x);
  BIO_free(bio);
  ERR_clear_error();  // the end of the file reads as an error
  if (cas.empty()) {
    return util::Error("reading extra CA file \"" + path + "\": no PEM certificate in it");
  }
  return cas;
}

util::Result<std::vector<X509Ptr>> ParseChain(const std::vector<std::string>& der, bool hasKey) {
  std::vector<X509Ptr> chain;
  if (der.empty()) return chain;
  for (std::size_t i = 0; i < der.size(); ++i) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der[i].data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der[i].size()));
    if (x == nullptr ||
        p != reinterpret_cast<const unsigned char*>(der[i].data()) + der[i].size()) {
      X509_free(x);
      ERR_clear_error();
      return util::Error("client certificate: certificate #" + std::to_string(i + 1) +
                         " of the chain is not valid DER");
    }
    chain.emplace_back(x);
  }
  if (!hasKey) return util::Error("client certificate: no private key");
  return chain;
}

std::optional<TlsFailure> InstallOnContext(SSL_CTX* ctx, const std::vector<X509Ptr>& extraCas,
                                           const std::vector<X509Ptr>& chain, EVP_PKEY* key) {
  ERR_clear_error();
  // A handshake the server ends with an alert is its refusal, told apart
  // from a connection that broke off by the alert itself, not by its text.
  // Only an alert after the server asked for the certificate refuses it:
  // one before that (a TLS version the server does not speak) says nothing
  // of the certificate.
  SSL_CTX_set_info_callback(ctx, onTlsInfo);
  SSL_CTX_set_msg_callback(ctx, onTlsMessage);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& ca : extraCas) {
    if (X509_STORE_add_cert(store, ca.get()) != 1) {
      return TlsFailure{"adding the extra CA: " + opensslErrors(), CURLE_SSL_CACERT_BADFILE};
    }
  }
  if (chain.empty()) return std::nullopt;
  // The same certificate answers every certificate request of the server,
  // renegotiations included: it lives on the context.
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1 ||
      SSL_CTX_clear_chain_certs(ctx) != 1) {
    return TlsFailure{"client certificate: " + opensslErrors(), CURLE_SSL_CERTPROBLEM};
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return TlsFailure{"client certificate chain: " + opensslErrors(), CURLE_SSL_CERTPROBLEM};
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    return TlsFailure{"client certificate key: " + opensslErrors(), CURLE_SSL_CERTPROBLEM};
  }
  if (SSL_CTX_set1_client_sigalgs_list(ctx, kClientSigalgs) != 1) {
    return TlsFailure{"client signature algorithms: " + opensslErrors(), CURLE_SSL_CERTPROBLEM};
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace kelvarin::net

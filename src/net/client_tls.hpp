// The client's TLS side, apart from its exchanges: the extra CAs and the
// client certificate chain read once, installed on each new connection's
// SSL_CTX, and the reason a token's key failed inside a handshake, noted on
// the thread that ran it. Internal to net.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace kelvarin::net::detail {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The queued OpenSSL errors as one text, emptying the queue.
std::string opensslErrors();

// Every PEM certificate of the file; the error's text says why none could
// be had.
util::Result<std::vector<X509Ptr>> ReadCaFile(const std::string& path);

// The chain from its DER certificates (leaf first); a chain without its key
// cannot be used.
util::Result<std::vector<X509Ptr>> ParseChain(const std::vector<std::string>& der, bool hasKey);

// Trusts the extra CAs on ctx and, when chain is not empty, presents it with
// key. On failure, the error's text says what failed and the code is the one
// libcurl is to end the handshake with.
struct TlsFailure {
  std::string text;
  int curlCode = 0;
};
std::optional<TlsFailure> InstallOnContext(SSL_CTX* ctx, const std::vector<X509Ptr>& extraCas,
                                           const std::vector<X509Ptr>& chain, EVP_PKEY* key);

// The key failure noted on this thread since the last take, if any.
std::optional<util::Error> takeKeyFailure();

// The first fatal TLS alert a server sent on a connection of this thread
// since the last take: its description ("unknown CA") and whether the
// server had asked for the client certificate before it (only then is the
// alert a refusal of that certificate). Installed by InstallOnContext.
struct PeerAlert {
  std::string description;
  bool afterCertificateRequest = false;
};
std::optional<PeerAlert> takePeerAlert();

}  // namespace kelvarin::net::detail

// Operations inside the token package, exposed for its tests.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "net/client.hpp"
#include "token/token.hpp"
#include "util/error.hpp"

namespace kelvarin::token {

// List, under the name the certificate code uses.
util::Result<std::vector<TokenInfo>> listTokens(const std::string& modulePath,
                                                std::chrono::milliseconds bound = kCallBound);

// Every certificate object on the token in `slot` whose value parses as DER
// X.509, in the module's order, read without logging in. At most the first
// 256 certificate objects are seen.
util::Result<std::vector<std::shared_ptr<X509>>> collectAllCerts(
    const std::string& modulePath, unsigned long slot,
    std::chrono::milliseconds bound = kCallBound);

// The chain presented for `leaf`: its DER, then its issuers found by name in
// `pool` (at most 8 steps), never a self-signed certificate after the leaf.
std::vector<std::string> chainFor(X509* leaf, const std::vector<std::shared_ptr<X509>>& pool);

// The entry for a credential: names, serial, end of validity and usages of
// its first certificate (only TLS filled when there is none or it does not
// parse).
CertEntry describe(const net::Credential& credential);

// The token path of ClientCertificates.
util::Result<Certificates> fromToken(const config::Config& cfg, const LoginPolicy& policy = {});

// A name's RFC 2253 text, the form names are compared in.
std::string nameText(const X509_NAME* name);

}  // namespace kelvarin::token

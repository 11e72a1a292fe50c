// Tokens present in a PKCS#11 module, and the client certificates on them
// (or in two PEM files) with their chains and a short description.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "net/client.hpp"
#include "util/error.hpp"

namespace kelvarin::token {

struct TokenInfo {
  unsigned long ID = 0;  // the PKCS#11 slot identifier (CK_SLOT_ID)
  std::string Label;  // the token label less its trailing blanks and NULs

  bool operator==(const TokenInfo&) const = default;
};

// The tokens present, in the module's slot order. An empty list with no
// error: the module works but no token is plugged in. Initialises the module
// for the call only, and finalises it on every way out after a successful
// initialisation.
util::Result<std::vector<TokenInfo>> List(const std::string& modulePath);

// Go's zero time (0001-01-01 00:00:00 UTC): the end of validity of an entry
// that could not be described.
inline constexpr std::chrono::sys_seconds kZeroTime{
    std::chrono::sys_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()};

struct CertEntry {
  net::Credential TLS;
  std::string Subject;  // CN of the subject
  std::string Issuer;  // CN of the issuer
  std::string Serial;  // lower-case hex, no leading zeros
  std::chrono::sys_seconds NotAfter = kZeroTime;
  std::string Usage;  // "digitalSignature,nonRepudiation,keyEncipherment,clientAuth" subset
};

// Ends the use of the token; its error is ignored by callers.
using Closer = std::function<util::Result<void>()>;

struct Certificates {
  std::vector<CertEntry> entries;
  Closer closer;  // empty for PEM files
};

// The usable client certificates of a run: from the token when a module is
// set, else from CertFile/KeyFile. On error nothing stays open.
util::Result<Certificates> ClientCertificates(const config::Config& cfg);

// What a failure to use the token means to a caller that could try again:
// the token refused the PIN (wrong, locked, expired: never try it again, the
// token locks after a few wrong tries), the token is not there (pulled out,
// not yet back, its slot gone), or anything else.
enum class Trouble { Other, PinRefused, TokenAbsent };
Trouble troubleOf(const util::Error& error);

// Kind of the errors that say the token is not in its slot.
inline constexpr std::string_view kTokenAbsent = "token-absent";

}  // namespace kelvarin::token

// Tokens present in a PKCS#11 module, and the client certificates on them
// (or in two PEM files) with their chains and a short description.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "net/client.hpp"
#include "util/error.hpp"

namespace kelvarin::token {

// What the token says about its user PIN (the CKF_USER_PIN_* flags of its
// token information). Tokens lock after a few wrong PINs, and a locked
// qualified token means a trip to its issuer, so these are read before any
// login.
struct PinState {
  bool countLow = false;     // CKF_USER_PIN_COUNT_LOW: a wrong PIN was given since the last login
  bool finalTry = false;     // CKF_USER_PIN_FINAL_TRY: one more wrong PIN locks the token
  bool locked = false;       // CKF_USER_PIN_LOCKED
  bool toBeChanged = false;  // CKF_USER_PIN_TO_BE_CHANGED: the issuer's PIN, or an expired one

  bool any() const { return countLow || finalTry || locked || toBeChanged; }
  bool operator==(const PinState&) const = default;
};

// The PIN state of a token information's flags.
PinState pinStateOf(unsigned long tokenFlags);

struct TokenInfo {
  TokenInfo() = default;
  TokenInfo(unsigned long id, std::string label, PinState pin = {})
      : ID(id), Label(std::move(label)), Pin(pin) {}

  unsigned long ID = 0;  // the PKCS#11 slot identifier (CK_SLOT_ID)
  std::string Label;  // the token label less its trailing blanks and NULs
  PinState Pin;       // the user PIN's state when the token was listed

  bool operator==(const TokenInfo&) const = default;
};

// How long one call into a token's module may take before the module counts
// as hung: the exchange time-out, so that a stuck token never holds a run
// longer than a stuck server would.
inline constexpr std::chrono::milliseconds kCallBound{std::chrono::seconds(60)};

// The tokens present, in the module's slot order. An empty list with no
// error: the module works but no token is plugged in. Initialises the module
// for the call only, and finalises it on every way out after a successful
// initialisation. A module that does not answer within `bound` fails the
// call with kind kTokenHung and is not called again in this process.
util::Result<std::vector<TokenInfo>> List(const std::string& modulePath,
                                          std::chrono::milliseconds bound = kCallBound);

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

// What a run allows the login to do.
struct LoginPolicy {
  // The user said yes to logging in on a token that allows one more wrong
  // PIN only. Without it such a token is not logged into.
  bool finalTryConfirmed = false;
  // How long a login, or any other call into the module (a signature in a
  // handshake, a listing), may take before the module counts as hung.
  std::chrono::milliseconds loginTimeout = kCallBound;
};

// Error kinds of the token path that callers switch on. The texts stay the
// lower layers' own; these only tag them.
inline constexpr std::string_view kNoModule = "module-load";  // not a loadable PKCS#11 module
inline constexpr std::string_view kNoToken = "no-token";      // the module shows no token
inline constexpr std::string_view kPinLocked = "pin-locked";  // locked before any login: not tried
inline constexpr std::string_view kPinFinalTry = "pin-final-try";  // final try, not confirmed: not tried
// A PIN the token refused, by what the token reports afterwards.
inline constexpr std::string_view kPinIncorrect = "pin-incorrect";
inline constexpr std::string_view kPinIncorrectLow = "pin-incorrect-count-low";
inline constexpr std::string_view kPinIncorrectFinalTry = "pin-incorrect-final-try";
inline constexpr std::string_view kPinIncorrectLocked = "pin-incorrect-locked";
// The module did not answer a login within the policy's time-out (or hung
// on one earlier in the process): not a PIN matter, never tried again.
inline constexpr std::string_view kLoginHung = "login-hung";
// The module did not answer another call (a signature, a listing) within
// its bound, or hung on one earlier in the process: the module is left as
// it is for the rest of the process.
inline constexpr std::string_view kTokenHung = "token-hung";

// The usable client certificates of a run: from the token when a module is
// set, else from CertFile/KeyFile. On error nothing stays open. A token
// whose PIN is locked is never logged into, nor one in its final try unless
// the policy allows it; a refused PIN is never tried again.
util::Result<Certificates> ClientCertificates(const config::Config& cfg,
                                              const LoginPolicy& policy = {});

// What a failure to use the token means to a caller that could try again,
// read from the error's fault: the token refused the PIN (wrong, locked,
// expired: never try it again, the token locks after a few wrong tries),
// the token is not there (pulled out, not yet back, its slot gone), or
// anything else.
enum class Trouble { Other, PinRefused, TokenAbsent };
Trouble troubleOf(const util::Error& error);

// True once a call into some module did not come back within its bound in
// this process: a thread of the process is still inside that module. The
// program's end must not tear the libraries down under it.
bool AnyAbandoned();

// Kind of the errors that say the token is not in its slot.
inline constexpr std::string_view kTokenAbsent = "token-absent";

}  // namespace kelvarin::token

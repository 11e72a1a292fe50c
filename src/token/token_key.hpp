// The keys handed out for a token: OpenSSL keys that carry the public part
// and forward every private operation to the token key behind them, through
// a link that the token context cuts when it closes.
//
// libp11's own EVP_PKEY points into libp11's slot structures: signing with
// it, or even freeing it, after its context released the slots reads freed
// memory. The keys given to the TLS layer live as long as the HTTP clients
// that hold them, which may be longer than the context, so they are these
// stand-ins: once the link is cut they fail every private operation cleanly
// and can be freed at any time.
#pragma once

#include <openssl/evp.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "token/bounded.hpp"
#include "util/error.hpp"

namespace kelvarin::token {

// While one lives on a thread, the PIN answer method (below) answers with
// this PIN on that thread.
class PinScope {
 public:
  explicit PinScope(const std::string* pin);
  ~PinScope();
  PinScope(const PinScope&) = delete;
  PinScope& operator=(const PinScope&) = delete;

 private:
  const std::string* previous_;
};

// The UI method given to libp11 for keys that ask for their PIN at every
// signature (CKA_ALWAYS_AUTHENTICATE): it answers with the PIN of the key
// signing on this thread, and fails without one. It never prompts, so a
// handshake neither blocks on a terminal nor fails for want of one.
UI_METHOD* pinAnswerMethod();

// Owns one token key (libp11's EVP_PKEY) until cut.
class KeyLink {
 public:
  // Takes over `target`; `pin` answers the key's own PIN requests. `watch`
  // is the module's; every private operation is given `bound`.
  KeyLink(EVP_PKEY* target, std::string pin, std::shared_ptr<ModuleWatch> watch,
          std::chrono::milliseconds bound);
  ~KeyLink();
  KeyLink(const KeyLink&) = delete;
  KeyLink& operator=(const KeyLink&) = delete;

  // Frees the token key; it waits for private operations under way (each
  // within its bound). Later operations fail. The key of an abandoned
  // module is never freed: a thread may be inside it. Calling it again does
  // nothing.
  void cut();

  // Runs op(target) while the link holds the key, on this thread, for what
  // does not call the module (the key's public part); ifCut once cut.
  template <class R, class Op>
  R with(R ifCut, Op op) {
    std::shared_lock lock(mu_);
    if (target_ == nullptr) return ifCut;
    return op(target_);
  }

  // A private operation, which calls the module: op(target) runs on a
  // thread of its own, with the key's PIN, and is waited for at most the
  // bound. Nothing when the link is cut, when the module was abandoned, or
  // when op does not return in time: the module is then abandoned. In the
  // last two cases the reason (kind kTokenHung) is noted for the exchange
  // that signs (net::noteKeyFailure). op runs on the key alone: it must
  // take its input by value and hand its output back in its result, as it
  // may finish long after the caller has gone.
  template <class R>
  std::optional<R> privateOp(std::function<R(EVP_PKEY* target)> op) {
    std::shared_lock lock(mu_);
    if (target_ == nullptr) return std::nullopt;
    if (!admit()) return std::nullopt;
    auto result = callWithin<R>(
        bound_, [op = std::move(op), target = target_, pin = pinCopy()] {
          PinScope scope(pin.get());
          return op(target);
        });
    if (!result) timedOut();
    return result;
  }

 private:
  // The PIN for the operation's thread, wiped when the last holder goes.
  std::shared_ptr<const std::string> pinCopy() const;
  // False, with the reason noted, when the module was abandoned.
  bool admit();
  // Abandons the module after an operation ran out of its bound.
  void timedOut();

  std::shared_mutex mu_;
  EVP_PKEY* target_;
  std::string pin_;
  std::shared_ptr<ModuleWatch> watch_;
  std::chrono::milliseconds bound_;
};

// A key with the type and public part of the link's key (or, when the token
// key lacks it, of `cert`), whose private operations go through `link`.
// RSA and EC keys only.
util::Result<std::shared_ptr<EVP_PKEY>> makeTokenKey(const std::shared_ptr<KeyLink>& link,
                                                     X509* cert);

}  // namespace kelvarin::token

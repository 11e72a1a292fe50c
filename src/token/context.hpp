// A logged-in token context on libp11: its private keys sign on the token
// (they never leave it) during TLS handshakes, on any thread, until the
// context is closed.
//
// A module is loaded and initialised once per path in the process; contexts
// on the same path share it, counted, and the last close finalises and
// unloads it. libp11 0.4.12 pitfalls shape this code: PKCS11_update_slots is
// never called (it crashes with two or more slots), the slot list is
// enumerated once per loaded module (releasing a second list closes every
// session on its slots), and a slot is matched by its identifier, not its
// position.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/client.hpp"
#include "token/token.hpp"
#include "util/error.hpp"

namespace kelvarin::token {

struct LoadedModule;
class KeyLink;
namespace raw {
class Session;
}

class Context {
 public:
  // Loads (or shares) the module, finds the token in `slot`, opens a
  // read-write serial session and logs the normal user in with `pin`
  // (CKR_USER_ALREADY_LOGGED_IN counts as success). Errors: "failed to
  // create module context: %w" (around "failed to initialize module: %w" or
  // "failed to open module"), "failed to list PKCS#11 slots", "could not
  // find PKCS#11 token: ...", "failed to create long term session: %w",
  // "failed to log into long term session: %w". On error nothing stays open.
  //
  // The PIN is tried at most once. Before it, the token's PIN flags are
  // read: a locked PIN fails with kind kPinLocked and a final try that the
  // policy does not allow with kind kPinFinalTry, neither logging in. A
  // refused PIN's error is tagged with what the token reports afterwards
  // (kPinIncorrect, ...Low, ...FinalTry, ...Locked).
  //
  // A login the module does not answer within policy.loginTimeout fails with
  // kind kLoginHung ("the module did not answer the login within 60s"); the
  // module is then left loaded for good, and every later open of its path
  // fails at once with the same kind. The keys' signatures have the same
  // bound (see KeyLink): one that runs out of it abandons the module alike.
  static util::Result<std::shared_ptr<Context>> open(const std::string& modulePath,
                                                     unsigned long slot, const std::string& pin,
                                                     const LoginPolicy& policy = {});

  // The error every use of `modulePath` gets once its module hung on a
  // login or a signature in this process (nothing when it did not): the
  // module must not be called again, not even to list its tokens.
  static std::optional<util::Error> hungError(const std::string& modulePath);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // One credential per private key that has a certificate with the same
  // CKA_ID, in the token's order of keys: that certificate alone as the
  // chain, a key that signs on the token, and the parsed certificate (null
  // when it does not parse). RSA and EC keys sign; a DSA key is left out
  // (libp11 cannot sign with it); any other key type fails the whole
  // listing with "unsupported key type: %X".
  util::Result<std::vector<net::Credential>> pairedCredentials();

  // Ends the login and the sessions; the last context on the module
  // finalises and unloads it. The keys handed out stay valid objects but
  // fail to sign from then on. Calling it again does nothing.
  util::Result<void> close();

 private:
  Context(std::shared_ptr<LoadedModule> module, unsigned long slot, void* slotHandle,
          std::string pin, std::chrono::milliseconds bound);

  std::shared_ptr<LoadedModule> module_;  // null once closed
  unsigned long slot_;
  void* slotHandle_;  // the libp11 slot (PKCS11_SLOT*)
  std::string pin_;   // answers the keys that ask for their PIN at each signature
  std::chrono::milliseconds bound_;  // of every signature
  // A logged-in session on our own handle, open while the context is.
  std::unique_ptr<raw::Session> ownSession_;
  std::vector<std::shared_ptr<KeyLink>> links_;
};

}  // namespace kelvarin::token

#include "token/context.hpp"

#include <fmt/format.h>
#include <libp11.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "token/bounded.hpp"
#include "token/pkcs11_raw.hpp"
#include "token/token.hpp"
#include "token/token_key.hpp"

namespace kelvarin::token {

// One module loaded by libp11, shared by the contexts on its path.
struct LoadedModule {
  std::string path;
  // Our own handle on the module, for the raw calls on a logged-in token.
  std::optional<raw::Library> lib;
  // Our own initialisation, kept only when our handle is not libp11's (a
  // module with one function list per caller); finalised after libp11's.
  std::optional<raw::Initialization> ownInit;
  PKCS11_CTX* ctx = nullptr;
  PKCS11_SLOT* slots = nullptr;
  unsigned int nslots = 0;
  int users = 0;
  // Shared with the keys: once a call into the module never came back, a
  // thread may still be inside it, so it is never called again, finalised
  // nor unloaded.
  std::shared_ptr<ModuleWatch> watch;
};

namespace {

// Guards the registry and every libp11 call on a context (signing aside,
// which libp11 serves from its own session pool).
std::mutex& registryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::map<std::string, std::shared_ptr<LoadedModule>>& registry() {
  static auto* modules = new std::map<std::string, std::shared_ptr<LoadedModule>>;
  return *modules;
}

struct Libp11Failure {
  std::optional<CK_RV> rv;  // the module's return value, when libp11 kept one
  util::Error error;
};

// What libp11 left on OpenSSL's error queue after a failed call: the
// PKCS#11 return value as a pkcs11 error when there is one.
Libp11Failure libp11Failure() {
  const int ckrLib = ERR_get_CKR_code();
  std::optional<CK_RV> rv;
  std::string other;
  unsigned long e = 0;
  while ((e = ERR_get_error()) != 0) {
    if (ERR_GET_LIB(e) == ckrLib) {
      if (!rv) rv = static_cast<CK_RV>(ERR_GET_REASON(e));
    } else if (other.empty()) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      other = buf;
    }
  }
  if (rv) return {rv, pkcs11Error(*rv)};
  return {std::nullopt, util::Error(other.empty() ? "libp11 failed without a reason" : other)};
}

void teardown(LoadedModule& m) {
  // Finalising or unloading a module with a thread inside would pull the
  // code from under that thread: an abandoned module stays as it is.
  if (m.watch->abandoned()) return;
  if (m.slots != nullptr) PKCS11_release_all_slots(m.ctx, m.slots, m.nslots);
  m.slots = nullptr;
  m.nslots = 0;
  if (m.ctx != nullptr) {
    PKCS11_CTX_unload(m.ctx);  // C_Finalize, then unload
    PKCS11_CTX_free(m.ctx);
  }
  m.ctx = nullptr;
  m.ownInit.reset();
  m.lib.reset();
  ERR_clear_error();
}

util::Error moduleContextError(util::Error cause) {
  return util::wrapf(cause, "failed to create module context: {}", cause.text());
}

// Runs on a thread of its own (see Context::open): `watch` tells it when the
// caller gave up on it.
util::Result<std::shared_ptr<LoadedModule>> loadModule(const std::string& path,
                                                      std::shared_ptr<ModuleWatch> watch) {
  auto lib = raw::Library::load(path);
  if (!lib) {
    return moduleContextError(util::Error("failed to open module").withCause(lib.error()));
  }
  // Initialise through our own handle first: libp11 takes an answer of
  // CKR_CRYPTOKI_ALREADY_INITIALIZED as success, which would hide a module
  // that another part of the process holds (and may finalise under us).
  auto init = raw::Initialization::start(*lib);
  if (!init) {
    util::Error cause = std::move(init).takeError();
    return moduleContextError(util::wrapf(cause, "failed to initialize module: {}", cause.text()));
  }
  auto m = std::make_shared<LoadedModule>();
  m->path = path;
  m->watch = std::move(watch);
  m->ctx = PKCS11_CTX_new();
  // Keys that want their PIN at every signature get the run's PIN, never a
  // prompt on a terminal.
  if (m->ctx != nullptr) PKCS11_set_ui_method(m->ctx, pinAnswerMethod(), nullptr);
  ERR_clear_error();
  if (m->ctx == nullptr || PKCS11_CTX_load(m->ctx, path.c_str()) != 0) {
    util::Error cause = libp11Failure().error;
    if (m->ctx != nullptr) PKCS11_CTX_free(m->ctx);
    m->ctx = nullptr;
    // `init` finalises the module on the way out.
    return moduleContextError(util::wrapf(cause, "failed to initialize module: {}", cause.text()));
  }
  if (lib->listsPerCaller()) {
    // libp11's list is another instance: ours stays ours to finalise.
    m->ownInit.emplace(std::move(*init));
  } else {
    // From here on libp11 finalises the module when it unloads it.
    init->release();
  }
  m->lib = std::move(*lib);
  ERR_clear_error();
  if (PKCS11_enumerate_slots(m->ctx, &m->slots, &m->nslots) != 0) {
    util::Error cause = libp11Failure().error;
    m->slots = nullptr;
    m->nslots = 0;
    // libp11 takes a module without slots for a failure; it is a module
    // where no token can be found.
    CK_ULONG count = 0;
    if (m->lib->fn()->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK || count != 0) {
      teardown(*m);
      return util::Error("failed to list PKCS#11 slots").withCause(cause);
    }
  }
  return m;
}

}  // namespace

Context::Context(std::shared_ptr<LoadedModule> module, unsigned long slot, void* slotHandle,
                 std::string pin, std::chrono::milliseconds bound)
    : module_(std::move(module)),
      slot_(slot),
      slotHandle_(slotHandle),
      pin_(std::move(pin)),
      bound_(bound) {}

Context::~Context() { (void)close(); }

namespace {

// The token's PIN state now, or nothing when the module does not say.
std::optional<PinState> pinStateNow(CK_FUNCTION_LIST* fn, unsigned long slot) {
  CK_TOKEN_INFO info{};
  if (fn->C_GetTokenInfo(slot, &info) != CKR_OK) return std::nullopt;
  return pinStateOf(info.flags);
}

// The kind of a refused PIN's error, by what the token reports after it.
std::string_view refusedPinKind(const std::optional<PinState>& after) {
  if (!after) return kPinIncorrect;
  if (after->locked) return kPinIncorrectLocked;
  if (after->finalTry) return kPinIncorrectFinalTry;
  if (after->countLow) return kPinIncorrectLow;
  return kPinIncorrect;
}

}  // namespace

std::optional<util::Error> Context::hungError(const std::string& modulePath) {
  return abandonedError(modulePath);
}

util::Result<std::shared_ptr<Context>> Context::open(const std::string& modulePath,
                                                     unsigned long slot, const std::string& pin,
                                                     const LoginPolicy& policy) {
  std::lock_guard lock(registryMutex());
  if (auto hung = abandonedError(modulePath)) return *hung;
  std::shared_ptr<LoadedModule> m;
  if (auto it = registry().find(modulePath); it != registry().end()) {
    m = it->second;
  } else {
    auto watch = std::make_shared<ModuleWatch>(modulePath);
    auto loaded = withinBound<std::shared_ptr<LoadedModule>>(
        *watch, "the initialisation", policy.loginTimeout,
        [modulePath, watch] { return loadModule(modulePath, watch); });
    if (!loaded) return std::move(loaded).takeError();
    m = *loaded;
    registry()[modulePath] = m;
  }
  const auto bound = policy.loginTimeout;
  // Our own session (below); it closes before the module can go.
  std::unique_ptr<raw::Session> own;
  // Every failure below leaves the module as it found it: unloaded when no
  // other context uses it (the session's close and the finalisation within
  // the bound, as every call).
  auto fail = [&](util::Error e) -> util::Result<std::shared_ptr<Context>> {
    const bool last = m->users == 0;
    if (last) registry().erase(modulePath);
    std::shared_ptr<raw::Session> session(own.release());
    // Moved in: the session's one owner is the call that closes it.
    (void)withinBound<bool>(*m->watch, "the closing of the token", bound,
                            [m, session = std::move(session), last]() mutable {
      session.reset();
      if (last) teardown(*m);
      return util::Result<bool>(true);
    });
    return e;
  };

  PKCS11_SLOT* found = nullptr;
  for (unsigned int i = 0; i < m->nslots; ++i) {
    if (PKCS11_get_slotid_from_slot(&m->slots[i]) == slot) {
      found = &m->slots[i];
      break;
    }
  }
  if (found == nullptr || found->token == nullptr) {
    return fail(tokenError(fmt::format("could not find PKCS#11 token: no token in slot {}", slot),
                           kTokenAbsent));
  }

  // Every call into the module below runs within the policy's bound (the
  // login as well, further down): one that does not come back abandons the
  // module as it is, with its session left open, and its path refused for
  // the rest of the process.
  CK_FUNCTION_LIST* const fn = m->lib->fn();
  auto abandoned = [&](util::Error e) -> util::Result<std::shared_ptr<Context>> {
    (void)own.release();  // closing it could hang as well, or race the stuck thread
    if (auto it = registry().find(modulePath); it != registry().end() && it->second == m) {
      registry().erase(it);
    }
    return e;
  };
  auto stepFailed = [&](util::Error e) {
    return e.fault() == util::Fault::TokenHung && m->watch->abandoned() ? abandoned(std::move(e))
                                                                        : fail(std::move(e));
  };

  // libp11 0.4.12 waits forever for a pooled session when the module
  // refuses to open one (a token pulled out, for instance), so a session is
  // asked for here first. It also serves as our own logged-in session below.
  auto opened = withinBound<std::shared_ptr<raw::Session>>(
      *m->watch, "the opening of a session", bound, [fn, slot]() {
        auto s = raw::Session::open(fn, slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        if (!s) return util::Result<std::shared_ptr<raw::Session>>(std::move(s).takeError());
        return util::Result<std::shared_ptr<raw::Session>>(
            std::make_shared<raw::Session>(std::move(*s)));
      });
  if (!opened) {
    util::Error cause = std::move(opened).takeError();
    return stepFailed(util::wrapf(cause, "failed to create long term session: {}", cause.text()));
  }
  own = std::make_unique<raw::Session>(std::move(**opened));
  // libp11 opens sessions from its pool on demand; asking for the login
  // state takes one. libp11 leaves its reason on the calling thread's
  // OpenSSL error queue: it is read there.
  auto pooled = withinBound<bool>(*m->watch, "the opening of a session", bound, [m, found]() {
    ERR_clear_error();
    int loggedIn = 0;
    if (PKCS11_open_session(found, 1) != 0 || PKCS11_is_logged_in(found, 0, &loggedIn) != 0) {
      return util::Result<bool>(libp11Failure().error);
    }
    return util::Result<bool>(true);
  });
  if (!pooled) {
    util::Error cause = std::move(pooled).takeError();
    return stepFailed(util::wrapf(cause, "failed to create long term session: {}", cause.text()));
  }
  // The token's PIN state, within the bound.
  auto pinState = [&]() -> util::Result<std::optional<PinState>> {
    return withinBound<std::optional<PinState>>(
        *m->watch, "the reading of the token information", bound,
        [fn, slot]() { return util::Result<std::optional<PinState>>(pinStateNow(fn, slot)); });
  };

  // The PIN's state right before the login: a locked token is never tried,
  // a token in its final try only when the user said so. Flags that
  // contradict each other count at their most careful.
  auto readBefore = pinState();
  if (!readBefore) return stepFailed(std::move(readBefore).takeError());
  const std::optional<PinState> before = *readBefore;
  if (before && before->locked) {
    return fail(
        tokenError("the user PIN is locked (CKF_USER_PIN_LOCKED); not logging in", kPinLocked));
  }
  if (before && before->finalTry && !policy.finalTryConfirmed) {
    return fail(tokenError(
        "one PIN attempt left (CKF_USER_PIN_FINAL_TRY); not logging in without confirmation",
        kPinFinalTry));
  }

  // A module that never returns from the login (a token waiting on a button
  // nobody presses, a wedged reader, a forwarding module whose server
  // stopped answering) must not hold the run forever: the login runs on a
  // thread of its own and is given the policy's time-out. When it does not
  // come back, the module is abandoned as it is: never finalised nor
  // unloaded with that thread inside, its session left open, and its path
  // refused for the rest of the process. The PIN is not tried again.
  auto hung = [&]() -> util::Result<std::shared_ptr<Context>> {
    m->watch->abandon("a login");
    return abandoned(tokenError(
        fmt::format("the module did not answer the login within {}", boundText(bound)),
        kLoginHung));
  };

  struct LoginOutcome {
    bool ok = false;
    std::optional<Libp11Failure> failure;
  };
  // libp11 leaves its reason on the calling thread's OpenSSL error queue:
  // it is read there.
  auto outcome = callWithin<LoginOutcome>(
      policy.loginTimeout, [m, found, secret = pin]() mutable {
        ERR_clear_error();
        LoginOutcome out;
        out.ok = PKCS11_login(found, 0, secret.c_str()) == 0;
        if (!out.ok) out.failure = libp11Failure();
        ERR_clear_error();
        OPENSSL_cleanse(secret.data(), secret.size());
        return out;
      });
  if (!outcome) return hung();
  if (!outcome->ok) {
    Libp11Failure f = std::move(*outcome->failure);
    if (f.rv != CKR_USER_ALREADY_LOGGED_IN) {
      std::string kind;
      if (f.rv == CKR_PIN_INCORRECT) {
        auto after = pinState();
        if (!after) return stepFailed(std::move(after).takeError());
        kind = refusedPinKind(*after);
      } else if (f.rv == CKR_PIN_LOCKED) {
        kind = kPinIncorrectLocked;
      }
      util::Error e = tokenError(
          fmt::format("failed to log into long term session: {}", f.error.text()), kind);
      return fail(std::move(e).withCause(f.error));
    }
  }
  // Where our handle is libp11's module instance, the session is logged in
  // now. Where the module gave libp11 a function list of its own (a
  // forwarding module such as p11-kit-client.so), our session is still
  // public: log it in too, with the PIN just accepted, so that our own
  // searches see the private keys. It stays open, and so logged in, until
  // the context closes.
  auto readState = withinBound<std::optional<CK_STATE>>(
      *m->watch, "the reading of the session state", bound,
      // Left open for good when this does not come back (abandoned above).
      [session = own.get()]() { return util::Result<std::optional<CK_STATE>>(session->state()); });
  if (!readState) return stepFailed(std::move(readState).takeError());
  if (auto state = *readState;
      state && (*state == CKS_RO_PUBLIC_SESSION || *state == CKS_RW_PUBLIC_SESSION)) {
    auto rv = callWithin<CK_RV>(
        policy.loginTimeout,
        [m, session = own->handle(), secret = pin]() mutable {
          CK_RV r = m->lib->fn()->C_Login(
              session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(secret.data()), secret.size());
          OPENSSL_cleanse(secret.data(), secret.size());
          return r;
        });
    if (!rv) return hung();
    if (*rv != CKR_OK && *rv != CKR_USER_ALREADY_LOGGED_IN) {
      util::Error cause = pkcs11Error(*rv);
      return fail(util::wrapf(cause, "failed to log into long term session: {}", cause.text()));
    }
  }
  ++m->users;
  auto ctx = std::shared_ptr<Context>(new Context(m, slot, found, pin, policy.loginTimeout));
  ctx->ownSession_ = std::move(own);
  return ctx;
}

namespace {

// A certificate paired with a token key, as the module gave them.
struct Paired {
  std::string der;
  EVP_PKEY* key = nullptr;  // libp11's, owned by whoever takes it
};

// The token's private keys that have a certificate with the same CKA_ID, in
// the token's order. Calls the module throughout: it runs on a thread of
// its own (see pairedCredentials) and reaches nothing of the context.
util::Result<std::vector<Paired>> pairKeys(CK_FUNCTION_LIST* fn, unsigned long slotId,
                                           PKCS11_SLOT* slot) {
  std::vector<Paired> out;
  // On an error, the keys taken so far go with it.
  auto failed = [&out](util::Error e) -> util::Result<std::vector<Paired>> {
    for (Paired& p : out) EVP_PKEY_free(p.key);
    return e;
  };
  // The key types and IDs, in the token's order, from a session of our own:
  // libp11 silently skips keys it cannot use.
  auto opened = raw::Session::open(fn, slotId, CKF_SERIAL_SESSION);
  if (!opened) return std::move(opened).takeError();
  const raw::Session* session = &*opened;
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  auto handles = session->find({{CKA_CLASS, &keyClass, sizeof keyClass}}, std::nullopt);
  if (!handles) return std::move(handles).takeError();
  struct TokenKey {
    CK_KEY_TYPE type;
    std::string id;
  };
  std::vector<TokenKey> keys;
  for (CK_OBJECT_HANDLE h : *handles) {
    auto type = session->ulongAttribute(h, CKA_KEY_TYPE);
    if (!type) return std::move(type).takeError();
    if (*type != CKK_RSA && *type != CKK_DSA && *type != CKK_EC) {
      return util::errorf("unsupported key type: {:X}", *type);
    }
    auto id = session->attribute(h, CKA_ID);
    keys.push_back(TokenKey{*type, id ? *id : std::string()});
  }

  PKCS11_KEY* p11keys = nullptr;
  unsigned int p11count = 0;
  ERR_clear_error();
  if (PKCS11_enumerate_keys(slot->token, &p11keys, &p11count) != 0) {
    return libp11Failure().error;
  }

  std::map<std::string, unsigned int> seen;  // keys sharing an ID pair up in order
  for (const TokenKey& key : keys) {
    unsigned int occurrence = seen[key.id]++;
    if (key.type == CKK_DSA) continue;

    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    std::string id = key.id;
    auto certs = session->find({{CKA_CLASS, &certClass, sizeof certClass},
                                {CKA_ID, id.empty() ? nullptr : id.data(), id.size()}},
                               std::nullopt);
    if (!certs) return failed(std::move(certs).takeError());
    if (certs->empty()) continue;
    auto der = session->attribute(certs->front(), CKA_VALUE);
    if (!der) return failed(std::move(der).takeError());

    PKCS11_KEY* match = nullptr;
    for (unsigned int i = 0, n = 0; i < p11count; ++i) {
      const PKCS11_KEY& k = p11keys[i];
      std::string_view kid(reinterpret_cast<const char*>(k.id), k.id_len);
      if (k.isPrivate && kid == key.id && n++ == occurrence) {
        match = &p11keys[i];
        break;
      }
    }
    if (match == nullptr) continue;  // a key libp11 cannot sign with
    ERR_clear_error();
    EVP_PKEY* p11key = PKCS11_get_private_key(match);
    if (p11key == nullptr) return failed(libp11Failure().error);
    out.push_back(Paired{std::move(*der), p11key});
  }
  return out;
}

}  // namespace

util::Result<std::vector<net::Credential>> Context::pairedCredentials() {
  std::lock_guard lock(registryMutex());
  if (module_ == nullptr) return util::Error("the token context is closed");
  auto paired = withinBound<std::vector<Paired>>(
      *module_->watch, "the listing of the token's keys", bound_,
      [fn = module_->lib->fn(), slotId = slot_, slot = static_cast<PKCS11_SLOT*>(slotHandle_)] {
        return pairKeys(fn, slotId, slot);
      });
  if (!paired) return std::move(paired).takeError();

  // Every key is owned by a link at once, so the close frees them all.
  const std::size_t first = links_.size();
  for (const Paired& found : *paired) {
    links_.push_back(std::make_shared<KeyLink>(found.key, pin_, module_->watch, bound_));
  }
  std::vector<net::Credential> out;
  for (std::size_t i = 0; i < paired->size(); ++i) {
    const std::shared_ptr<KeyLink>& link = links_[first + i];
    const std::string& der = (*paired)[i].der;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::shared_ptr<X509> leaf(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (leaf != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      leaf.reset();  // trailing bytes: not one certificate
    }
    ERR_clear_error();
    auto tokenKey = makeTokenKey(link, leaf.get());
    if (!tokenKey) return std::move(tokenKey).takeError();
    out.push_back(net::Credential{{der}, *tokenKey, leaf});
  }
  return out;
}

util::Result<void> Context::close() {
  std::lock_guard lock(registryMutex());
  if (module_ == nullptr) return {};
  // The token keys go before the slots they point into.
  for (const auto& link : links_) link->cut();
  links_.clear();
  if (!pin_.empty()) OPENSSL_cleanse(pin_.data(), pin_.size());
  pin_.clear();
  const bool last = --module_->users == 0;
  if (last) {
    auto it = registry().find(module_->path);
    if (it != registry().end() && it->second == module_) registry().erase(it);
  }
  // A module abandoned since the open is not called again, not even to
  // close a session: a thread is inside it, perhaps holding its locks.
  // Otherwise the session's close and the module's finalisation are calls
  // like any other, within the bound.
  std::shared_ptr<LoadedModule> m = std::move(module_);
  if (m->watch->abandoned()) {
    (void)ownSession_.release();  // left open for good
    return {};
  }
  std::shared_ptr<raw::Session> own(ownSession_.release());
  auto closed = withinBound<bool>(*m->watch, "the closing of the token", bound_,
                                  [m, own = std::move(own), last]() mutable {
                                    own.reset();
                                    if (last) teardown(*m);
                                    return util::Result<bool>(true);
                                  });
  if (!closed) return std::move(closed).takeError();
  return {};
}

}  // namespace kelvarin::token

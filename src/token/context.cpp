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
  // A login on it never came back: a thread may still be inside the
  // module, so it is never finalised nor unloaded.
  bool abandoned = false;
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

// Paths whose module hung on a login in this process. Loading such a path
// afresh would hand back the same library, still initialised and with a
// thread stuck inside: every later open fails at once instead, until the
// program restarts.
std::set<std::string>& hungPaths() {
  static auto* paths = new std::set<std::string>;
  return *paths;
}

// "60s", or "250ms" for a bound that is not whole seconds.
std::string boundText(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return fmt::format("{}s", bound.count() / 1000);
  return fmt::format("{}ms", bound.count());
}

// Runs `work` on a thread of its own and waits at most `bound` for it.
// Nothing when it did not finish in time (or no thread could be started):
// the thread is then left to itself, detached, holding all it uses through
// `work`'s captures and the shared state, so nothing is freed under it
// whenever the module lets it go.
template <class R>
std::optional<R> callWithin(std::chrono::milliseconds bound, std::function<R()> work) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)]() mutable {
      R r = work();
      std::lock_guard lock(shared->mu);
      shared->result.emplace(std::move(r));
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(shared->mu);
  shared->cv.wait_for(lock, bound, [&] { return shared->result.has_value(); });
  if (!shared->result) return std::nullopt;
  return std::move(shared->result);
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
  if (m.abandoned) return;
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

util::Result<std::shared_ptr<LoadedModule>> loadModule(const std::string& path) {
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
                 std::string pin)
    : module_(std::move(module)), slot_(slot), slotHandle_(slotHandle), pin_(std::move(pin)) {}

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

util::Error hungEarlier() {
  return util::Error(
      "the module did not answer a login earlier; restart the program to use it again",
      std::string(kLoginHung));
}

}  // namespace

std::optional<util::Error> Context::hungError(const std::string& modulePath) {
  std::lock_guard lock(registryMutex());
  if (hungPaths().count(modulePath) != 0) return hungEarlier();
  return std::nullopt;
}

util::Result<std::shared_ptr<Context>> Context::open(const std::string& modulePath,
                                                     unsigned long slot, const std::string& pin,
                                                     const LoginPolicy& policy) {
  std::lock_guard lock(registryMutex());
  if (hungPaths().count(modulePath) != 0) return hungEarlier();
  std::shared_ptr<LoadedModule> m;
  if (auto it = registry().find(modulePath); it != registry().end()) {
    m = it->second;
  } else {
    auto loaded = loadModule(modulePath);
    if (!loaded) return std::move(loaded).takeError();
    m = *loaded;
    registry()[modulePath] = m;
  }
  // Our own session (below); it closes before the module can go.
  std::unique_ptr<raw::Session> own;
  // Every failure below leaves the module as it found it: unloaded when no
  // other context uses it.
  auto fail = [&](util::Error e) -> util::Result<std::shared_ptr<Context>> {
    own.reset();
    if (m->users == 0) {
      teardown(*m);
      registry().erase(modulePath);
    }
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
    return fail(util::Error(
        fmt::format("could not find PKCS#11 token: no token in slot {}", slot),
        std::string(kTokenAbsent)));
  }

  // libp11 0.4.12 waits forever for a pooled session when the module
  // refuses to open one (a token pulled out, for instance), so a session is
  // asked for here first. It also serves as our own logged-in session below.
  if (auto opened = raw::Session::open(m->lib->fn(), slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
      opened) {
    own = std::make_unique<raw::Session>(std::move(*opened));
  } else {
    util::Error cause = std::move(opened).takeError();
    return fail(util::wrapf(cause, "failed to create long term session: {}", cause.text()));
  }
  ERR_clear_error();
  int loggedIn = 0;
  // libp11 opens sessions from its pool on demand; asking for the login
  // state takes one.
  if (PKCS11_open_session(found, 1) != 0 || PKCS11_is_logged_in(found, 0, &loggedIn) != 0) {
    util::Error cause = libp11Failure().error;
    return fail(util::wrapf(cause, "failed to create long term session: {}", cause.text()));
  }

  // The PIN's state right before the login: a locked token is never tried,
  // a token in its final try only when the user said so. Flags that
  // contradict each other count at their most careful.
  const std::optional<PinState> before = pinStateNow(m->lib->fn(), slot);
  if (before && before->locked) {
    return fail(util::Error("the user PIN is locked (CKF_USER_PIN_LOCKED); not logging in",
                            std::string(kPinLocked)));
  }
  if (before && before->finalTry && !policy.finalTryConfirmed) {
    return fail(util::Error(
        "one PIN attempt left (CKF_USER_PIN_FINAL_TRY); not logging in without confirmation",
        std::string(kPinFinalTry)));
  }

  // A module that never returns from the login (a token waiting on a button
  // nobody presses, a wedged reader, a forwarding module whose server
  // stopped answering) must not hold the run forever: the login runs on a
  // thread of its own and is given the policy's time-out. When it does not
  // come back, the module is abandoned as it is: never finalised nor
  // unloaded with that thread inside, its session left open, and its path
  // refused for the rest of the process. The PIN is not tried again.
  auto hung = [&]() -> util::Result<std::shared_ptr<Context>> {
    (void)own.release();  // closing it could hang as well, or race the stuck thread
    m->abandoned = true;
    if (auto it = registry().find(modulePath); it != registry().end() && it->second == m) {
      registry().erase(it);
    }
    hungPaths().insert(modulePath);
    return util::Error(fmt::format("the module did not answer the login within {}",
                                   boundText(policy.loginTimeout)),
                       std::string(kLoginHung));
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
        kind = refusedPinKind(pinStateNow(m->lib->fn(), slot));
      } else if (f.rv == CKR_PIN_LOCKED) {
        kind = kPinIncorrectLocked;
      }
      util::Error e(fmt::format("failed to log into long term session: {}", f.error.text()),
                    kind);
      return fail(std::move(e).withCause(f.error));
    }
  }
  // Where our handle is libp11's module instance, the session is logged in
  // now. Where the module gave libp11 a function list of its own (a
  // forwarding module such as p11-kit-client.so), our session is still
  // public: log it in too, with the PIN just accepted, so that our own
  // searches see the private keys. It stays open, and so logged in, until
  // the context closes.
  if (auto state = own->state();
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
  auto ctx = std::shared_ptr<Context>(new Context(m, slot, found, pin));
  ctx->ownSession_ = std::move(own);
  return ctx;
}

util::Result<std::vector<net::Credential>> Context::pairedCredentials() {
  std::lock_guard lock(registryMutex());
  if (module_ == nullptr) return util::Error("the token context is closed");
  auto* slot = static_cast<PKCS11_SLOT*>(slotHandle_);

  // The key types and IDs, in the token's order, from a session of our own:
  // libp11 silently skips keys it cannot use.
  auto opened = raw::Session::open(module_->lib->fn(), slot_, CKF_SERIAL_SESSION);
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

  std::vector<net::Credential> out;
  std::map<std::string, unsigned int> seen;  // keys sharing an ID pair up in order
  for (const TokenKey& key : keys) {
    unsigned int occurrence = seen[key.id]++;
    if (key.type == CKK_DSA) continue;

    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    std::string id = key.id;
    auto certs = session->find({{CKA_CLASS, &certClass, sizeof certClass},
                                {CKA_ID, id.empty() ? nullptr : id.data(), id.size()}},
                               std::nullopt);
    if (!certs) return std::move(certs).takeError();
    if (certs->empty()) continue;
    auto der = session->attribute(certs->front(), CKA_VALUE);
    if (!der) return std::move(der).takeError();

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
    if (p11key == nullptr) return libp11Failure().error;
    auto link = std::make_shared<KeyLink>(p11key, pin_);
    links_.push_back(link);

    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    std::shared_ptr<X509> leaf(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
    if (leaf != nullptr && p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
      leaf.reset();  // trailing bytes: not one certificate
    }
    ERR_clear_error();
    auto tokenKey = makeTokenKey(link, leaf.get());
    if (!tokenKey) return std::move(tokenKey).takeError();
    out.push_back(net::Credential{{*der}, *tokenKey, leaf});
  }
  return out;
}

util::Result<void> Context::close() {
  std::lock_guard lock(registryMutex());
  if (module_ == nullptr) return {};
  // The token keys go before the slots they point into.
  for (const auto& link : links_) link->cut();
  links_.clear();
  ownSession_.reset();
  if (!pin_.empty()) OPENSSL_cleanse(pin_.data(), pin_.size());
  pin_.clear();
  if (--module_->users == 0) {
    teardown(*module_);
    auto it = registry().find(module_->path);
    if (it != registry().end() && it->second == module_) registry().erase(it);
  }
  module_.reset();
  return {};
}

}  // namespace kelvarin::token

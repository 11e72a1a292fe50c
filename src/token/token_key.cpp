// The stand-in keys use OpenSSL's key method tables (RSA_METHOD,
// EC_KEY_METHOD), as libp11 itself does: OpenSSL 3 routes a key whose method
// is not its own through these tables ("foreign" keys), in TLS included.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "token/token_key.hpp"

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "net/client.hpp"
#include "token/pkcs11_raw.hpp"
#include "token/token.hpp"

namespace kelvarin::token {

namespace {

// The pointer is borrowed: the string must outlive the PinScope that set it. It is null on a
// thread with no scope, and a PIN prompt there fails at once.
thread_local const std::string* tPin = nullptr;

// libp11 asks for a key's PIN with one prompt string; answer each input
// with the PIN of the key that signs on this thread.
int answerPin(UI* ui, UI_STRING* uis) {
  switch (UI_get_string_type(uis)) {
    case UIT_PROMPT:
    case UIT_VERIFY:
      if (tPin == nullptr) return -1;
      // UI_set_result returns 0 on success while a reader reports success as 1, hence the flip. It
      // refuses a PIN whose length is outside the limits given with the prompt, and that ends the
      // dialogue as a failure.
      return UI_set_result(ui, uis, tPin->c_str()) == 0 ? 1 : -1;
    case UIT_BOOLEAN:
      return -1;
    default:
      return 1;  // informational strings need no answer
  }
}

}  // namespace

// The pointer that was current is kept and put back by the destructor, so scopes nest: an inner
// scope's PIN applies until it ends, then the outer one's does again. Scopes must therefore end on
// their own thread in reverse order.
PinScope::PinScope(const std::string* pin) : previous_(tPin) { tPin = pin; }

PinScope::~PinScope() { tPin = previous_; }

UI_METHOD* pinAnswerMethod() {
  // Built once, on first use, and kept for the life of the process. If the creation fails, the
  // null is kept too and every later call returns it.
  static UI_METHOD* method = [] {
    UI_METHOD* m = UI_create_method("kelvarin token PIN");
    if (m != nullptr) UI_method_set_reader(m, answerPin);
    return m;
  }();
  return method;
}

KeyLink::KeyLink(EVP_PKEY* target, std::string pin, std::shared_ptr<ModuleWatch> watch,
                 std::chrono::milliseconds bound)
    : target_(target), pin_(std::move(pin)), watch_(std::move(watch)), bound_(bound) {}

KeyLink::~KeyLink() { cut(); }

void KeyLink::cut() {
  // The exclusive lock waits for every with() and privateOp() in progress, as they hold the mutex
  // shared while they use target_. Calls that come later find target_ null and fail without
  // touching the token.
  std::unique_lock lock(mu_);
  // libp11's key points into the module's session pool; with a thread
  // stuck in the module it is left as it is, for the life of the process.
  if (target_ != nullptr && !watch_->abandoned()) EVP_PKEY_free(target_);
  target_ = nullptr;
  // The bytes are overwritten before clear(), which alone would set the length to zero and leave
  // the PIN in memory. Operations already started have their own copy from pinCopy() and are not
  // affected.
  if (!pin_.empty()) OPENSSL_cleanse(pin_.data(), pin_.size());
  pin_.clear();
}

std::shared_ptr<const std::string> KeyLink::pinCopy() const {
  // The copy belongs to the operation's thread, which may still run after the caller has timed out
  // and cut() has wiped pin_. The const_cast in the deleter is valid because the string was
  // created non-const.
  return std::shared_ptr<const std::string>(new std::string(pin_), [](const std::string* p) {
    auto* s = const_cast<std::string*>(p);
    if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
    delete s;
  });
}

bool KeyLink::admit() {
  // Runs under privateOp's shared lock, before any thread is started, so an abandoned module costs
  // the caller no further wait.
  if (!watch_->abandoned()) return true;
  if (auto e = abandonedError(watch_->path())) net::noteKeyFailure(std::move(*e));
  return false;
}

void KeyLink::timedOut() {
  // The module is marked while privateOp still holds its shared lock. A cut() waiting for that
  // lock thus sees the mark and does not free the key that the late thread is still using.
  watch_->abandon("a signature");
  net::noteKeyFailure(tokenError(
      fmt::format("the token did not answer the signature within {}", boundText(bound_)),
      kTokenHung));
}

namespace {

using LinkRef = std::shared_ptr<KeyLink>;

// OpenSSL calls this when an RSA or EC_KEY object is freed. It drops that key's share of the
// KeyLink, and the last share to go runs cut(). The pointer is null for keys that were never given
// a link, where delete does nothing.
void freeLink(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
              void* /*argp*/) {
  delete static_cast<LinkRef*>(ptr);
}

int rsaIndex() {
  // RSA and EC_KEY objects number their ex_data slots separately, so each type registers its own
  // index. The static makes that happen once, however many keys are built.
  static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, freeLink);
  return index;
}

int ecIndex() {
  static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, freeLink);
  return index;
}

KeyLink* rsaLink(RSA* rsa) {
  auto* ref = static_cast<LinkRef*>(RSA_get_ex_data(rsa, rsaIndex()));
  return ref != nullptr ? ref->get() : nullptr;
}

KeyLink* ecLink(const EC_KEY* ec) {
  auto* ref = static_cast<LinkRef*>(EC_KEY_get_ex_data(ec, ecIndex()));
  return ref != nullptr ? ref->get() : nullptr;
}

// The token key's RSA object (OpenSSL keeps a legacy key's object as is).
RSA* targetRsa(EVP_PKEY* target) { return const_cast<RSA*>(EVP_PKEY_get0_RSA(target)); }
EC_KEY* targetEc(EVP_PKEY* target) { return const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(target)); }

// An RSA private operation on the token, into `to` (of RSA_size bytes).
// The operation works on copies: it may outlive this call.
using RsaOp = int (*)(int, const unsigned char*, unsigned char*, RSA*, int);
// Takes the link from the key's ex_data, runs `op` on the token's key through privateOp, and
// copies the result to `to` on the calling thread. A late operation therefore never writes into
// the caller's buffer. Any failure is -1, as OpenSSL expects of these methods.
int rsaPrivate(RsaOp op, int flen, const unsigned char* from, unsigned char* to, RSA* rsa,
               int padding) {
  KeyLink* link = rsaLink(rsa);
  if (link == nullptr || flen < 0) return -1;
  std::string in(reinterpret_cast<const char*>(from), static_cast<std::size_t>(flen));
  auto out = link->privateOp<std::optional<std::string>>(
      [op, in = std::move(in), padding](EVP_PKEY* target) -> std::optional<std::string> {
        RSA* t = targetRsa(target);
        if (t == nullptr) return std::nullopt;
        std::string buf(static_cast<std::size_t>(RSA_size(t)), '\0');
        const int n = op(static_cast<int>(in.size()), reinterpret_cast<const unsigned char*>(in.data()),
                         reinterpret_cast<unsigned char*>(buf.data()), t, padding);
        if (n < 0) return std::nullopt;
        // The buffer starts at the modulus size and is cut to what was produced: with a 2048-bit
        // key it holds 256 bytes, and a decryption that yields 48 bytes leaves n = 48, so 48 bytes
        // reach the caller.
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      });
  // Two levels can be empty: the outer one when the operation did not run or did not return in
  // time, the inner one when it ran and failed.
  if (!out || !*out) return -1;
  std::memcpy(to, (*out)->data(), (*out)->size());
  return static_cast<int>((*out)->size());
}

int rsaPrivEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return rsaPrivate(RSA_private_encrypt, flen, from, to, rsa, padding);
}

int rsaPrivDec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return rsaPrivate(RSA_private_decrypt, flen, from, to, rsa, padding);
}

// The DER signature of a digest on the token (the nonce is the token's own:
// kinv and r are not used, as libp11 does not use them either).
std::optional<std::string> ecSignDer(EC_KEY* eckey, int type, const unsigned char* dgst, int dlen) {
  KeyLink* link = ecLink(eckey);
  if (link == nullptr || dlen < 0) return std::nullopt;
  std::string digest(reinterpret_cast<const char*>(dgst), static_cast<std::size_t>(dlen));
  auto out = link->privateOp<std::optional<std::string>>(
      [type, digest = std::move(digest)](EVP_PKEY* target) -> std::optional<std::string> {
        EC_KEY* t = targetEc(target);
        if (t == nullptr) return std::nullopt;
        std::string buf(static_cast<std::size_t>(ECDSA_size(t)), '\0');
        unsigned int len = 0;
        if (ECDSA_sign_ex(type, reinterpret_cast<const unsigned char*>(digest.data()),
                          static_cast<int>(digest.size()),
                          reinterpret_cast<unsigned char*>(buf.data()), &len, nullptr, nullptr,
                          t) <= 0) {
          return std::nullopt;
        }
        // ECDSA_size is an upper bound, since the DER integers vary in length. For a P-256 key it
        // is 72; a signature of 70 bytes sets len to 70 and the two spare bytes are dropped.
        buf.resize(len);
        return buf;
      });
  if (!out) return std::nullopt;
  return std::move(*out);
}

// `sig` must have room for ECDSA_size of the key. Failure is 0 here, not -1 as in the RSA methods,
// and then neither `sig` nor `siglen` is written.
int ecSign(int type, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen,
           const BIGNUM* /*kinv*/, const BIGNUM* /*r*/, EC_KEY* eckey) {
  auto der = ecSignDer(eckey, type, dgst, dlen);
  if (!der) return 0;
  std::memcpy(sig, der->data(), der->size());
  *siglen = static_cast<unsigned int>(der->size());
  return 1;
}

int ecSignSetup(EC_KEY* /*eckey*/, BN_CTX* /*ctx*/, BIGNUM** /*kinv*/, BIGNUM** /*r*/) {
  return 0;  // the nonce is the token's business
}

ECDSA_SIG* ecSignSig(const unsigned char* dgst, int dlen, const BIGNUM* /*kinv*/,
                     const BIGNUM* /*r*/, EC_KEY* eckey) {
  auto der = ecSignDer(eckey, 0, dgst, dlen);
  if (!der) return nullptr;
  // d2i_ECDSA_SIG moves the pointer it is given past what it parsed, so it gets a local one. The
  // caller owns the returned ECDSA_SIG.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  return d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
}

// The method tables live as long as the process.
const RSA_METHOD* rsaMethod() {
  static RSA_METHOD* meth = [] {
    // A copy of OpenSSL's software method with the two private operations replaced. Public
    // operations, such as verifying, still run locally on the modulus and exponent and never reach
    // the token.
    RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    if (m != nullptr) {
      RSA_meth_set1_name(m, "kelvarin token key");
      RSA_meth_set_priv_enc(m, rsaPrivEnc);
      RSA_meth_set_priv_dec(m, rsaPrivDec);
    }
    return m;
  }();
  return meth;
}

const EC_KEY_METHOD* ecMethod() {
  static EC_KEY_METHOD* meth = [] {
    EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
    if (m != nullptr) EC_KEY_METHOD_set_sign(m, ecSign, ecSignSetup, ecSignSig);
    return m;
  }();
  return meth;
}

util::Error keyError(const char* what) { return util::errorf("token key: {}", what); }

util::Result<std::shared_ptr<EVP_PKEY>> wrap(EVP_PKEY* pkey) {
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

// Builds an RSA key with public numbers only and hangs a share of the link on it, where rsaPrivate
// finds it again. `source` is only read, so it may belong to the token key or to the certificate.
util::Result<std::shared_ptr<EVP_PKEY>> rsaKey(const std::shared_ptr<KeyLink>& link,
                                               const RSA* source) {
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  RSA_get0_key(source, &n, &e, nullptr);
  if (n == nullptr || e == nullptr || rsaMethod() == nullptr) return keyError("no RSA public key");
  RSA* rsa = RSA_new();
  if (rsa == nullptr) return keyError("out of memory");
  // RSA_set0_key takes ownership of the numbers passed to it, while n and e still belong to
  // `source`, so duplicates are needed.
  BIGNUM* nn = BN_dup(n);
  BIGNUM* ee = BN_dup(e);
  if (nn == nullptr || ee == nullptr || RSA_set0_key(rsa, nn, ee, nullptr) != 1 ||
      RSA_set_method(rsa, rsaMethod()) != 1) {
    BN_free(nn);
    BN_free(ee);
    RSA_free(rsa);
    return keyError("cannot build the RSA key");
  }
  // ex_data stores a bare pointer, so the shared_ptr itself goes on the heap. Once it is set, the
  // RSA object owns it and freeLink deletes it; that is why the later error path frees `rsa` but
  // not `ref`.
  auto* ref = new LinkRef(link);
  if (RSA_set_ex_data(rsa, rsaIndex(), ref) != 1) {
    delete ref;
    RSA_free(rsa);
    return keyError("cannot link the RSA key");
  }
  EVP_PKEY* pkey = EVP_PKEY_new();
  // A successful assignment passes `rsa` to the EVP_PKEY, which then frees it. After a failure
  // both are still owned here and are freed one by one.
  if (pkey == nullptr || EVP_PKEY_assign_RSA(pkey, rsa) != 1) {
    EVP_PKEY_free(pkey);
    RSA_free(rsa);
    return keyError("cannot build the RSA key");
  }
  return wrap(pkey);
}

util::Result<std::shared_ptr<EVP_PKEY>> ecKey(const std::shared_ptr<KeyLink>& link,
                                              const EC_KEY* source) {
  const EC_GROUP* group = EC_KEY_get0_group(source);
  const EC_POINT* point = EC_KEY_get0_public_key(source);
  if (group == nullptr || point == nullptr || ecMethod() == nullptr) {
    return keyError("no EC public key");
  }
  EC_KEY* ec = EC_KEY_new();
  if (ec == nullptr) return keyError("out of memory");
  // The group must be set before the point, which is copied in terms of it. Both setters copy
  // their argument, so unlike the RSA numbers nothing is duplicated by hand.
  if (EC_KEY_set_method(ec, ecMethod()) != 1 || EC_KEY_set_group(ec, group) != 1 ||
      EC_KEY_set_public_key(ec, point) != 1) {
    EC_KEY_free(ec);
    return keyError("cannot build the EC key");
  }
  auto* ref = new LinkRef(link);
  if (EC_KEY_set_ex_data(ec, ecIndex(), ref) != 1) {
    delete ref;
    EC_KEY_free(ec);
    return keyError("cannot link the EC key");
  }
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (pkey == nullptr || EVP_PKEY_assign_EC_KEY(pkey, ec) != 1) {
    EVP_PKEY_free(pkey);
    EC_KEY_free(ec);
    return keyError("cannot build the EC key");
  }
  return wrap(pkey);
}

}  // namespace

util::Result<std::shared_ptr<EVP_PKEY>> makeTokenKey(const std::shared_ptr<KeyLink>& link,
                                                     X509* cert) {
  EVP_PKEY* certKey = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
  using KeyResult = util::Result<std::shared_ptr<EVP_PKEY>>;
  // The link's shared lock is held while the public part is copied, so cut() cannot free `target`
  // meanwhile. The new key keeps the link alive, but the link does not refer back to it, so there
  // is no ownership cycle.
  return link->with(KeyResult(keyError("the token is closed")), [&](EVP_PKEY* target) -> KeyResult {
    switch (EVP_PKEY_get_base_id(target)) {
      case EVP_PKEY_RSA: {
        const RSA* source = EVP_PKEY_get0_RSA(target);
        const BIGNUM* n = nullptr;
        if (source != nullptr) RSA_get0_key(source, &n, nullptr, nullptr);
        // The certificate stands in when the token key shows no modulus, provided its key is RSA
        // too. Otherwise `source` stays as it was, and a null one, or one without a modulus, ends
        // in an error.
        if (n == nullptr && certKey != nullptr && EVP_PKEY_get_base_id(certKey) == EVP_PKEY_RSA) {
          source = EVP_PKEY_get0_RSA(certKey);
        }
        if (source == nullptr) return keyError("no RSA public key");
        return rsaKey(link, source);
      }
      case EVP_PKEY_EC: {
        const EC_KEY* source = EVP_PKEY_get0_EC_KEY(target);
        // An EC_KEY may exist without its public point, so the point is checked as well as the
        // object before turning to the certificate.
        if ((source == nullptr || EC_KEY_get0_public_key(source) == nullptr) &&
            certKey != nullptr && EVP_PKEY_get_base_id(certKey) == EVP_PKEY_EC) {
          source = EVP_PKEY_get0_EC_KEY(certKey);
        }
        if (source == nullptr) return keyError("no EC public key");
        return ecKey(link, source);
      }
      default:
        return keyError("not an RSA or EC key");
    }
  });
}

}  // namespace kelvarin::token

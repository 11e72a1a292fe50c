// The stand-in keys use OpenSSL's key method tables (RSA_METHOD,
// EC_KEY_METHOD), as libp11 itself does: OpenSSL 3 routes a key whose method
// is not its own through these tables ("foreign" keys), in TLS included.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "token/token_key.hpp"

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <openssl/crypto.h>

#include <mutex>
#include <utility>

namespace kelvarin::token {

namespace {

thread_local const std::string* tPin = nullptr;

// libp11 asks for a key's PIN with one prompt string; answer each input
// with the PIN of the key that signs on this thread.
int answerPin(UI* ui, UI_STRING* uis) {
  switch (UI_get_string_type(uis)) {
    case UIT_PROMPT:
    case UIT_VERIFY:
      if (tPin == nullptr) return -1;
      return UI_set_result(ui, uis, tPin->c_str()) == 0 ? 1 : -1;
    case UIT_BOOLEAN:
      return -1;
    default:
      return 1;  // informational strings need no answer
  }
}

}  // namespace

PinScope::PinScope(const std::string* pin) : previous_(tPin) { tPin = pin; }

PinScope::~PinScope() { tPin = previous_; }

UI_METHOD* pinAnswerMethod() {
  static UI_METHOD* method = [] {
    UI_METHOD* m = UI_create_method("kelvarin token PIN");
    if (m != nullptr) UI_method_set_reader(m, answerPin);
    return m;
  }();
  return method;
}

KeyLink::KeyLink(EVP_PKEY* target, std::string pin) : target_(target), pin_(std::move(pin)) {}

KeyLink::~KeyLink() { cut(); }

void KeyLink::cut() {
  std::unique_lock lock(mu_);
  if (target_ != nullptr) EVP_PKEY_free(target_);
  target_ = nullptr;
  if (!pin_.empty()) OPENSSL_cleanse(pin_.data(), pin_.size());
  pin_.clear();
}

namespace {

using LinkRef = std::shared_ptr<KeyLink>;

void freeLink(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
              void* /*argp*/) {
  delete static_cast<LinkRef*>(ptr);
}

int rsaIndex() {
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

int rsaPrivEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  KeyLink* link = rsaLink(rsa);
  if (link == nullptr) return -1;
  return link->with(-1, [&](EVP_PKEY* target) {
    RSA* t = targetRsa(target);
    return t != nullptr ? RSA_private_encrypt(flen, from, to, t, padding) : -1;
  });
}

int rsaPrivDec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  KeyLink* link = rsaLink(rsa);
  if (link == nullptr) return -1;
  return link->with(-1, [&](EVP_PKEY* target) {
    RSA* t = targetRsa(target);
    return t != nullptr ? RSA_private_decrypt(flen, from, to, t, padding) : -1;
  });
}

int ecSign(int type, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen,
           const BIGNUM* kinv, const BIGNUM* r, EC_KEY* eckey) {
  KeyLink* link = ecLink(eckey);
  if (link == nullptr) return 0;
  int rc = link->with(0, [&](EVP_PKEY* target) {
    EC_KEY* t = targetEc(target);
    return t != nullptr ? ECDSA_sign_ex(type, dgst, dlen, sig, siglen, kinv, r, t) : 0;
  });
  return rc > 0 ? rc : 0;
}

int ecSignSetup(EC_KEY* /*eckey*/, BN_CTX* /*ctx*/, BIGNUM** /*kinv*/, BIGNUM** /*r*/) {
  return 0;  // the nonce is the token's business
}

ECDSA_SIG* ecSignSig(const unsigned char* dgst, int dlen, const BIGNUM* kinv, const BIGNUM* r,
                     EC_KEY* eckey) {
  KeyLink* link = ecLink(eckey);
  if (link == nullptr) return nullptr;
  return link->with(static_cast<ECDSA_SIG*>(nullptr), [&](EVP_PKEY* target) -> ECDSA_SIG* {
    EC_KEY* t = targetEc(target);
    return t != nullptr ? ECDSA_do_sign_ex(dgst, dlen, kinv, r, t) : nullptr;
  });
}

// The method tables live as long as the process.
const RSA_METHOD* rsaMethod() {
  static RSA_METHOD* meth = [] {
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

util::Result<std::shared_ptr<EVP_PKEY>> rsaKey(const std::shared_ptr<KeyLink>& link,
                                               const RSA* source) {
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  RSA_get0_key(source, &n, &e, nullptr);
  if (n == nullptr || e == nullptr || rsaMethod() == nullptr) return keyError("no RSA public key");
  RSA* rsa = RSA_new();
  if (rsa == nullptr) return keyError("out of memory");
  BIGNUM* nn = BN_dup(n);
  BIGNUM* ee = BN_dup(e);
  if (nn == nullptr || ee == nullptr || RSA_set0_key(rsa, nn, ee, nullptr) != 1 ||
      RSA_set_method(rsa, rsaMethod()) != 1) {
    BN_free(nn);
    BN_free(ee);
    RSA_free(rsa);
    return keyError("cannot build the RSA key");
  }
  auto* ref = new LinkRef(link);
  if (RSA_set_ex_data(rsa, rsaIndex(), ref) != 1) {
    delete ref;
    RSA_free(rsa);
    return keyError("cannot link the RSA key");
  }
  EVP_PKEY* pkey = EVP_PKEY_new();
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
  return link->with(KeyResult(keyError("the token is closed")), [&](EVP_PKEY* target) -> KeyResult {
    switch (EVP_PKEY_get_base_id(target)) {
      case EVP_PKEY_RSA: {
        const RSA* source = EVP_PKEY_get0_RSA(target);
        const BIGNUM* n = nullptr;
        if (source != nullptr) RSA_get0_key(source, &n, nullptr, nullptr);
        if (n == nullptr && certKey != nullptr && EVP_PKEY_get_base_id(certKey) == EVP_PKEY_RSA) {
          source = EVP_PKEY_get0_RSA(certKey);
        }
        if (source == nullptr) return keyError("no RSA public key");
        return rsaKey(link, source);
      }
      case EVP_PKEY_EC: {
        const EC_KEY* source = EVP_PKEY_get0_EC_KEY(target);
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

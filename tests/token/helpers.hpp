// Shared by the token tests: the fake PKCS#11 module held loaded (so its
// counters survive the code under test unloading it), and signing checks.
#pragma once

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace kelvarin::testing {

class FakeModule {
 public:
  explicit FakeModule(const std::string& scenario) {
    setenv("KELVARIN_FAKE_P11", scenario.c_str(), 1);
    handle_ = dlopen(path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    counts_ = reinterpret_cast<CountsFn>(dlsym(handle_, "kelvarin_fake_p11_counts"));
    logins_ = reinterpret_cast<int (*)()>(dlsym(handle_, "kelvarin_fake_p11_logins"));
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    if (counts_ == nullptr || logins_ == nullptr || getList == nullptr ||
        getList(&fn_) != CKR_OK) {
      throw std::runtime_error("fake module without its symbols");
    }
  }
  ~FakeModule() {
    int inits = 0, finals = 0, initialized = 0;
    counts_(&inits, &finals, &initialized);
    if (initialized != 0) fn_->C_Finalize(nullptr);
    dlclose(handle_);
    unsetenv("KELVARIN_FAKE_P11");
  }
  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  static std::string path() { return KELVARIN_FAKE_P11_PATH; }
  CK_FUNCTION_LIST* fn() const { return fn_; }

  int inits() const { return count(0); }
  int finals() const { return count(1); }
  bool initialized() const { return count(2) != 0; }
  // Logins asked for since the module was first loaded in this process.
  int logins() const { return logins_(); }

 private:
  using CountsFn = void (*)(int*, int*, int*);
  int count(int which) const {
    int v[3] = {0, 0, 0};
    counts_(&v[0], &v[1], &v[2]);
    return v[which];
  }
  void* handle_ = nullptr;
  CountsFn counts_ = nullptr;
  int (*logins_)() = nullptr;
  CK_FUNCTION_LIST* fn_ = nullptr;
};

// Signs data with key (SHA-256; RSA with PKCS#1 v1.5, or PSS when pss) and
// checks the signature with the certificate's public key. False when either
// step fails.
inline bool signsAndVerifies(EVP_PKEY* key, X509* cert, const std::string& data, bool pss = false) {
  bool ok = false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  unsigned char sig[1024];
  size_t sigLen = sizeof sig;
  if (EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key) == 1 &&
      (!pss || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1) &&
      EVP_DigestSign(md, sig, &sigLen, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) == 1) {
    EVP_MD_CTX* vmd = EVP_MD_CTX_new();
    EVP_PKEY_CTX* vctx = nullptr;
    ok = EVP_DigestVerifyInit(vmd, &vctx, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
         (!pss || EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PSS_PADDING) == 1) &&
         EVP_DigestVerify(vmd, sig, sigLen, reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
    EVP_MD_CTX_free(vmd);
  }
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  return ok;
}

}  // namespace kelvarin::testing

// A PKCS#11 module in front of SoftHSM whose signatures can hang, as real
// middleware does when the token is pulled out mid-operation: every call
// goes through to SoftHSM (KELVARIN_SHIM_TARGET, or SoftHSM's usual path),
// except that C_Sign does not return while the file named by
// KELVARIN_SHIM_SIGN_HANGS exists (ten minutes at most).
// kelvarin_shim_signs() tells how many signatures were asked for, and
// kelvarin_shim_finalizes() how often the module was finalised.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

CK_FUNCTION_LIST gList{};
CK_FUNCTION_LIST* gTarget = nullptr;
std::atomic<int> gSigns{0};
std::atomic<int> gFinalizes{0};

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* sig, CK_ULONG* sigLen) {
  ++gSigns;
  if (const char* gate = std::getenv("KELVARIN_SHIM_SIGN_HANGS")) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (::access(gate, F_OK) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return gTarget->C_Sign(session, data, len, sig, sigLen);
}

CK_RV Finalize(void* reserved) {
  ++gFinalizes;
  return gTarget->C_Finalize(reserved);
}

bool load() {
  if (gTarget != nullptr) return true;
  const char* path = std::getenv("KELVARIN_SHIM_TARGET");
  void* h = dlopen(path != nullptr ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  if (getList == nullptr || getList(&gTarget) != CKR_OK || gTarget == nullptr) return false;
  gList = *gTarget;
  gList.C_Sign = Sign;
  gList.C_Finalize = Finalize;
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  if (!load()) return CKR_GENERAL_ERROR;
  *list = &gList;
  return CKR_OK;
}

__attribute__((visibility("default"))) int kelvarin_shim_signs() { return gSigns; }
__attribute__((visibility("default"))) int kelvarin_shim_finalizes() { return gFinalizes; }

}  // extern "C"

// A PKCS#11 module in front of SoftHSM whose signatures and slot listings
// can be slow or hang, as real middleware is when the token is pulled out
// mid-operation or its reader is wedged: every call goes through to SoftHSM
// (KELVARIN_SHIM_TARGET, or SoftHSM's usual path), except that
// - C_Sign does not return while the file named by KELVARIN_SHIM_SIGN_HANGS
//   exists (ten minutes at most);
// - while the file named by KELVARIN_SHIM_LIST_SLOW exists, a listing
//   (C_GetSlotList asked for the count) first sleeps for the milliseconds
//   written in that file, or, when it says "hang", waits while the file
//   exists (ten minutes at most).
// kelvarin_shim_signs() tells how many signatures were asked for,
// kelvarin_shim_listings() how many listings began, and
// kelvarin_shim_finalizes() how often the module was finalised.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

CK_FUNCTION_LIST gList{};
CK_FUNCTION_LIST* gTarget = nullptr;
std::atomic<int> gSigns{0};
std::atomic<int> gFinalizes{0};
std::atomic<int> gListings{0};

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

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
  if (list == nullptr) {
    ++gListings;
    const char* gate = std::getenv("KELVARIN_SHIM_LIST_SLOW");
    std::string how;
    if (gate != nullptr && std::getline(std::ifstream(gate), how)) {
      if (how == "hang") {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (::access(gate, F_OK) == 0 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(how.c_str())));
      }
    }
  }
  return gTarget->C_GetSlotList(present, list, count);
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
  gList.C_GetSlotList = GetSlotList;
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
__attribute__((visibility("default"))) int kelvarin_shim_listings() { return gListings; }

}  // extern "C"

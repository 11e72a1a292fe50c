// Token discovery: the tokens a module shows, from the raw PKCS#11 calls. It
// opens no session and never logs in.
#include <fmt/format.h>

#include <string_view>

#include "token/bounded.hpp"
#include "token/internal.hpp"
#include "token/pkcs11_raw.hpp"

namespace kelvarin::token {

namespace {

util::Result<std::vector<TokenInfo>> listNow(const std::string& modulePath) {
  auto lib = raw::Library::load(modulePath);
  if (!lib) return std::move(lib).takeError();
  // While another part of the process holds the module initialised, this
  // fails with CKR_CRYPTOKI_ALREADY_INITIALIZED and nothing is finalised, so
  // the holder keeps working.
  auto init = raw::Initialization::start(*lib);
  if (!init) {
    util::Error cause = std::move(init).takeError();
    return util::wrapf(cause, "initialising PKCS#11 module: {}", cause.text());
  }
  // From here on `init` finalises and `lib` unloads on every way out.
  CK_FUNCTION_LIST* fn = lib->fn();
  CK_ULONG count = 0;
  CK_RV rv = fn->C_GetSlotList(CK_TRUE, nullptr, &count);
  std::vector<CK_SLOT_ID> slots;
  if (rv == CKR_OK) {
    slots.resize(count);
    rv = fn->C_GetSlotList(CK_TRUE, slots.empty() ? nullptr : slots.data(), &count);
    slots.resize(std::min<CK_ULONG>(count, slots.size()));
  }
  if (rv != CKR_OK) {
    util::Error cause = pkcs11Error(rv);
    return util::wrapf(cause, "listing slots: {}", cause.text());
  }
  std::vector<TokenInfo> tokens;
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    if (fn->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    std::string_view label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    tokens.push_back(TokenInfo{slot, trimLabel(label), pinStateOf(info.flags)});
  }
  return tokens;
}

}  // namespace

util::Result<std::vector<TokenInfo>> listTokens(const std::string& modulePath,
                                                std::chrono::milliseconds bound) {
  // A module that hung in this process is not called again.
  if (auto hung = abandonedError(modulePath)) return *hung;
  ModuleWatch watch(modulePath);
  return withinBound<std::vector<TokenInfo>>(watch, "the token listing", bound,
                                             [modulePath] { return listNow(modulePath); });
}

PinState pinStateOf(unsigned long tokenFlags) {
  PinState s;
  s.countLow = (tokenFlags & CKF_USER_PIN_COUNT_LOW) != 0;
  s.finalTry = (tokenFlags & CKF_USER_PIN_FINAL_TRY) != 0;
  s.locked = (tokenFlags & CKF_USER_PIN_LOCKED) != 0;
  s.toBeChanged = (tokenFlags & CKF_USER_PIN_TO_BE_CHANGED) != 0;
  return s;
}

util::Result<std::vector<TokenInfo>> List(const std::string& modulePath,
                                          std::chrono::milliseconds bound) {
  return listTokens(modulePath, bound);
}

}  // namespace kelvarin::token

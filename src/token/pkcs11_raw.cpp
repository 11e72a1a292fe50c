/*
 * Loads a PKCS#11 module, drives its C function table and turns its return codes into util::Error
 * values with a fault. A caller goes from Library::load to Initialization::start to Session::open,
 * then reads objects with find and the attribute calls. Initialization and Session keep a plain
 * pointer to the library's function table, so they must be destroyed before the last Library copy,
 * sessions first; declaring them in the order of use does that. Failed module calls pass through
 * pkcs11Error, the package's own failures through tokenError, and troubleOf sorts both by their
 * fault.
 */
#include "token/pkcs11_raw.hpp"

#include "token/token.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "token/token.hpp"
#include "util/text.hpp"

namespace kelvarin::token {

namespace {

struct CkrNameEntry {
  CK_RV rv;
  std::string_view name;
};

// The return values PKCS#11 2.40 names. The values are the standard's own
// (some headers in the wild number the 0x1B5.. group differently).
constexpr CkrNameEntry kCkrNames[] = {
    {0x0, "CKR_OK"},
    {0x1, "CKR_CANCEL"},
    {0x2, "CKR_HOST_MEMORY"},
    {0x3, "CKR_SLOT_ID_INVALID"},
    {0x5, "CKR_GENERAL_ERROR"},
    {0x6, "CKR_FUNCTION_FAILED"},
    {0x7, "CKR_ARGUMENTS_BAD"},
    {0x8, "CKR_NO_EVENT"},
    {0x9, "CKR_NEED_TO_CREATE_THREADS"},
    {0xA, "CKR_CANT_LOCK"},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x1B, "CKR_ACTION_PROHIBITED"},
    {0x20, "CKR_DATA_INVALID"},
    {0x21, "CKR_DATA_LEN_RANGE"},
    {0x30, "CKR_DEVICE_ERROR"},
    {0x31, "CKR_DEVICE_MEMORY"},
    {0x32, "CKR_DEVICE_REMOVED"},
    {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x50, "CKR_FUNCTION_CANCELED"},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x60, "CKR_KEY_HANDLE_INVALID"},
    {0x62, "CKR_KEY_SIZE_RANGE"},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x64, "CKR_KEY_NOT_NEEDED"},
    {0x65, "CKR_KEY_CHANGED"},
    {0x66, "CKR_KEY_NEEDED"},
    {0x67, "CKR_KEY_INDIGESTIBLE"},
    {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x69, "CKR_KEY_NOT_WRAPPABLE"},
    {0x6A, "CKR_KEY_UNEXTRACTABLE"},
    {0x70, "CKR_MECHANISM_INVALID"},
    {0x71, "CKR_MECHANISM_PARAM_INVALID"},
    {0x82, "CKR_OBJECT_HANDLE_INVALID"},
    {0x90, "CKR_OPERATION_ACTIVE"},
    {0x91, "CKR_OPERATION_NOT_INITIALIZED"},
    {0xA0, "CKR_PIN_INCORRECT"},
    {0xA1, "CKR_PIN_INVALID"},
    {0xA2, "CKR_PIN_LEN_RANGE"},
    {0xA3, "CKR_PIN_EXPIRED"},
    {0xA4, "CKR_PIN_LOCKED"},
    {0xB0, "CKR_SESSION_CLOSED"},
    {0xB1, "CKR_SESSION_COUNT"},
    {0xB3, "CKR_SESSION_HANDLE_INVALID"},
    {0xB4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0xB5, "CKR_SESSION_READ_ONLY"},
    {0xB6, "CKR_SESSION_EXISTS"},
    {0xB7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0xC0, "CKR_SIGNATURE_INVALID"},
    {0xC1, "CKR_SIGNATURE_LEN_RANGE"},
    {0xD0, "CKR_TEMPLATE_INCOMPLETE"},
    {0xD1, "CKR_TEMPLATE_INCONSISTENT"},
    {0xE0, "CKR_TOKEN_NOT_PRESENT"},
    {0xE1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0xE2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0xF1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0xF2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x130, "CKR_DOMAIN_PARAMS_INVALID"},
    {0x140, "CKR_CURVE_NOT_SUPPORTED"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A0, "CKR_MUTEX_BAD"},
    {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
    {0x1B0, "CKR_NEW_PIN_MODE"},
    {0x1B1, "CKR_NEXT_OTP"},
    {0x1B5, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {0x1B6, "CKR_FIPS_SELF_TEST_FAILED"},
    {0x1B7, "CKR_LIBRARY_LOAD_FAILED"},
    {0x1B8, "CKR_PIN_TOO_WEAK"},
    {0x1B9, "CKR_PUBLIC_KEY_INVALID"},
    {0x200, "CKR_FUNCTION_REJECTED"},
    {0x80000000, "CKR_VENDOR_DEFINED"},
};

}  // namespace

// Matches the exact number, so a vendor code such as 0x80000001 finds nothing and gives an empty
// view. The views point at string literals and never dangle.
std::string_view ckrName(CK_RV rv) {
  for (const CkrNameEntry& e : kCkrNames) {
    if (e.rv == rv) return e.name;
  }
  return {};
}

// The kind is kPkcs11 whatever the code; the fault carries the distinction. 0xA0 gives "pkcs11:
// 0xA0: CKR_PIN_INCORRECT" with PinRefused, while a code missing from the table leaves the text
// ending after the second colon.
util::Error pkcs11Error(CK_RV rv) {
  util::Fault fault = util::Fault::None;
  switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
    case CKR_PIN_EXPIRED:
      fault = util::Fault::PinRefused;
      break;
    case CKR_PIN_LOCKED:
      fault = util::Fault::PinRefusedLocked;
      break;
    // A token pulled out in mid-use can show up as a dead session or a device error as well as a
    // missing token, so these codes share one fault.
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_DEVICE_REMOVED:
    case CKR_DEVICE_ERROR:
    case CKR_SLOT_ID_INVALID:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
      fault = util::Fault::TokenAbsent;
      break;
    default:
      break;
  }
  return util::Error(fmt::format("pkcs11: 0x{:X}: {}", rv, ckrName(rv)), std::string(kPkcs11))
      .withFault(fault);
}

// Derives the fault from the kind, so the two cannot disagree. Kinds are compared by content, and
// both hung kinds lead to TokenHung.
util::Error tokenError(std::string text, std::string_view kind) {
  struct ByKind {
    std::string_view kind;
    util::Fault fault;
  };
  static constexpr ByKind kFaults[] = {
      {kNoModule, util::Fault::NoModule},
      {kNoToken, util::Fault::NoToken},
      {kTokenAbsent, util::Fault::TokenAbsent},
      {kPinLocked, util::Fault::PinLocked},
      {kPinFinalTry, util::Fault::PinFinalTry},
      {kPinIncorrect, util::Fault::PinRefused},
      {kPinIncorrectLow, util::Fault::PinRefusedLow},
      {kPinIncorrectFinalTry, util::Fault::PinRefusedFinalTry},
      {kPinIncorrectLocked, util::Fault::PinRefusedLocked},
      {kLoginHung, util::Fault::TokenHung},
      {kTokenHung, util::Fault::TokenHung},
  };
  // Stays None for a kind outside the table, which troubleOf then reports as Other.
  util::Fault fault = util::Fault::None;
  for (const ByKind& k : kFaults) {
    if (k.kind == kind) fault = k.fault;
  }
  return util::Error(std::move(text), std::string(kind)).withFault(fault);
}

// Reads the fault alone, never the text or kind, so rewording a message cannot change the answer.
// A missing module or a hung token counts as Other.
Trouble troubleOf(const util::Error& error) {
  switch (error.fault()) {
    // Refused by the token, or left untried to keep it from locking.
    case util::Fault::PinRefused:
    case util::Fault::PinRefusedLow:
    case util::Fault::PinRefusedFinalTry:
    case util::Fault::PinRefusedLocked:
    case util::Fault::PinLocked:
    case util::Fault::PinFinalTry:
      return Trouble::PinRefused;
    case util::Fault::TokenAbsent:
    case util::Fault::NoToken:
      return Trouble::TokenAbsent;
    default:
      return Trouble::Other;
  }
}

// PKCS#11 pads labels with blanks to a fixed width and does not terminate them, hence the explicit
// length. "My token" followed by 24 blanks comes back as 8 characters; leading and inner blanks
// stay, and an all-blank field gives an empty string.
std::string trimLabel(std::string_view field) {
  std::size_t end = field.size();
  while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == '\0')) --end;
  return std::string(field.substr(0, end));
}

namespace raw {

util::Result<Library> Library::load(const std::string& path) {
  auto fail = [&] {
    return tokenError(fmt::format("could not load PKCS#11 module {}", util::quote(path)),
                      kNoModule);
  };
  // RTLD_LOCAL keeps the module's symbols out of the lookup of libraries loaded later, which
  // matters because PKCS#11 modules export the same function names.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return fail();
  Library lib;
  // Takes ownership before the checks below, so their early returns unload the module too. Copies
  // of Library share the handle, and the last one closes it.
  lib.handle_ = std::shared_ptr<void>(handle, [](void* h) { dlclose(h); });
  // This entry point may be called before C_Initialize; the other functions are reached through
  // the table it returns.
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  if (getList == nullptr) return fail();
  CK_FUNCTION_LIST* fn = nullptr;
  if (getList(&fn) != CKR_OK || fn == nullptr) return fail();
  lib.getList_ = getList;
  lib.fn_ = fn;
  return lib;
}

// Asks for the function list a second time and compares addresses: true means the module handed
// out a different table from the one load kept. A failed or null answer counts as false.
bool Library::listsPerCaller() const {
  CK_FUNCTION_LIST* again = nullptr;
  return getList_ != nullptr && getList_(&again) == CKR_OK && again != nullptr && again != fn_;
}

// An Initialization exists only after CKR_OK, so a refused start never leads to a C_Finalize. The
// flag, with no mutex callbacks given, lets the module lock with the operating system's primitives
// when several threads call it.
util::Result<Initialization> Initialization::start(const Library& lib) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = lib.fn()->C_Initialize(&args);
  if (rv != CKR_OK) return pkcs11Error(rv);
  return Initialization(lib.fn());
}

// Nulls the source, whose destructor would otherwise finalise the module while the new object
// still relies on it.
Initialization::Initialization(Initialization&& other) noexcept
    : fn_(std::exchange(other.fn_, nullptr)) {}

Initialization::~Initialization() {
  if (fn_ != nullptr) fn_->C_Finalize(nullptr);
}

// The flags go to the module unchanged; PKCS#11 requires CKF_SERIAL_SESSION among them.
util::Result<Session> Session::open(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot, CK_FLAGS flags) {
  CK_SESSION_HANDLE handle = 0;
  CK_RV rv = fn->C_OpenSession(slot, flags, nullptr, nullptr, &handle);
  if (rv != CKR_OK) return pkcs11Error(rv);
  return Session(fn, handle);
}

// Asks the module afresh at each call. Any failure becomes nullopt, and its code is dropped.
std::optional<CK_STATE> Session::state() const {
  CK_SESSION_INFO info{};
  if (fn_->C_GetSessionInfo(handle_, &info) != CKR_OK) return std::nullopt;
  return info.state;
}

// The null fn_ marks the source as empty; its handle_ is left stale, so a moved-from session must
// not be used again.
Session::Session(Session&& other) noexcept
    : fn_(std::exchange(other.fn_, nullptr)), handle_(other.handle_) {}

Session::~Session() {
  if (fn_ != nullptr) fn_->C_CloseSession(handle_);
}

// An empty template matches every object the session can see. A session holds one search at a
// time, so each path after a successful init must reach C_FindObjectsFinal, or the next find would
// be refused with CKR_OPERATION_ACTIVE.
util::Result<std::vector<CK_OBJECT_HANDLE>> Session::find(std::vector<CK_ATTRIBUTE> tmpl,
                                                          std::optional<CK_ULONG> limit) const {
  CK_RV rv = fn_->C_FindObjectsInit(handle_, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size());
  if (rv != CKR_OK) return pkcs11Error(rv);
  std::vector<CK_OBJECT_HANDLE> found;
  if (limit) {
    // One call: what the module does not give at once is not seen.
    found.resize(*limit);
    CK_ULONG count = 0;
    // With a limit, a failed call yields an empty list rather than an error, unlike the loop
    // below.
    if (fn_->C_FindObjects(handle_, found.data(), *limit, &count) != CKR_OK) count = 0;
    found.resize(std::min(count, *limit));
    fn_->C_FindObjectsFinal(handle_);
    return found;
  }
  // Ends on an empty batch, not a short one: 70 objects may arrive as 64, 6 and 0.
  for (;;) {
    std::array<CK_OBJECT_HANDLE, 64> batch{};
    CK_ULONG count = 0;
    rv = fn_->C_FindObjects(handle_, batch.data(), batch.size(), &count);
    if (rv != CKR_OK) {
      // Its result is ignored so that rv still holds the code that broke the search.
      fn_->C_FindObjectsFinal(handle_);
      return pkcs11Error(rv);
    }
    if (count == 0) break;
    // The count comes from the module, so it is capped at the batch size to keep the copy inside
    // the array.
    found.insert(found.end(), batch.begin(),
                 batch.begin() + std::min<CK_ULONG>(count, batch.size()));
  }
  fn_->C_FindObjectsFinal(handle_);
  return found;
}

// Calls the module twice: a null pValue asks for the length, then the buffer of that size is
// filled. An empty attribute gives an empty string, not an error.
util::Result<std::string> Session::attribute(CK_OBJECT_HANDLE object,
                                             CK_ATTRIBUTE_TYPE type) const {
  CK_ATTRIBUTE attr{type, nullptr, 0};
  CK_RV rv = fn_->C_GetAttributeValue(handle_, object, &attr, 1);
  if (rv != CKR_OK) return pkcs11Error(rv);
  // Must come before the allocation: this marker is the largest CK_ULONG, not a length.
  if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) return pkcs11Error(CKR_ATTRIBUTE_TYPE_INVALID);
  std::string value(attr.ulValueLen, '\0');
  attr.pValue = value.data();
  rv = fn_->C_GetAttributeValue(handle_, object, &attr, 1);
  if (rv != CKR_OK) return pkcs11Error(rv);
  // The second call may report fewer bytes than the first: 256 then 250 leaves 250. The cap stops
  // a larger answer from growing the string with bytes the module never wrote.
  value.resize(std::min<std::size_t>(attr.ulValueLen, value.size()));
  return value;
}

// One call is enough because the size is fixed. A value of another length, such as 4 bytes where
// CK_ULONG has 8, is refused with a code produced here, not by the module.
util::Result<CK_ULONG> Session::ulongAttribute(CK_OBJECT_HANDLE object,
                                               CK_ATTRIBUTE_TYPE type) const {
  CK_ULONG value = 0;
  CK_ATTRIBUTE attr{type, &value, sizeof value};
  CK_RV rv = fn_->C_GetAttributeValue(handle_, object, &attr, 1);
  if (rv != CKR_OK) return pkcs11Error(rv);
  if (attr.ulValueLen != sizeof value) return pkcs11Error(CKR_ATTRIBUTE_VALUE_INVALID);
  return value;
}

}  // namespace raw

}  // namespace kelvarin::token

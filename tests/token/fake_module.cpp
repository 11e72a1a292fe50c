// A tiny PKCS#11 module for the cases a real token cannot show: labels
// padded with NULs or holding bytes that are not UTF-8, a slot whose token
// information cannot be read, a slot list or initialisation that fails,
// sessions that cannot be opened, odd certificate objects.
//
// The case is chosen by the environment variable KELVARIN_FAKE_P11, read at
// every call: "labels" (the default), "empty", "init-fails",
// "slotlist-fails", "session-fails", "findinit-fails", "certs" (certificate
// objects; the valid one is read from the file KELVARIN_FAKE_P11_CERT).
// kelvarin_fake_p11_counts() tells how often the module was initialised and
// finalised; a test keeps the module loaded to read it.
//
// Every login is refused as a wrong PIN. The token's PIN flags are
// KELVARIN_FAKE_P11_PIN_FLAGS (a number, e.g. 0x20000 for the final try)
// until a login was refused, KELVARIN_FAKE_P11_PIN_FLAGS_AFTER from then on;
// kelvarin_fake_p11_logins() tells how many logins were asked for.
//
// With KELVARIN_FAKE_P11_LOGIN_HANGS naming a file, a login does not return
// while that file exists (ten minutes at most), as a wedged token would.
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

bool gInitialized = false;
std::atomic<int> gLogins{0};
int gInits = 0;
int gFinals = 0;
CK_ULONG gFindPos = 0;
bool gFinding = false;

std::string scenario() {
  const char* s = std::getenv("KELVARIN_FAKE_P11");
  return s != nullptr && *s != '\0' ? s : "labels";
}

struct FakeSlot {
  CK_SLOT_ID id;
  std::string label;  // padded to 32 bytes as given
  bool infoFails;
};

CK_FLAGS pinFlags() {
  const char* name = gLogins > 0 ? "KELVARIN_FAKE_P11_PIN_FLAGS_AFTER" : "KELVARIN_FAKE_P11_PIN_FLAGS";
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoul(v, nullptr, 0) : 0;
}

std::string pad(std::string s, char with) {
  s.resize(32, with);
  return s;
}

std::vector<FakeSlot> slots() {
  std::string sc = scenario();
  if (sc == "empty") return {};
  if (sc != "labels") return {{4, pad("Fake token", ' '), false}};
  std::string mix = "Mix";
  mix.append(3, '\0');
  return {
      {7, pad("Padded", ' '), false},
      {3, pad("Nul", '\0'), false},
      {5, pad("Unreadable", ' '), true},
      {9, pad(mix, ' '), false},
      {12, pad("  Lead\t", ' '), false},
      {20, pad("", ' '), false},
      {21,
       pad("\xff\xfe"
           "X",
           ' '),
       false},
  };
}

void blankCopy(CK_UTF8CHAR* dst, std::size_t n, const std::string& text) {
  std::memset(dst, ' ', n);
  std::memcpy(dst, text.data(), std::min(n, text.size()));
}

// The certificate objects of the "certs" case, by handle (1-based).
std::vector<std::string> certValues() {
  std::string valid;
  if (const char* path = std::getenv("KELVARIN_FAKE_P11_CERT")) {
    std::ifstream in(path, std::ios::binary);
    valid.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // 1 valid, 2 empty, 3 not DER, 4 unreadable (read fails), 5 valid again,
  // 6 valid with a byte too many.
  return {valid, "", "not a certificate", "<fails>", valid, valid + "x"};
}

CK_RV Initialize(void*) {
  if (scenario() == "init-fails") return CKR_FUNCTION_FAILED;
  if (gInitialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  gInitialized = true;
  ++gInits;
  return CKR_OK;
}

CK_RV Finalize(void*) {
  if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  gInitialized = false;
  ++gFinals;
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO* info) {
  if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::memset(info, 0, sizeof *info);
  info->cryptokiVersion = {2, 40};
  blankCopy(info->manufacturerID, sizeof info->manufacturerID, "Kelvarin tests");
  blankCopy(info->libraryDescription, sizeof info->libraryDescription, "fake module");
  return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
  if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (scenario() == "slotlist-fails") return CKR_DEVICE_ERROR;
  std::vector<FakeSlot> all = slots();
  if (list == nullptr) {
    *count = all.size();
    return CKR_OK;
  }
  if (*count < all.size()) {
    *count = all.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  for (std::size_t i = 0; i < all.size(); ++i) list[i] = all[i].id;
  *count = all.size();
  return CKR_OK;
}

const FakeSlot* findSlot(CK_SLOT_ID id) {
  static std::vector<FakeSlot> cache;
  cache = slots();
  for (const FakeSlot& s : cache) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info) {
  if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (findSlot(id) == nullptr) return CKR_SLOT_ID_INVALID;
  std::memset(info, 0, sizeof *info);
  blankCopy(info->slotDescription, sizeof info->slotDescription, "fake slot");
  blankCopy(info->manufacturerID, sizeof info->manufacturerID, "Kelvarin tests");
  info->flags = CKF_TOKEN_PRESENT;
  return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info) {
  if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const FakeSlot* s = findSlot(id);
  if (s == nullptr) return CKR_SLOT_ID_INVALID;
  if (s->infoFails) return CKR_TOKEN_NOT_RECOGNIZED;
  std::memset(info, 0, sizeof *info);
  std::memcpy(info->label, s->label.data(), sizeof info->label);
  blankCopy(info->manufacturerID, sizeof info->manufacturerID, "Kelvarin tests");
  blankCopy(info->model, sizeof info->model, "fake");
  blankCopy(info->serialNumber, sizeof info->serialNumber, "1");
  info->flags =
      CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED | pinFlags();
  return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (findSlot(id) == nullptr) return CKR_SLOT_ID_INVALID;
  if (scenario() == "session-fails") return CKR_TOKEN_NOT_PRESENT;
  *session = 1;
  return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE) {
  return gInitialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}
CK_RV CloseAllSessions(CK_SLOT_ID) { return gInitialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED; }

CK_RV GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO* info) {
  if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::memset(info, 0, sizeof *info);
  info->state = CKS_RW_PUBLIC_SESSION;
  info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG) {
  ++gLogins;
  if (const char* gate = std::getenv("KELVARIN_FAKE_P11_LOGIN_HANGS")) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (::access(gate, F_OK) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return CKR_PIN_INCORRECT;
}
CK_RV Logout(CK_SESSION_HANDLE) { return CKR_USER_NOT_LOGGED_IN; }

CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE* tmpl, CK_ULONG n) {
  if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (scenario() == "findinit-fails") return CKR_FUNCTION_FAILED;
  gFinding = false;
  gFindPos = 0;
  // Only a search for certificates finds anything, and only in "certs".
  if (scenario() == "certs" && n == 1 && tmpl[0].type == CKA_CLASS &&
      tmpl[0].ulValueLen == sizeof(CK_OBJECT_CLASS) &&
      *static_cast<CK_OBJECT_CLASS*>(tmpl[0].pValue) == CKO_CERTIFICATE) {
    gFinding = true;
  }
  return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
  *count = 0;
  if (!gFinding) return CKR_OK;
  CK_ULONG total = certValues().size();
  while (gFindPos < total && *count < max) out[(*count)++] = ++gFindPos;
  return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE) {
  gFinding = false;
  return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs,
                        CK_ULONG n) {
  std::vector<std::string> values = certValues();
  if (object == 0 || object > values.size()) return CKR_OBJECT_HANDLE_INVALID;
  const std::string& v = values[object - 1];
  if (v == "<fails>") return CKR_DEVICE_ERROR;
  for (CK_ULONG i = 0; i < n; ++i) {
    if (attrs[i].type != CKA_VALUE) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (attrs[i].pValue != nullptr) {
      if (attrs[i].ulValueLen < v.size()) return CKR_BUFFER_TOO_SMALL;
      std::memcpy(attrs[i].pValue, v.data(), v.size());
    }
    attrs[i].ulValueLen = v.size();
  }
  return CKR_OK;
}

CK_FUNCTION_LIST makeList() {
  CK_FUNCTION_LIST f{};
  f.version = {2, 40};
  f.C_Initialize = Initialize;
  f.C_Finalize = Finalize;
  f.C_GetInfo = GetInfo;
  f.C_GetSlotList = GetSlotList;
  f.C_GetSlotInfo = GetSlotInfo;
  f.C_GetTokenInfo = GetTokenInfo;
  f.C_OpenSession = OpenSession;
  f.C_CloseSession = CloseSession;
  f.C_CloseAllSessions = CloseAllSessions;
  f.C_GetSessionInfo = GetSessionInfo;
  f.C_Login = Login;
  f.C_Logout = Logout;
  f.C_FindObjectsInit = FindObjectsInit;
  f.C_FindObjects = FindObjects;
  f.C_FindObjectsFinal = FindObjectsFinal;
  f.C_GetAttributeValue = GetAttributeValue;
  return f;
}

CK_FUNCTION_LIST gList = makeList();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &gList;
  return CKR_OK;
}

__attribute__((visibility("default"))) void kelvarin_fake_p11_counts(int* inits, int* finals,
                                                                     int* initialized) {
  *inits = gInits;
  *finals = gFinals;
  *initialized = gInitialized ? 1 : 0;
}

__attribute__((visibility("default"))) int kelvarin_fake_p11_logins() { return gLogins; }

}  // extern "C"

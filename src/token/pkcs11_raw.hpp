// The raw PKCS#11 calls: a module loaded by path, its initialisation and its
// sessions, each held by an owner that ends it on every way out. Used for
// the token list and for reading every certificate on a token without
// logging in.
#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kelvarin::token {

// Error kind of an error that carries a PKCS#11 return value.
inline constexpr std::string_view kPkcs11 = "pkcs11";

// The CKR_ name of a PKCS#11 2.40 return value; empty for a value the
// standard does not name.
std::string_view ckrName(CK_RV rv);

// "pkcs11: 0x%X: %s", of kind kPkcs11.
util::Error pkcs11Error(CK_RV rv);

// An error of the token path with its kind (kNoModule, kPinLocked, ... of
// token.hpp) and the fault that kind means to the user.
util::Error tokenError(std::string text, std::string_view kind);

// The label field less its trailing blanks and NULs; other bytes stay.
std::string trimLabel(std::string_view field);

namespace raw {

// A module opened with dlopen (lazy binding) and its function table. The
// library is unloaded when the last copy goes.
class Library {
 public:
  // "could not load PKCS#11 module %q" when the file cannot be opened as a
  // shared library, has no C_GetFunctionList, or that call fails.
  static util::Result<Library> load(const std::string& path);

  CK_FUNCTION_LIST* fn() const { return fn_; }

  // True when the module hands every caller a function list of its own
  // (p11-kit-client.so does: each list is its own connection, with its own
  // sessions and login). Another loader of the same path then does not
  // share our initialisation or our login.
  bool listsPerCaller() const;

 private:
  std::shared_ptr<void> handle_;
  CK_C_GetFunctionList getList_ = nullptr;
  CK_FUNCTION_LIST* fn_ = nullptr;
};

// One C_Initialize (no mutex functions, CKF_OS_LOCKING_OK), finalised with
// C_Finalize(NULL) when the owner goes. Nothing is finalised when the
// initialisation failed.
class Initialization {
 public:
  // The module's return value on failure (as a pkcs11 error).
  static util::Result<Initialization> start(const Library& lib);

  Initialization(Initialization&& other) noexcept;
  Initialization& operator=(Initialization&&) = delete;
  ~Initialization();

  // Hands the finalisation over to another owner.
  void release() { fn_ = nullptr; }

 private:
  explicit Initialization(CK_FUNCTION_LIST* fn) : fn_(fn) {}
  CK_FUNCTION_LIST* fn_ = nullptr;
};

// An open session, closed when the owner goes.
class Session {
 public:
  static util::Result<Session> open(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot, CK_FLAGS flags);

  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  ~Session();

  CK_SESSION_HANDLE handle() const { return handle_; }

  // The session's state (CKS_*), or nothing when the module does not say.
  std::optional<CK_STATE> state() const;

  // Every object that matches the template, in the module's order: at most
  // `limit` handles when a limit is given, else until the module has no more.
  util::Result<std::vector<CK_OBJECT_HANDLE>> find(std::vector<CK_ATTRIBUTE> tmpl,
                                                   std::optional<CK_ULONG> limit) const;
  // One attribute's bytes (length first, then value).
  util::Result<std::string> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
  // A CK_ULONG attribute.
  util::Result<CK_ULONG> ulongAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;

 private:
  Session(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE handle) : fn_(fn), handle_(handle) {}
  CK_FUNCTION_LIST* fn_ = nullptr;
  CK_SESSION_HANDLE handle_ = 0;
};

}  // namespace raw

}  // namespace kelvarin::token

// The platform's credential store (macOS Keychain, Secret Service on Linux)
// holding the ingest API key, one entry per user. Not thread-safe: every call
// must come from the one thread that owns the QCoreApplication (the GUI
// thread). A store that does not answer is given up after a bounded wait.
#pragma once

#include <chrono>
#include <string>

#include "util/error.hpp"

namespace kelvarin::config {

inline constexpr const char* kCredentialService = "kelvarin";
inline constexpr const char* kCredentialKey = "ingest-api-key";
// The kind of every error of the credential store, time-outs included.
inline constexpr const char* kCredentialsKind = "credentials";

// Stores the key; an empty key deletes the entry (a missing entry is fine).
util::Result<void> storeApiKey(const std::string& key);
// The stored key, or "" when there is none or the store cannot be reached.
std::string loadApiKey();

// How long a call waits for the store before giving up.
void setCredentialTimeout(std::chrono::milliseconds t);

}  // namespace kelvarin::config

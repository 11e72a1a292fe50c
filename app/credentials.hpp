// The platform's credential store (macOS Keychain, Secret Service on Linux)
// holding the ingest API key, one entry per user, and the settings as the
// window keeps them: the file of config plus that key. It lives beside the
// window because it needs QtCore (QtKeychain); the engine below stays Qt-free.
// Not thread-safe: every call must come from the one thread that owns the
// QCoreApplication (the GUI thread). A store that does not answer is given up
// after a bounded wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "util/error.hpp"

namespace kelvarin::app {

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

// Writes the settings file (PIN and API key empty, see Config::SaveJSON) and
// then keeps the API key in the credential store (an empty key removes the
// entry). A failed file write leaves the stored key as it was.
util::Result<void> saveSettings(const config::Config& c, const std::filesystem::path& path);

// Reads the settings file (see config::LoadJSON); an empty API key is filled
// from the credential store.
util::Result<config::Config> loadSettings(const std::filesystem::path& path);

}  // namespace kelvarin::app

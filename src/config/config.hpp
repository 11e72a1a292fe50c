// The settings of a run, their JSON file in the user's configuration folder,
// and the search for an installed PKCS#11 module. The PIN is never written;
// the ingest API key lives in the platform's credential store, which the
// window keeps (app/credentials.hpp): nothing here needs Qt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace kelvarin::config {

struct IngestConfig {
  std::string URL;     // "url"
  std::string APIKey;  // "api_key"; kept in the credential store, never in the file

  bool operator==(const IngestConfig&) const = default;
};

struct Config {
  std::string PKCS11Module;          // "pkcs11_module"
  std::string TokenLabel;            // "token_label"
  std::string PIN;                   // "pin"; never written
  std::string CertFile;              // "cert_file"
  std::string KeyFile;               // "key_file"
  std::int64_t Zile = 0;             // "zile"
  std::vector<std::string> CIFs;     // "cifs"; empty: no list (null in the file)
  std::string OutputDir;             // "output_dir"
  std::int64_t IntervalMinutes = 0;  // "interval_minutes"
  IngestConfig Ingest;               // "ingest"
  bool StartAtLogin = false;         // "start_at_login"; absent (false) in older files
  // "check_registry": firms looked up in ANAF's public register; absent
  // (on) in older files.
  bool CheckRegistry = true;

  bool operator==(const Config&) const = default;

  // Writes the record (PIN and API key empty) to path, atomically. The API
  // key is the caller's to keep (the window's credential store).
  util::Result<void> SaveJSON(const std::filesystem::path& path) const;
};

// The record a load starts from: Zile 30, OutputDir "spv_downloads", the rest
// empty or 0.
Config defaults();

// The file's exact text for a record, as SaveJSON writes it.
std::string encodeJSON(const Config& c);
// Reads the file's text into a record starting from the defaults; no
// credential store involved. "parsing <source>: ..." on a fault.
util::Result<Config> decodeJSON(std::string_view text, std::string_view source);

// Reads the settings file. A missing file gives the defaults (Zile 30,
// OutputDir "spv_downloads"). The API key is the file's (normally empty); the
// window fills an empty one from its credential store.
util::Result<Config> LoadJSON(const std::filesystem::path& path);

// The settings file's path: <configuration folder>/kelvarin/config.json.
std::filesystem::path StatePath();

// The first PKCS#11 module found at the known install locations, or "".
std::string DefaultPKCS11Module();

// The known install locations, in the order DefaultPKCS11Module tries them.
std::vector<std::string> pkcs11Candidates();
// The first of `candidates` that exists (links followed; an entry that cannot
// be examined counts as missing), or "".
std::string firstExisting(const std::vector<std::string>& candidates);

}  // namespace kelvarin::config

// Small helpers shared by the config tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "fixtures/env_guard.hpp"

namespace kelvarin::config {
// Failures show a record as its file text, with the two secrets beside it.
inline void PrintTo(const Config& c, std::ostream* os) {
  *os << encodeJSON(c) << " (pin=" << c.PIN << " api_key=" << c.Ingest.APIKey << ")";
}
}  // namespace kelvarin::config

namespace kelvarin::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvarin-config-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void put(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

inline unsigned mode(const std::filesystem::path& p) {
  struct stat s {};
  EXPECT_EQ(::stat(p.c_str(), &s), 0) << p;
  return s.st_mode & 07777;
}

// The credential tests need the private Secret Service of scripts/with-keyring.
inline bool haveSessionBus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && *bus != '\0';
}

#define KELVARIN_REQUIRE_KEYRING() \
  ASSERT_TRUE(::kelvarin::testing::haveSessionBus()) << "run under scripts/with-keyring"

}  // namespace kelvarin::testing

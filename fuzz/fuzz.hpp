// Shared bits of the fuzz targets: a check that stops the run with a message
// (libFuzzer then saves the input), and the splitting of one input into the
// pieces a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.hpp"

namespace kelvarin::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n%s\n", what,
               util::quote(detail.substr(0, 2000)).c_str());
  std::abort();
}

#define KELVARIN_CHECK(cond, detail)                      \
  do {                                                    \
    if (!(cond)) ::kelvarin::fuzz::fail(#cond, (detail)); \
  } while (0)

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first line feed, and the rest after it (no line feed:
// everything is the head and the rest is empty).
inline std::pair<std::string_view, std::string_view> headLine(std::string_view in) {
  const std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return {in, {}};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

// n pieces separated by NUL bytes; missing pieces are empty, the last one
// takes the rest (NULs included).
inline std::vector<std::string> pieces(std::string_view in, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::size_t at = in.find('\0');
    if (at == std::string_view::npos) {
      out.emplace_back(in);
      in = {};
    } else {
      out.emplace_back(in.substr(0, at));
      in.remove_prefix(at + 1);
    }
  }
  out.emplace_back(in);
  return out;
}

inline bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const util::Rune r = util::decodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace kelvarin::fuzz

namespace kelvarin::fuzz {

}  // namespace kelvarin::fuzz

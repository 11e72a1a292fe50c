/*
 * Turns the form's text into values and builds the text shown beside it, in functions that keep no
 * state. Numbers go through parseInt64(), which reports failure as a status beside a usable value.
 * Both CIF functions cut and trim lines alike, but only splitCIFs() drops the blank ones.
 */
#include "app/form.hpp"

#include <fmt/format.h>

#include <limits>

#include "agent/firms.hpp"
#include "app/texts.hpp"
#include "util/outside_text.hpp"
#include "util/text.hpp"

namespace kelvarin::app {

ParsedInt parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {};
  // Accumulate as a negative number: its range holds the minimum's magnitude.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t acc = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    const int d = c - '0';
    if (overflow) continue;  // keep checking the remaining characters
    // Tests acc * 10 - d against kMin without overflowing; the division rounds toward zero. With
    // acc at -922337203685477580, the digit 8 still fits and gives kMin, while 9 does not.
    if (acc < (kMin + d) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 - d;
  }
  if (overflow) return {ParsedInt::Status::kOutOfRange, negative ? kMin : kMax};
  if (negative) return {ParsedInt::Status::kOk, acc};
  // The minimum has no positive counterpart: "9223372036854775808" ends here and is held to kMax,
  // since -acc would overflow.
  if (acc == kMin) return {ParsedInt::Status::kOutOfRange, kMax};
  return {ParsedInt::Status::kOk, -acc};
}

std::int64_t lenientInt(std::string_view s) { return parseInt64(util::trimSpace(s)).value; }

std::vector<std::string> splitCIFs(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto nl = text.find('\n');
    // On the last line nl is npos, and substr() then takes all that is left.
    const std::string_view piece = util::trimSpace(text.substr(0, nl));
    if (!piece.empty()) out.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string cifNamesText(std::string_view cifsText,
                         const std::function<std::string(std::string_view cif)>& nameOf,
                         std::size_t cap) {
  std::string out;
  bool first = true;
  while (true) {
    const auto nl = cifsText.find('\n');
    const std::string_view cif = util::trimSpace(cifsText.substr(0, nl));
    // The break comes before every line but the first, blank ones too, which keeps each name level
    // with its CIF.
    if (!first) out += '\n';
    first = false;
    if (!cif.empty()) {
      if (agent::CifDigits(cif).empty()) {
        out += texts::kCifInvalid;
      } else {
        // The register's name: one line beside its CIF, capped, isolated so
        // that nothing in it reaches the next line's name.
        out += util::outside::Plain(nameOf(cif), util::outside::Kind::Free, cap).text;
      }
    }
    if (nl == std::string_view::npos) break;
    cifsText.remove_prefix(nl + 1);
  }
  return out;
}

std::string tokenOptionText(std::string_view label, unsigned long slot) {
  return fmt::format(texts::kTokenOption, label, slot);
}

std::optional<std::chrono::nanoseconds> intervalFromMinutes(std::int64_t minutes) {
  constexpr std::int64_t kNanosPerMinute = 60LL * 1000 * 1000 * 1000;
  // The largest count that fits is 153722867 minutes; one more gives nothing. Zero passes, as an
  // interval of zero.
  if (minutes < 0 || minutes > std::numeric_limits<std::int64_t>::max() / kNanosPerMinute) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(minutes * kNanosPerMinute);
}

}  // namespace kelvarin::app

// The pure pieces of reading the form: whole numbers, the CIF list, the
// token option text and the interval. No widgets here, so they are tested on
// their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::app {

struct ParsedInt {
  enum class Status { kOk, kNotNumber, kOutOfRange };
  Status status = Status::kNotNumber;
  // The number; the nearest 64-bit limit when out of range; 0 when not a
  // number.
  std::int64_t value = 0;

  bool ok() const { return status == Status::kOk; }
};

// A signed decimal of 64 bits: an optional "+" or "-", then ASCII digits only
// (at least one). Nothing is trimmed here.
ParsedInt parseInt64(std::string_view s);

// Trimmed (Unicode white space) and parsed; what the plain reading stores:
// the number, the nearest limit, or 0.
std::int64_t lenientInt(std::string_view s);

// The CIF box's text split at "\n", each piece trimmed, empty pieces dropped.
std::vector<std::string> splitCIFs(std::string_view text);

// What stands beside each line of the CIF box: the firm's name once the
// register gave it, "CIF invalid" for a line that fails the check, nothing
// for a blank line or a firm not known yet; one line for each line of text.
// Each name is one line, isolated, at most cap characters (the whole name
// with util::outside::kWhole, for the tooltip).
std::string cifNamesText(std::string_view cifsText,
                         const std::function<std::string(std::string_view cif)>& nameOf,
                         std::size_t cap = 120);

// "<label>  (slot <id>)".
std::string tokenOptionText(std::string_view label, unsigned long slot);

// minutes × 60 s, or nothing when that does not fit a signed 64-bit count of
// nanoseconds or minutes is negative.
std::optional<std::chrono::nanoseconds> intervalFromMinutes(std::int64_t minutes);

}  // namespace kelvarin::app

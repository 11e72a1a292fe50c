// Text helpers whose output the user-visible messages rely on: quoting like
// Go's %q, truncation to N characters like %.Ns, durations like 5m0s, and
// Unicode-aware trimming. All of them treat text as UTF-8 and never fail on
// invalid bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarin::util {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value;  // kReplacementChar for an invalid byte
  std::size_t width;  // bytes consumed, at least 1 while input remains
  bool valid;  // false when the byte at the position is not valid UTF-8
};

// Decodes the character starting at s[pos] (pos < s.size()). An invalid or
// truncated sequence, an overlong form, a surrogate or a value beyond U+10FFFF
// yields one invalid byte.
Rune decodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of c.
void appendRune(std::string& out, char32_t c);

// s with each invalid UTF-8 byte replaced by U+FFFD, as Go reads text.
std::string toValidUtf8(std::string_view s);

// True for the characters Unicode calls white space (Go's unicode.IsSpace).
bool isSpace(char32_t c);

// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);

// Double-quoted with backslash escapes, as Go's %q prints a text: \" and \\,
// \a \b \f \n \r \t \v, \xNN for an invalid byte or an ASCII control, \uNNNN
// or \UNNNNNNNN for other characters that do not print; printable characters,
// Romanian letters among them, stay as they are.
std::string quote(std::string_view s);

// At most the first n characters of s (an invalid byte counts as one), as
// Go's %.Ns does. The bytes kept are unchanged.
std::string_view truncateChars(std::string_view s, std::size_t n);

// A span of time as Go prints a Duration: "0s", "1.5s", "5m0s", "1h30m0s",
// "250ms", "-2s".
std::string durationText(std::chrono::nanoseconds d);

// True for the invisible characters that steer or hide text rather than
// show it, as Unicode's data names them: every bidi control (marks,
// embeddings, overrides, isolates) and every Default_Ignorable_Code_Point
// (zero-width characters, U+FEFF, soft hyphens, fillers such as U+3164,
// variation selectors, tag characters). A text from outside that holds them
// can show "FV-1000-5202" for "FV-2025-0001" or "ALFA SRL" for "ALFA LRS".
bool isFormatControl(char32_t c);

// The text with each such character taken out: for numbers, codes,
// identifiers and amounts, whose every visible character counts. Invalid
// bytes stay as they are.
std::string dropFormatControls(std::string_view s);

// The text with each such character shown as "[U+202E]": for free texts
// (names, notes, details), so the reader sees that something was there and
// nothing is reordered. Invalid bytes stay as they are.
std::string showFormatControls(std::string_view s);

// True when the text holds at least one such character.
bool hasFormatControls(std::string_view s);

}  // namespace kelvarin::util

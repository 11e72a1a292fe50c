#include "util/text.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace u = kelvarin::util;

TEST(Quote, MatchesGoPercentQ) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"Popescu Ion", R"("Popescu Ion")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\tx\r", R"("l1\nl2\tx\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"ȘTEFĂNESCU ță", "\"ȘTEFĂNESCU ță\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xc2\xa0nbsp", R"("\u00a0nbsp")"},
      {"\xc2\x85", R"("\u0085")"},
      {"zw\xe2\x80\x8bsp", R"("zw\u200bsp")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xe2\x82", R"("\xe2\x82")"},  // truncated sequence: each byte alone
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(u::quote(c.in), c.want) << c.in;
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  EXPECT_EQ(u::truncateChars("abcdef", 3), "abc");
  EXPECT_EQ(u::truncateChars("ab", 3), "ab");
  EXPECT_EQ(u::truncateChars("ăîșțâx", 5), "ăîșțâ");
  EXPECT_EQ(u::truncateChars("\xff\xfe" "abc", 3), "\xff\xfe" "a");
  EXPECT_EQ(u::truncateChars("", 400), "");
  EXPECT_EQ(u::truncateChars("abc", 0), "");
}

TEST(DurationText, MatchesGoDurationString) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {5min, "5m0s"},
      {90min, "1h30m0s"},
      {1h, "1h0m0s"},
      {61s, "1m1s"},
      {-2s, "-2s"},
      {std::chrono::minutes(60 * 24 * 365), "8760h0m0s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(u::durationText(c.d), c.want) << c.d.count();
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(u::trimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(u::trimSpace("\xc2\xa0RO 123\xe3\x80\x80"), "RO 123");
  EXPECT_EQ(u::trimSpace("\xc2\x85x\xe2\x80\xa8"), "x");
  EXPECT_EQ(u::trimSpace(" \t "), "");
  EXPECT_EQ(u::trimSpace(""), "");
  EXPECT_EQ(u::trimSpace(" \xff "), "\xff");
  EXPECT_EQ(u::trimSpace("ă "), "ă");
  EXPECT_EQ(u::trimSpace("\xe2\x80\x8b"), "\xe2\x80\x8b");  // zero-width space is not white space
}

TEST(ToValidUtf8, ReplacesEachInvalidByteAndKeepsTheRest) {
  EXPECT_EQ(u::toValidUtf8("ăș ok"), "ăș ok");
  EXPECT_EQ(u::toValidUtf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(u::toValidUtf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");  // one per byte
  EXPECT_EQ(u::toValidUtf8(""), "");
}

TEST(FormatControls, CannotReorderACodeAndShowInAText) {
  struct Case {
    std::string_view in, dropped, shown;
  };
  const Case cases[] = {
      {"FV-\u202E0001-2025", "FV-0001-2025", "FV-[U+202E]0001-2025"},
      {"ALFA \u202ELRS", "ALFA LRS", "ALFA [U+202E]LRS"},
      {"\u2066RO\u200B123\u2069", "RO123", "[U+2066]RO[U+200B]123[U+2069]"},
      {"\uFEFF12\u200E.5\u200F", "12.5", "[U+FEFF]12[U+200E].5[U+200F]"},
      {"a\u061Cb\u2060c\u202Ad", "abcd", "a[U+061C]b[U+2060]c[U+202A]d"},
      // What Unicode calls ignorable beyond the zero-width ones: a soft
      // hyphen, a grapheme joiner, fillers, a Mongolian separator, a
      // variation selector and a tag letter.
      {"2025\u00AD-00\u034F01", "2025-0001", "2025[U+00AD]-00[U+034F]01"},
      {"A\u115FB\u180EC\u3164D", "ABCD", "A[U+115F]B[U+180E]C[U+3164]D"},
      {"X\uFE0F1\U000E00412", "X12", "X[U+FE0F]1[U+E0041]2"},
      // Letters of other scripts and other marks of U+20xx stay.
      {"Țară — „ăîâșț” €", "Țară — „ăîâșț” €", "Țară — „ăîâșț” €"},
      {"bad\xE2\x80", "bad\xE2\x80", "bad\xE2\x80"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(u::dropFormatControls(c.in), c.dropped);
    EXPECT_EQ(u::showFormatControls(c.in), c.shown);
    EXPECT_EQ(u::hasFormatControls(c.in), c.in != c.dropped);
  }
}

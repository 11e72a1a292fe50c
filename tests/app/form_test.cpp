// The pure readings of the form: whole numbers, CIF lists, option texts and
// the interval.
#include "app/form.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelvarin::app {
namespace {

using Status = ParsedInt::Status;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The value is checked for failed readings too: an out-of-range text leaves the nearer 64-bit
// limit, a text that is no number leaves 0.
struct IntCase {
  const char* text;
  Status status;
  std::int64_t value;
};

TEST(ParseInt64, SignedDecimalsOnly) {
  // The last row has too many digits and then a letter: it must read as no number, not as out of
  // range, so the whole text has to be checked even after the value overflows.
  const IntCase cases[] = {
      {"0", Status::kOk, 0},
      {"7", Status::kOk, 7},
      {"+7", Status::kOk, 7},
      {"-1", Status::kOk, -1},
      {"-0", Status::kOk, 0},
      {"00012", Status::kOk, 12},
      {"9223372036854775807", Status::kOk, kMax},
      {"-9223372036854775808", Status::kOk, kMin},
      {"9223372036854775808", Status::kOutOfRange, kMax},
      {"-9223372036854775809", Status::kOutOfRange, kMin},
      {"99999999999999999999999", Status::kOutOfRange, kMax},
      {"-99999999999999999999999", Status::kOutOfRange, kMin},
      {"", Status::kNotNumber, 0},
      {"+", Status::kNotNumber, 0},
      {"-", Status::kNotNumber, 0},
      {"+-1", Status::kNotNumber, 0},
      {"abc", Status::kNotNumber, 0},
      {"7a", Status::kNotNumber, 0},
      {" 7", Status::kNotNumber, 0},  // nothing is trimmed at this level
      {"1e3", Status::kNotNumber, 0},
      {"1_000", Status::kNotNumber, 0},
      {"0x10", Status::kNotNumber, 0},
      {"1.5", Status::kNotNumber, 0},
      {"\xef\xbc\x91", Status::kNotNumber, 0},  // a full-width digit one
      {"99999999999999999999x", Status::kNotNumber, 0},
  };
  for (const IntCase& c : cases) {
    const ParsedInt p = parseInt64(c.text);
    EXPECT_EQ(p.status, c.status) << '"' << c.text << '"';
    EXPECT_EQ(p.value, c.value) << '"' << c.text << '"';
  }
}

TEST(ParseInt64, LenientReadingTrimsUnicodeSpaceAndFallsBackToZero) {
  EXPECT_EQ(lenientInt(" 7 "), 7);
  EXPECT_EQ(lenientInt("\t+7\r\n"), 7);
  // The literal is split because a hex escape takes all the hex digits after it: unsplit, the 42
  // would become part of \xa0.
  EXPECT_EQ(lenientInt("\xc2\xa0"
                       "42\xe2\x80\x83"),
            42);  // no-break and em space
  EXPECT_EQ(lenientInt(""), 0);
  EXPECT_EQ(lenientInt("abc"), 0);
  EXPECT_EQ(lenientInt("-5"), -5);
  // Overflow does not fall back to 0 as "abc" does: 21 digits give the limit on the side of their
  // sign.
  EXPECT_EQ(lenientInt(" 123456789012345678901 "), kMax);
  EXPECT_EQ(lenientInt("-123456789012345678901"), kMin);
}

TEST(SplitCIFs, TrimsDropsBlanksKeepsOrderAndDuplicates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitCIFs(""), V{});
  EXPECT_EQ(splitCIFs(" \n\t\n  "), V{});
  EXPECT_EQ(splitCIFs("RO123"), V{"RO123"});
  EXPECT_EQ(splitCIFs("  111 \n\n222\r\n 111\n"), (V{"111", "222", "111"}));
  EXPECT_EQ(splitCIFs("a b\nc"), (V{"a b", "c"}));  // inner spaces stay
}

TEST(CifNames, OneLineBesideEachLineOfTheBox) {
  // An empty answer means that the CIF has no known name.
  const auto nameOf = [](std::string_view cif) -> std::string {
    return cif == "RO12345674" || cif == "12345674" ? "ACME DISTRIBUȚIE SRL" : "";
  };
  struct Case {
    const char* typed;
    const char* shown;
  };
  // The third row's four line breaks all come back, so each answer stays level with its CIF: the
  // name, a blank, "CIF invalid", then a blank for 87654329, which is valid but unnamed. Only
  // names get the U+2068 and U+2069 isolates.
  const Case cases[] = {
      {"", ""},
      {"RO12345674", "\u2068ACME DISTRIBUȚIE SRL\u2069"},
      {"  12345674 \r\n\n12345675\n87654329\n",
       "\u2068ACME DISTRIBUȚIE SRL\u2069\n\nCIF invalid\n\n"},
      {"abc", "CIF invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(cifNamesText(c.typed, nameOf), c.shown) << c.typed;
  // A name with a line break and an unterminated override stays on its
  // line, isolated from the next one's.
  const auto hostile = [](std::string_view cif) -> std::string {
    // Kept as it is, this break would add a third line and push a false "CIF invalid" beside the
    // second CIF.
    return cif == "12345674" ? "ALFA \u202ESRL\nCIF invalid" : "";
  };
  EXPECT_EQ(cifNamesText("12345674\n12345675", hostile),
            "\u2068ALFA [U+202E]SRL CIF invalid\u2069\nCIF invalid");
}

TEST(TokenOptionText, LabelTwoSpacesAndSlot) {
  EXPECT_EQ(tokenOptionText("ABC", 3), "ABC  (slot 3)");
  EXPECT_EQ(tokenOptionText("", 0), "  (slot 0)");
  // This slot is 2^32, which a 32-bit number would cut to 0.
  EXPECT_EQ(tokenOptionText("Certificat ș", 4294967296UL), "Certificat ș  (slot 4294967296)");
}

TEST(IntervalFromMinutes, FitsSigned64BitNanoseconds) {
  using std::chrono::nanoseconds;
  using namespace std::chrono_literals;
  EXPECT_EQ(intervalFromMinutes(0), nanoseconds(0));
  EXPECT_EQ(intervalFromMinutes(5), nanoseconds(5min));
  // The division rounds down to 153722867 minutes, the last whole count that fits; one more
  // overflows.
  const std::int64_t largest = kMax / 60'000'000'000LL;  // about 292 years
  // Fatal, since the next line dereferences the optional.
  ASSERT_TRUE(intervalFromMinutes(largest).has_value());
  EXPECT_EQ(intervalFromMinutes(largest)->count(), largest * 60'000'000'000LL);
  EXPECT_FALSE(intervalFromMinutes(largest + 1).has_value());
  // Multiplying first and checking afterwards would already have overflowed here.
  EXPECT_FALSE(intervalFromMinutes(kMax).has_value());
  EXPECT_FALSE(intervalFromMinutes(-1).has_value());
}

}  // namespace
}  // namespace kelvarin::app

// Exact decimals: every form a UBL amount may take, read to the digit; sums,
// differences and products with no float in between; rounding only as asked.
#include "invoice/decimal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kelvarin::invoice {
namespace {

// A text that does not parse fails the test here but still yields a zero, so the expression around
// the call can be evaluated without touching an empty optional.
Decimal d(std::string_view s) {
  auto v = Decimal::Parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(Decimal());
}

// Parse and DecimalView::Read go through the same table because they must accept exactly the same
// texts. The written decimals are kept, so "1234.50" does not become "1234.5"; a plus sign,
// leading zeros and a bare final point are dropped.
TEST(Decimal, ReadsEveryFormUblWritesAndNothingElse) {
  struct Case {
    std::string_view text;
    const char* plain;  // nullptr: not a decimal
  };
  const Case cases[] = {
      {"1234.50", "1234.50"},
      {"+100.00", "100.00"},
      {"-238.00", "-238.00"},
      {"0001234.5", "1234.5"},
      {".5", "0.5"},
      {"12.", "12"},
      {"-0.00", "0.00"},  // a zero has no sign
      {"+0", "0"},
      {"0", "0"},
      {"12.3456789012345678901234", "12.3456789012345678901234"},
      // 2^53 + 1 and beyond: a double would lose the last digits.
      {"9007199254740993.01", "9007199254740993.01"},
      {"123456789012345678901234567890.99", "123456789012345678901234567890.99"},
      {"", nullptr},
      {"-", nullptr},
      {"+", nullptr},
      {".", nullptr},
      {"-.", nullptr},
      {"12,34", nullptr},
      {"1,234.56", nullptr},
      {"1.234.56", nullptr},
      {"1e3", nullptr},
      {"NaN", nullptr},
      {"inf", nullptr},
      {"0x10", nullptr},
      {" 12", nullptr},
      {"12 ", nullptr},
      {"--1", nullptr},
      {"+-1", nullptr},
      {"1-", nullptr},
      {"١٢", nullptr},  // Arabic-Indic digits are not XML Schema's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = Decimal::Parse(c.text);
    // This has to be fatal: past it a parsed value implies a non-null expected text, so the
    // comparison below never receives a null pointer.
    ASSERT_EQ(v.has_value(), c.plain != nullptr);
    if (v) {
      EXPECT_EQ(v->text(), c.plain);
    }
    EXPECT_EQ(DecimalView::Read(c.text).has_value(), c.plain != nullptr);
  }
}

TEST(Decimal, ComparesByValueWhateverTheWriting) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // Compare must return exactly -1, 0 or 1, not just a sign. "0.05" against "0.5" has the same
  // significant digit at different scales, and "100" against "99" differs in length, so neither a
  // digit-by-digit nor a text comparison would pass.
  const Case cases[] = {
      {"1.5", "01.50", 0},   {"+100", "100.000", 0}, {"-0", "0.00", 0},
      {"0.5", "0.51", -1},   {"0.05", "0.5", -1},    {"10", "9.99", 1},
      {"-10", "-9.99", -1},  {"-0.01", "0", -1},     {"-1", "1", -1},
      {"100", "99", 1},      {"1234.5", "1234.49999999", 1},
      {"9007199254740993", "9007199254740992", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(Compare(*DecimalView::Read(c.a), *DecimalView::Read(c.b)), c.want);
    EXPECT_EQ(Compare(*DecimalView::Read(c.b), *DecimalView::Read(c.a)), -c.want);
    EXPECT_EQ(d(c.a) == d(c.b), c.want == 0);
    EXPECT_EQ(d(c.a) < d(c.b), c.want < 0);
  }
  // A sort by the views agrees with a sort by the values.
  std::vector<std::string_view> texts = {"10", "-3.5", "+2", "0.10", "-0", "2.00", "1e2"};
  // The comparator dereferences Read without a check, so each text left in the list must be a
  // decimal; "1e2" has to go before the sort.
  texts.pop_back();  // not a decimal
  // "+2" and "2.00" are equal in value, so only a stable sort is bound to keep them in their
  // written order, which the expected list relies on.
  std::stable_sort(texts.begin(), texts.end(), [](auto x, auto y) {
    return Compare(*DecimalView::Read(x), *DecimalView::Read(y)) < 0;
  });
  EXPECT_EQ(texts, (std::vector<std::string_view>{"-3.5", "-0", "0.10", "+2", "2.00", "10"}));
}

TEST(Decimal, AWholeNumberOfHundredthsOnlyWhenExact) {
  struct Case {
    std::string_view text;
    std::optional<long long> hundredths;
  };
  // Zeros past the second decimal do no harm: "12.300" gives 1230, while "12.345" would lose a
  // digit and gives nothing. The 18-digit number times 100 is about 1.23e19, above the 64-bit
  // limit of about 9.22e18.
  const Case cases[] = {
      {"1234.5", 123450},       {"-0.07", -7},          {"12.300", 1230},
      {"0", 0},                 {"+99999999999999.99", 9999999999999999},
      {"12.345", std::nullopt},  // a third decimal
      {"123456789012345678", std::nullopt},  // too many digits for 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecimalView::Read(c.text)->scaled(2), c.hundredths);
  }
}

TEST(Decimal, AddsSubtractsAndMultipliesExactly) {
  struct Case {
    std::string_view a, b;
    const char *sum, *difference, *product;
  };
  // A sum or difference keeps the larger number of decimals of its two operands, so -5.5 and -4.5
  // make "-10.0". A product adds them up: two and two decimals give the four of "419745.3000".
  const Case cases[] = {
      {"1436.50", "292.20", "1728.70", "1144.30", "419745.3000"},
      {"0.1", "0.2", "0.3", "-0.1", "0.02"},  // a double gives 0.30000000000000004
      {"100", "0.01", "100.01", "99.99", "1.00"},
      {"-238.00", "238", "0.00", "-476.00", "-56644.00"},
      {"-5.5", "-4.5", "-10.0", "-1.0", "24.75"},
      {"999.99", "0.01", "1000.00", "999.98", "9.9999"},
      {"9007199254740993.01", "1", "9007199254740994.01", "9007199254740992.01",
       "9007199254740993.01"},
      {"0", "-0.00", "0.00", "0.00", "0.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + ", " + std::string(c.b));
    EXPECT_EQ((d(c.a) + d(c.b)).text(), c.sum);
    EXPECT_EQ((d(c.a) - d(c.b)).text(), c.difference);
    EXPECT_EQ((d(c.a) * d(c.b)).text(), c.product);
  }
  Decimal total;
  for (int i = 0; i < 1000; ++i) total += d("0.01");
  EXPECT_EQ(total.text(), "10.00");
  EXPECT_EQ((-d("12.5")).text(), "-12.5");
  EXPECT_EQ((-d("0.0")).text(), "0.0");
  EXPECT_EQ(d("-7.25").abs().text(), "7.25");
  // shifted moves the decimal point without rounding. By -2, the two decimals of 1215.00 become
  // four, "12.1500"; by 3, the single decimal of 12.5 is used up and zeros are filled in, "12500".
  EXPECT_EQ(d("1215.00").shifted(-2).text(), "12.1500");
  EXPECT_EQ(d("12.5").shifted(3).text(), "12500");
}

TEST(Decimal, RoundsHalfUpOnlyWhenAsked) {
  struct Case {
    std::string_view value;
    int decimals;
    const char* want;
  };
  // Half goes up towards plus infinity, not away from zero: -2.345 becomes -2.34, and only
  // something past the half, -2.3451, becomes -2.35. Missing decimals are padded, and a result of
  // zero loses its minus sign.
  const Case cases[] = {
      {"2.345", 2, "2.35"},    {"2.344999", 2, "2.34"}, {"-2.345", 2, "-2.34"},
      {"-2.3451", 2, "-2.35"}, {"9.995", 2, "10.00"},   {"-9.995", 2, "-9.99"},
      {"230.85", 2, "230.85"}, {"1.5", 2, "1.50"},      {"0.004", 2, "0.00"},
      {"-0.004", 2, "0.00"},   {"0.5", 0, "1"},         {"-0.5", 0, "0"},
      {"230.8500", 2, "230.85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(d(c.value).roundedHalfUp(c.decimals).text(), c.want);
  }
  // The rule's form: taxable × rate / 100, to two decimals.
  EXPECT_EQ((d("1215.00") * d("19.00")).shifted(-2).roundedHalfUp(2).text(), "230.85");
  // 144.44 × 9 is 1299.96, shifted to 12.9996 and rounded to 13.00. Rounding comes last, after the
  // shift.
  EXPECT_EQ((d("144.44") * d("9")).shifted(-2).roundedHalfUp(2).text(), "13.00");
}

TEST(Decimal, WritesTheRomanianWay) {
  struct Case {
    std::string_view value;
    int minDecimals;
    bool grouped;
    const char* want;
  };
  // minDecimals is a lower bound, never a rounding: 57.776 with 2 keeps its three decimals, while
  // 1234567.5 is padded to ",50".
  const Case cases[] = {
      {"1234.56", 2, true, "1.234,56"},
      {"1234567.5", 2, true, "1.234.567,50"},
      {"-1234567.5", 2, false, "-1234567,50"},
      {"+100", 2, true, "100,00"},
      {"0.5", 0, true, "0,5"},
      {"57.776", 2, true, "57,776"},
      {"999", 0, true, "999"},
      {"1000", 0, true, "1.000"},
      {"-0.00", 2, true, "0,00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(d(c.value).romanian(c.minDecimals, c.grouped), c.want);
  }
}

}  // namespace
}  // namespace kelvarin::invoice

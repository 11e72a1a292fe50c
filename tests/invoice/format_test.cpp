// Amounts, quantities, rates and dates as a Romanian reader writes them,
// with the document's own digits.
#include "invoice/format.hpp"

#include <gtest/gtest.h>

namespace kelvarin::invoice {
namespace {

// Amounts go in as text and are compared as whole strings. The dot becomes a comma, thousands are
// grouped and the fraction is padded to two digits, so "1234567.5" in EUR gives "1.234.567,50
// EUR". Two rows fix the edges: no currency leaves no trailing space, and an empty value drops the
// currency too.
TEST(InvoiceFormat, AmountsKeepEveryDigitAndSign) {
  struct Case {
    std::string_view value, currency, want;
  };
  const Case cases[] = {
      {"1234.56", "RON", "1.234,56 RON"},
      {"1234567.5", "EUR", "1.234.567,50 EUR"},
      {"-238.00", "RON", "-238,00 RON"},
      {"-0.50", "RON", "-0,50 RON"},
      {"0", "RON", "0,00 RON"},
      {"100", "RON", "100,00 RON"},
      {"999", "", "999,00"},
      {"1000", "RON", "1.000,00 RON"},
      {"+12.3456", "RON", "12,3456 RON"},    // a unit price's decimals are all kept
      {"0001234.5", "RON", "1.234,50 RON"},  // leading zeros say nothing
      {".5", "RON", "0,50 RON"},
      {"12.", "RON", "12,00 RON"},  // a decimal, as XML Schema writes one
      // 2^53 + 1: a binary float would lose the last digit.
      {"9007199254740993.01", "RON", "9.007.199.254.740.993,01 RON"},
      // Not a decimal: shown as written, never hidden.
      {"1,234.56", "RON", "1,234.56 RON"},
      {"12,34", "RON", "12,34 RON"},
      {"NaN", "RON", "NaN RON"},
      {"abc", "RON", "abc RON"},
      {"", "RON", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(FormatAmount(Amount{std::string(c.value), std::string(c.currency)}), c.want);
  }
}

// Unlike amounts, quantities and rates lose their trailing zeros: "8.50" becomes "8,5" and "19.00"
// becomes "19%".
TEST(InvoiceFormat, QuantitiesRatesAndDates) {
  EXPECT_EQ(FormatQuantity("12.000"), "12");
  EXPECT_EQ(FormatQuantity("8.50"), "8,5");
  EXPECT_EQ(FormatQuantity("1500"), "1.500");
  EXPECT_EQ(FormatQuantity("-2"), "-2");
  EXPECT_EQ(FormatQuantity("0.000"), "0");
  EXPECT_EQ(FormatPercent("19.00"), "19%");
  EXPECT_EQ(FormatPercent("5.5"), "5,5%");
  EXPECT_EQ(FormatPercent(""), "");
  EXPECT_EQ(FormatDecimal("4.9763"), "4,9763");
  EXPECT_EQ(FormatDate("2025-03-14"), "14.03.2025");
  EXPECT_EQ(FormatDate("14.03.2025"), "14.03.2025");
  // A one-digit month doesn't match the year-month-day shape, so the text comes back as written
  // instead of being rearranged.
  EXPECT_EQ(FormatDate("2025-3-14"), "2025-3-14");
}

// Empty parts leave no stray comma. "SECTOR6" with RO-B reads "Sector 6, București", while
// "SECTOR" without a number and the unknown RO-XX stay as they are.
TEST(InvoiceFormat, AddressesOnOneLine) {
  struct Case {
    Address address;
    std::string_view want;
  };
  const Case cases[] = {
      {{"Bd. Iuliu Maniu nr. 7", "Corp B", "SECTOR6", "RO-B", "061072", "RO"},
       "Bd. Iuliu Maniu nr. 7, Corp B, Sector 6, București, 061072, România"},
      {{"Str. Memorandumului nr. 28", "", "Cluj-Napoca", "RO-CJ", "400114", "RO"},
       "Str. Memorandumului nr. 28, Cluj-Napoca, jud. Cluj, 400114, România"},
      {{"Hauptstr. 1", "", "Wien", "", "1010", "AT"}, "Hauptstr. 1, Wien, 1010, AT"},
      {{"", "", "SECTOR", "RO-XX", "", ""}, "SECTOR, RO-XX"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatAddress(c.address), c.want);
  // The lookup needs the full code with its country prefix; "CJ" alone finds nothing.
  EXPECT_EQ(CountyName("RO-IS"), "Iași");
  EXPECT_EQ(CountyName("CJ"), "");
}

// Unknown codes differ by function: a type code gives an empty name, a unit gives back its own
// code.
TEST(InvoiceFormat, TheCodesMeaningsAndTheLinesNotice) {
  EXPECT_EQ(TypeCodeName("380"), "Factură");
  EXPECT_EQ(TypeCodeName("389"), "Autofactură");
  EXPECT_EQ(TypeCodeName("751"), "Factură – informații în scopuri contabile");
  EXPECT_EQ(TypeCodeName("999"), "");
  EXPECT_EQ(PaymentMeansName("42"), "Plată în cont bancar");
  EXPECT_EQ(VatCategoryName("AE"), "Taxare inversă");
  EXPECT_EQ(UnitName("KGM"), "kg");
  EXPECT_EQ(UnitName("XYZ"), "XYZ");

  Document d;
  d.kind = Kind::Invoice;
  d.typeCode = "999";
  d.typeName = "Factură";
  EXPECT_EQ(TypeLabel(d), "Factură (999)");

  // Romanian puts "de" after a count whose last two digits are 00 or 20 to 99, hence 19 and 101
  // without it, 20 and 5.000 with it. One line takes the singular.
  struct Case {
    std::size_t kept, total;
    std::string_view want;
  };
  const Case cases[] = {
      {3, 3, ""},
      {1, 4, "Este afișată doar prima linie din 4."},
      {19, 25, "Sunt afișate primele 19 linii din 25."},
      {20, 25, "Sunt afișate primele 20 de linii din 25."},
      {101, 2000, "Sunt afișate primele 101 linii din 2.000."},
      {5000, 1000000, "Sunt afișate primele 5.000 de linii din 1.000.000."},
  };
  for (const Case& c : cases) {
    // One document serves all the rows, so both the kept lines and the total are set anew; equal
    // numbers must give no notice.
    d.lines.assign(c.kept, Line{});
    d.lineCount = c.total;
    EXPECT_EQ(LinesNotice(d), c.want);
  }
}

}  // namespace
}  // namespace kelvarin::invoice

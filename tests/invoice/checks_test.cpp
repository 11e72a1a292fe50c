// What the invoice module tells beyond the figures as written: whether a
// document's sums add up, whether it is a credit note (by its root or by
// its type code), and that no invisible character can reorder a number, a
// code or a name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "invoice/document.hpp"
#include "invoice/invoice.hpp"
#include "invoice/totals_check.hpp"
#include "samples.hpp"
#include "ubl.hpp"

namespace kelvarin::invoice::test {
namespace {

Document parsed(std::string_view xml, ReadOptions o = {}) {
  auto d = ParseXml(xml, o);
  if (!d) ADD_FAILURE() << d.error().text();
  return d ? std::move(*d) : Document{};
}

// The text with the first `nth` (1-based) occurrence of from replaced.
std::string replaced(std::string_view text, std::string_view from, std::string_view to,
                     int nth = 1) {
  std::string s(text);
  std::size_t at = 0;
  for (int i = 0; i < nth; ++i) {
    at = s.find(from, i == 0 ? 0 : at + 1);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << from;
      return s;
    }
  }
  return s.replace(at, from.size(), to);
}

std::vector<Sum> sums(const std::vector<Mismatch>& m) {
  std::vector<Sum> out;
  for (const Mismatch& x : m) out.push_back(x.sum);
  return out;
}

TEST(TotalsCheck, DocumentsThatAddUpHaveNoMismatch) {
  for (const std::string& xml :
       {std::string(kForeignInvoice), std::string(kCreditNote), negativeCorrectiveInvoice()}) {
    const Document d = parsed(xml);
    EXPECT_TRUE(CheckTotals(d).empty()) << d.number;
  }
  // The sums take every line, also those past the ones kept.
  const Document few = parsed(kForeignInvoice, {.maxLines = 1});
  ASSERT_EQ(few.lines.size(), 1u);
  EXPECT_TRUE(CheckTotals(few).empty());
}

TEST(TotalsCheck, EachSumBrokenIsReportedWhereItIs) {
  constexpr std::string_view kLineTotal = R"(<cbc:LineExtensionAmount currencyID="EUR">2500.00)";
  struct Case {
    const char* what;
    std::string_view from, to;
    int nth;
    std::vector<Sum> want;
  };
  const Case cases[] = {
      {"a line's amount", ">1200.00</cbc:LineExtensionAmount>", ">1200.30</cbc:LineExtensionAmount>",
       1, {Sum::Lines, Sum::CategoryTaxable}},
      {"the last line's amount, past the lines kept", ">500.00</cbc:LineExtensionAmount>",
       ">500.80</cbc:LineExtensionAmount>", 1, {Sum::Lines, Sum::CategoryTaxable}},
      {"the total of the lines", kLineTotal, R"(<cbc:LineExtensionAmount currencyID="EUR">2500.30)",
       1, {Sum::Lines, Sum::WithoutVat}},
      {"the allowance total", ">100.00</cbc:AllowanceTotalAmount>",
       ">110.00</cbc:AllowanceTotalAmount>", 1, {Sum::Allowances, Sum::WithoutVat}},
      {"the charge total", ">50.00</cbc:ChargeTotalAmount>", ">55.00</cbc:ChargeTotalAmount>", 1,
       {Sum::Charges, Sum::WithoutVat}},
      {"the total without VAT", ">2450.00</cbc:TaxExclusiveAmount>",
       ">2451.00</cbc:TaxExclusiveAmount>", 1, {Sum::WithoutVat, Sum::WithVat, Sum::Taxable}},
      {"the VAT total", R"(<cbc:TaxAmount currencyID="EUR">370.50)",
       R"(<cbc:TaxAmount currencyID="EUR">371.50)", 1, {Sum::Vat, Sum::WithVat}},
      {"the total with VAT", ">2820.50</cbc:TaxInclusiveAmount>",
       ">2829.50</cbc:TaxInclusiveAmount>", 1, {Sum::WithVat, Sum::Payable}},
      {"the payable", ">1820.00</cbc:PayableAmount>", ">1820.50</cbc:PayableAmount>", 1,
       {Sum::Payable}},
      {"the prepaid amount", ">1000.00</cbc:PrepaidAmount>", ">900.00</cbc:PrepaidAmount>", 1,
       {Sum::Payable}},
      {"the rounding", ">-0.50</cbc:PayableRoundingAmount>", ">0.50</cbc:PayableRoundingAmount>",
       1, {Sum::Payable}},
      {"a breakdown row's taxable amount", ">1950.00</cbc:TaxableAmount>",
       ">1960.00</cbc:TaxableAmount>", 1,
       {Sum::Taxable, Sum::CategoryTaxable, Sum::CategoryVat}},
      {"a breakdown row's VAT", R"(<cbc:TaxAmount currencyID="EUR">370.50)",
       R"(<cbc:TaxAmount currencyID="EUR">370.60)", 2, {Sum::Vat, Sum::CategoryVat}},
      {"a document allowance's VAT category", "<cbc:ID>S</cbc:ID><cbc:Percent>19</cbc:Percent>",
       "<cbc:ID>E</cbc:ID><cbc:Percent>0</cbc:Percent>", 1, {Sum::CategoryTaxable,
       Sum::CategoryTaxable}},
      // A line past 64 bits: its sum stays exact.
      {"a line of 21 digits", "1200.00</cbc:LineExtensionAmount>",
       "100000000000000001200.00</cbc:LineExtensionAmount>", 1,
       {Sum::Lines, Sum::CategoryTaxable}},
      // A third decimal: the sums are rounded once, at the end (2,500.005
      // and 1,950.005 round up).
      {"a line of three decimals", ">1200.00</cbc:LineExtensionAmount>",
       ">1200.005</cbc:LineExtensionAmount>", 1, {Sum::Lines, Sum::CategoryTaxable}},
      // Not a decimal: shown as written, and no sum it takes part in is
      // checked.
      {"a payable that is no decimal", ">1820.00</cbc:PayableAmount>",
       ">1.820,00</cbc:PayableAmount>", 1, {}},
      {"a line amount that is no decimal", ">800.00</cbc:LineExtensionAmount>",
       ">800,00</cbc:LineExtensionAmount>", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Document d = parsed(replaced(kForeignInvoice, c.from, c.to, c.nth), {.maxLines = 2});
    EXPECT_EQ(sums(CheckTotals(d)), c.want);
  }

  const auto big = CheckTotals(parsed(replaced(kForeignInvoice, ">1200.00</cbc:LineExtensionAmount>",
                                               ">100000000000000001200.00</cbc:LineExtensionAmount>")));
  ASSERT_FALSE(big.empty());
  EXPECT_EQ(big[0].computed.text(), "100000000000000002500.00");

  // The figures of one: as written, as computed, and the difference.
  const auto m = CheckTotals(parsed(replaced(kForeignInvoice, ">2820.50</cbc:TaxInclusiveAmount>",
                                             ">2821.00</cbc:TaxInclusiveAmount>")));
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0].rule, "BR-CO-15");
  EXPECT_EQ(m[0].written.text(), "2821.00");
  EXPECT_EQ(m[0].computed.text(), "2820.50");
  EXPECT_EQ(m[0].difference().text(), "0.50");
  EXPECT_EQ(m[0].currency, "EUR");
}

TEST(TotalsCheck, TheVatOfARowIsItsTaxableAmountTimesItsRateRoundedHalfUp) {
  struct Case {
    std::string_view taxable, percent, tax;
    bool matches;
  };
  const Case cases[] = {
      {"1215.00", "19.00", "230.85", true},  {"144.44", "9", "13.00", true},
      {"144.44", "9", "12.99", false},       {"10.50", "5", "0.53", true},  // 0.525 goes up
      {"-10.50", "5", "-0.52", true},        // -0.525 goes up too, towards +∞
      {"-10.50", "5", "-0.53", false},       {"500.00", "0", "0.00", true},
      {"500.00", "0", "0.01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.taxable) + " × " + std::string(c.percent));
    Document d;
    d.currency = "RON";
    d.lineSums.allNumbers = false;  // the lines are not what this is about
    VatSubtotal row;
    row.taxable = {std::string(c.taxable), "RON"};
    row.tax = {std::string(c.tax), "RON"};
    row.category = "S";
    row.percent = c.percent;
    d.vat.push_back(row);
    const auto m = CheckTotals(d);
    EXPECT_EQ(m.empty() || m[0].sum != Sum::CategoryVat, c.matches);
  }
}

TEST(CreditNotes, KnownByTheirRootOrByTheirTypeCode) {
  struct Case {
    bool creditNoteRoot;
    const char* code;
    bool creditNote;
    const char* name;
  };
  const Case cases[] = {
      {false, "380", false, "Factură"},
      {false, "384", false, "Factură corectată"},
      {false, "389", false, "Autofactură"},
      {false, "381", true, "Notă de credit"},
      {false, "396", true, "Notă de credit cesionată (factoring)"},
      {false, "261", true, "Autofactură – notă de credit"},
      {false, "83", true, "Notă de credit"},
      {false, "532", true, "Notă de credit"},
      {false, "999", false, "Factură"},
      {true, "381", true, "Notă de credit"},
      // The root says credit note: a type code that says otherwise does
      // not turn it into an invoice.
      {true, "380", true, "Notă de credit"},
      {true, "999", true, "Notă de credit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.creditNoteRoot ? "CreditNote " : "Invoice ") + c.code);
    Ubl u;
    u.creditNote = c.creditNoteRoot;
    u.typeCode = c.code;
    const std::string xml = ublXml(u);
    const Document d = parsed(xml);
    EXPECT_EQ(d.creditNote(), c.creditNote);
    EXPECT_EQ(d.typeName, c.name);
    const auto s = SummarizeXml(xml, {"36710483", "FACTURA PRIMITA"});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->type, c.creditNote ? "CreditNote" : "Invoice");
  }
}

TEST(FormatCharacters, CanNeverReorderANumberACodeOrAName) {
  const std::string rlo = "\xE2\x80\xAE";  // U+202E, right-to-left override
  const std::string lri = "\xE2\x81\xA6";  // U+2066, left-to-right isolate
  const std::string zwsp = "\xE2\x80\x8B";  // U+200B, zero width space
  Ubl u;
  u.number = "FV-" + rlo + "0001-2025";
  u.supplier.name = "ALFA " + rlo + "LRS";
  u.supplier.vatId = "RO" + zwsp + "18435725";
  u.payable = "1190.00" + lri;
  std::string xml = ublXml(u);
  // A VAT category that would turn the line's amount around.
  xml = replaced(xml, "<cbc:ID>S</cbc:ID><cbc:Percent>19.00</cbc:Percent><cac:TaxScheme>",
                 "<cbc:ID>S" + rlo + "</cbc:ID><cbc:Percent>19.00</cbc:Percent><cac:TaxScheme>",
                 2);
  xml = replaced(xml, "top 500 coli", "top " + rlo + "500" + "\xEF\xBB\xBF" + " coli");

  const Document d = parsed(xml);
  EXPECT_EQ(d.number, "FV-0001-2025");
  EXPECT_EQ(d.seller.name, "ALFA [U+202E]LRS");
  EXPECT_EQ(d.seller.taxId, "RO18435725");
  EXPECT_EQ(d.totals.payable.value, "1190.00");
  ASSERT_EQ(d.lines.size(), 2u);
  EXPECT_EQ(d.lines[0].vatCategory, "S");
  EXPECT_EQ(d.lines[0].name, "Hartie copiator A4 80g/mp, top [U+202E]500[U+FEFF] coli, lot 1");
  EXPECT_EQ(d.formatCharacters, 8u);  // the payable is written twice, as the total with VAT too

  // The inbox's summary reads the same.
  const auto s = SummarizeXml(xml, {"36710483", "FACTURA PRIMITA"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->number, "FV-0001-2025");
  EXPECT_EQ(s->partyName, "ALFA [U+202E]LRS");
  EXPECT_EQ(s->partyTaxId, "RO18435725");
  EXPECT_EQ(s->amount, "1190.00");

  // A document without any has none counted.
  EXPECT_EQ(parsed(kForeignInvoice).formatCharacters, 0u);
}

}  // namespace
}  // namespace kelvarin::invoice::test

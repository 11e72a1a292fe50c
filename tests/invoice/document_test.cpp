// The invoice document read from real-shaped e-Factura XML and ZIPs: every
// field the view shows, the text and namespace rules, and input that is
// damaged, hostile or too large.
#include "invoice/document.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>

#include "files.hpp"
#include "invoice/format.hpp"
#include "samples.hpp"
#include "hostile.hpp"
#include "ubl.hpp"

namespace fs = std::filesystem;

namespace kelvarin::invoice::test {
namespace {

// Every entry under the folder with its size and change time (links not
// followed).
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // The struct starts zeroed, so an entry whose lstat fails is recorded with zeros rather than
    // with leftover stack contents.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The time is kept to the nanosecond: a file rewritten at the same size within the same second
    // would look unchanged if only seconds were compared.
    out[e.path().string()] = {static_cast<std::uintmax_t>(st.st_size),
                              st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

Document parsed(std::string_view xml, ReadOptions o = {}) {
  // A failed parse marks the test as failed but lets it go on with an empty Document. Callers
  // therefore need a fatal size check, or at(), before they index into its lists.
  auto d = ParseXml(xml, o);
  if (!d) ADD_FAILURE() << d.error().text();
  return d ? std::move(*d) : Document{};
}

// The quantities and amounts are expected as the XML writes them, as text with a currency beside
// it. "12.000" and "100.0000" keep their zeros, and any rounding or normalising in the reader
// would fail here.
TEST(InvoiceDocument, ReadsEveryFieldOfAForeignCurrencyInvoice) {
  const Document d = parsed(kForeignInvoice);
  EXPECT_EQ(d.kind, Kind::Invoice);
  EXPECT_EQ(d.typeCode, "380");
  EXPECT_EQ(d.typeName, "Factură");
  EXPECT_EQ(d.number, "EXP 2025/0117");
  EXPECT_EQ(d.issueDate, "2025-03-14");
  EXPECT_EQ(d.dueDate, "2025-04-13");
  EXPECT_EQ(d.taxPointDate, "2025-03-14");
  EXPECT_EQ(d.currency, "EUR");
  EXPECT_EQ(d.taxCurrency, "RON");
  EXPECT_EQ(d.periodStart, "2025-02-01");
  EXPECT_EQ(d.periodEnd, "2025-02-28");
  EXPECT_EQ(d.buyerReference, "REF-ACH-88");
  EXPECT_EQ(d.orderReference, "CMD-4471");
  EXPECT_EQ(d.contractReference, "12/2024");
  // A line break inside a note is one space.
  EXPECT_EQ(d.notes, (std::vector<std::string>{"Conform contract 12/2024.",
                                               "Curs BNR 4,9763 lei/EUR din 13.03.2025"}));

  // The party is compared as a whole, so a field not set here must be empty in the document too. A
  // field newly added to Party and filled by the reader has to be added here.
  invoice::Party seller;
  seller.name = "GAMA LOGISTIC INTERNATIONAL SRL";  // a comment and a line break inside
  seller.tradingName = "Gama Logistic";
  seller.taxId = "RO24806552";  // the VAT id, though a national number comes first
  seller.vatId = "RO24806552";
  seller.registration = "J40/12001/2008";
  seller.legalForm = "Capital social 200 lei";
  // The tax number and the registration appear here again, beside their own fields, and the order
  // of the list is part of what is checked.
  seller.ids = {"GLN 5940000000001", "24806552", "RO24806552", "J40/12001/2008"};
  seller.address = {"Bd. Iuliu Maniu nr. 7", "Corp B, et. 3", "SECTOR6", "RO-B", "061072", "RO"};
  seller.contactName = "Ioana Pop";
  seller.phone = "0721 000 111";
  seller.email = "facturi@gama.example";
  EXPECT_EQ(d.seller, seller);

  // vatId is left unset on purpose of the comparison: a number from a tax scheme without a name
  // becomes the taxId but not a VAT id. The empty second string in the address holds the place of
  // the additional street line.
  invoice::Party buyer;
  buyer.name = "MUNICIPIUL CLUJ-NAPOCA & SERVICII";  // CDATA pieces and an escape
  buyer.taxId = "4305857";                           // a tax scheme with no name: still the tax id
  buyer.ids = {"4305857"};
  buyer.address = {"Str. Memorandumului nr. 28", "", "Cluj-Napoca", "RO-CJ", "400114", "RO"};
  EXPECT_EQ(d.buyer, buyer);

  // lineCount is the number of lines in the XML and lines.size() the number kept. They agree here
  // because three is under the cap, and the fatal checks guard the indexing below.
  ASSERT_EQ(d.lineCount, 3u);
  ASSERT_EQ(d.lines.size(), 3u);
  Line first;
  first.id = "1";
  first.name = "Paleți EPAL 1200x800";
  first.description = "Palet EUR, lemn tratat termic";
  first.note = "Livrat 03.03.2025";
  first.sellerItemId = "PAL-EUR-1";
  first.quantity = "12.000";
  first.unitCode = "H87";
  first.unitPrice = {"100.00", "EUR"};
  first.vatCategory = "S";
  first.vatPercent = "19";
  first.amount = {"1200.00", "EUR"};
  EXPECT_EQ(d.lines[0], first);
  EXPECT_EQ(d.lines[1].unitPrice, (Amount{"100.0000", "EUR"}));
  EXPECT_EQ(d.lines[1].baseQuantity, "1");
  EXPECT_EQ(d.lines[1].periodEnd, "2025-02-28");
  ASSERT_EQ(d.lines[1].allowanceCharges.size(), 1u);
  EXPECT_EQ(d.lines[1].allowanceCharges[0].amount, (Amount{"50.00", "EUR"}));
  EXPECT_EQ(d.lines[2].vatCategory, "E");
  EXPECT_EQ(d.lines[2].unitCode, "C62");

  ASSERT_EQ(d.allowanceCharges.size(), 2u);
  // The values follow the order of the struct's fields, so a field inserted in the middle shifts
  // them all. The leading false makes it an allowance rather than a charge, and its figures agree:
  // 5% of 2000.00 is 100.00.
  EXPECT_EQ(
      d.allowanceCharges[0],
      (AllowanceCharge{
          false, {"100.00", "EUR"}, {"2000.00", "EUR"}, "5", "95", "Discount volum", "S", "19"}));
  EXPECT_TRUE(d.allowanceCharges[1].charge);
  EXPECT_EQ(d.allowanceCharges[1].reason, "Transport");

  ASSERT_EQ(d.vat.size(), 2u);
  // The row covers two of the three lines and both document-level entries: 1200 + 800 - 100 + 50
  // is 1950.00, and 19% of that is 370.50. The third line, of 500.00, stands alone in the exempt
  // row.
  EXPECT_EQ(d.vat[0], (VatSubtotal{{"1950.00", "EUR"}, {"370.50", "EUR"}, "S", "19.00", "", ""}));
  EXPECT_EQ(d.vat[1], (VatSubtotal{{"500.00", "EUR"},
                                   {"0.00", "EUR"},
                                   "E",
                                   "0",
                                   "VATEX-EU-132-1G",
                                   "Scutit conform art. 292 alin. (2) lit. g)"}));
  EXPECT_EQ(d.vatTotal, (Amount{"370.50", "EUR"}));
  // The VAT total is written twice, once in each currency, and the currency decides which field
  // takes it. At the rate in the note, 370.50 × 4.9763 is 1843.719, so 1843.72 lei.
  EXPECT_EQ(d.vatTotalInTaxCurrency, (Amount{"1843.72", "RON"}));
  // The figures add up in order: 2500 - 100 + 50 is 2450, plus 370.50 of VAT is 2820.50, less the
  // 1000 already paid and the 0.50 of rounding is 1820.00. The totals check tests break this same
  // sample one figure at a time, so a change to one figure in it reaches them too.
  EXPECT_EQ(d.totals, (Totals{{"2500.00", "EUR"},
                              {"100.00", "EUR"},
                              {"50.00", "EUR"},
                              {"2450.00", "EUR"},
                              {"2820.50", "EUR"},
                              {"1000.00", "EUR"},
                              {"-0.50", "EUR"},
                              {"1820.00", "EUR"}}));

  ASSERT_EQ(d.paymentMeans.size(), 2u);
  EXPECT_EQ(d.paymentMeans[0], (PaymentMeans{"42", "EXP 2025/0117", "RO49AAAA1B31007593840000",
                                             "GAMA LOGISTIC INTERNATIONAL SRL", "AAAAROBU", ""}));
  EXPECT_EQ(d.paymentMeans[1].code, "10");
  EXPECT_EQ(d.paymentTerms, std::vector<std::string>{"30 de zile de la emitere"});
  EXPECT_FALSE(d.linesCut());
}

// Both ways of taking back a sale are read here: a credit note, whose root sets its kind and whose
// amounts are positive, and a corrected invoice of type 384, which stays an invoice and carries
// minus signs. The reader keeps the signs as written and does not turn either into the other.
TEST(InvoiceDocument, ACreditNoteWithAPrefixedRootAfterAByteOrderMark) {
  const Document d = parsed(kCreditNote);
  EXPECT_EQ(d.kind, Kind::CreditNote);
  EXPECT_EQ(TypeLabel(d), "Notă de credit (381)");
  EXPECT_EQ(d.number, "STORNO-7");
  EXPECT_EQ(d.dueDate, "2025-02-19");  // from its payment means
  EXPECT_EQ(d.precedingInvoices, (std::vector<Reference>{{"FCT-2025-0042", "2025-01-02"}}));
  EXPECT_EQ(d.seller.name, "Ionescu Ana PFA");
  EXPECT_EQ(d.seller.taxId, "27018360");  // outside VAT: its legal registration
  EXPECT_EQ(d.seller.vatId, "");
  EXPECT_EQ(d.buyer.taxId, "RO36710483");
  ASSERT_EQ(d.lines.size(), 1u);
  EXPECT_EQ(d.lines[0].quantity, "2");
  EXPECT_EQ(d.lines[0].name, "Hartie copiator A4, retur");
  EXPECT_EQ(d.totals.payable, (Amount{"238.00", "RON"}));

  // The negative corrected invoice beside it: an invoice, with its sign.
  const Document c = parsed(negativeCorrectiveInvoice());
  EXPECT_EQ(c.kind, Kind::Invoice);
  EXPECT_EQ(TypeLabel(c), "Factură corectată (384)");
  EXPECT_EQ(c.totals.payable, (Amount{"-238.00", "RON"}));
  EXPECT_EQ(FormatAmount(c.totals.payable), "-238,00 RON");
  // at() throws on an empty list, which fails the test, where plain indexing would be undefined
  // behaviour.
  EXPECT_EQ(c.lines.at(0).quantity, "-2");
  EXPECT_EQ(c.precedingInvoices.at(0).id, "FCT-2025-0042");
}

// The archive holds two XML files and the signature comes first, so a reader that took the first
// entry would fail here. The invoice must be found whatever its place in the list.
TEST(InvoiceDocument, TheSameDocumentFromItsZipAndFromItsXmlFile) {
  TempDir dir;
  const std::string xml(kForeignInvoice);
  const Document want = parsed(xml);
  // The signature first, as some archives list it.
  writeZip(dir.path / "mesaj.zip", {{"semnatura_4123.xml", signatureXml()}, {"4123.xml", xml}});
  put(dir.path / "4123.xml", xml);
  for (const fs::path& p : {dir.path / "mesaj.zip", dir.path / "4123.xml"}) {
    SCOPED_TRACE(p.string());
    auto d = ReadFile(p);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->number, want.number);
    EXPECT_EQ(d->seller, want.seller);
    EXPECT_EQ(d->lines, want.lines);
    EXPECT_EQ(d->totals, want.totals);
  }
  auto z = ReadZip(dir.path / "mesaj.zip");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->vat, want.vat);
}

TEST(InvoiceDocument, ElementsAreKnownByTheirNamespaceNotTheirPrefix) {
  const std::string base(kForeignInvoice);
  struct Case {
    const char* name;
    std::string xml;
    std::string number;  // what cbc:ID reads as
  };
  // Each case rewrites only the invoice number's element. The same namespace under another prefix,
  // or under none, must still be read; the usual cbc prefix bound to a foreign namespace must not.
  const Case cases[] = {
      {"a prefix bound again to the same namespace on the element",
       replaced(base, "<cbc:ID>EXP 2025/0117</cbc:ID>",
                "<x:ID xmlns:x=\"urn:oasis:names:specification:ubl:schema:xsd:"
                "CommonBasicComponents-2\">EXP 2025/0117</x:ID>"),
       "EXP 2025/0117"},
      {"the basic components in a default namespace of their own",
       replaced(base, "<cbc:ID>EXP 2025/0117</cbc:ID>",
                "<ID xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:"
                "CommonBasicComponents-2\">EXP 2025/0117</ID>"),
       "EXP 2025/0117"},
      {"an ID of another namespace is not the invoice's number",
       replaced(base, "<cbc:ID>EXP 2025/0117</cbc:ID>",
                "<cbc:ID xmlns:cbc=\"urn:example:other\">EXP 2025/0117</cbc:ID>"),
       ""},
      {"an ID in the root's own namespace is not the invoice's number",
       replaced(base, "<cbc:ID>EXP 2025/0117</cbc:ID>", "<ID>EXP 2025/0117</ID>"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Document d = parsed(c.xml);
    EXPECT_EQ(d.number, c.number);
    // The payable shows that an unknown ID leaves only the number empty and does not upset the
    // reading of the rest.
    EXPECT_EQ(d.totals.payable.value, "1820.00");
  }
}

TEST(InvoiceDocument, TextIsWholeCollapsedCleanAndBounded) {
  struct Case {
    const char* name;
    std::string written;
    std::string read;
  };
  // The last case works out the cut. The text is kMaxText - 4 bytes of "a" and three letters of
  // two bytes, two bytes over the cap. The ellipsis takes three bytes, so keeping even one "ă"
  // would give kMaxText + 1; none is kept and the result is kMaxText - 1 bytes long.
  const Case cases[] = {
      {"a comment between two pieces", "ALFA <!-- x -->DISTRIBUTIE SRL", "ALFA DISTRIBUTIE SRL"},
      {"wrapped across lines", "ALFA\n      DISTRIBUTIE\r\n\tSRL", "ALFA DISTRIBUTIE SRL"},
      {"CDATA beside text", "<![CDATA[ALFA & ]]>DISTRIBUTIE<![CDATA[ SRL]]>",
       "ALFA & DISTRIBUTIE SRL"},
      {"CDATA first", "<![CDATA[ALFA]]> DISTRIBUTIE", "ALFA DISTRIBUTIE"},
      {"character references and no-break spaces", "ALFA&#160;&#x9;DISTRIBUTIE&#xA0;&amp;&#xA0;CO",
       "ALFA DISTRIBUTIE & CO"},
      {"a processing instruction inside", "ALFA<?pi x?> SRL", "ALFA SRL"},
      {"blank", "  \n ", ""},
      {"a child element's text is not the name's", "ALFA<b>x</b> SRL", "ALFA SRL"},
      {"diacritics", "Țesătoria Șelimbăr", "Țesătoria Șelimbăr"},
      {"cut at the cap on a character boundary, with an ellipsis",
       std::string(kMaxText - 4, 'a') + "ăăă", std::string(kMaxText - 4, 'a') + "…"},
  };
  const std::string base(kForeignInvoice);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buyer's name in the sample is made of CDATA sections. The replacement closes the first
    // one, puts the case's text in as ordinary markup and opens the last one again, so both remain
    // well formed but empty and add nothing to the name.
    const Document d = parsed(replaced(base, "MUNICIPIUL CLUJ-NAPOCA]]> &amp; <![CDATA[SERVICII",
                                       "]]>" + c.written + "<![CDATA["));
    EXPECT_EQ(d.buyer.name, c.read);
    // The cap is in bytes of UTF-8, not in characters, and includes the ellipsis.
    EXPECT_LE(d.buyer.name.size(), kMaxText);
  }
}

TEST(InvoiceDocument, LinesPastTheCapAreCountedNotKept) {
  // A million lines as small as a line can be written: the document is
  // still under the size cap, and only the first lines are kept.
  const std::string base(kForeignInvoice);
  // The sample is cut in front of its first line, so the header and the totals stay and the
  // payable can still be checked at the end.
  const std::size_t linesAt = base.find(" <cac:InvoiceLine>");
  std::string xml = base.substr(0, linesAt);
  // A one-letter prefix is bound to the aggregate namespace, so that a line is just 16 bytes and a
  // million of them take 16,000,000. With the usual longer prefix the document would pass the size
  // cap and be refused before any line was counted.
  xml = replaced(xml, "<Invoice xmlns=",
                 "<Invoice xmlns:c=\"urn:oasis:names:specification:ubl:"
                 "schema:xsd:CommonAggregateComponents-2\" xmlns=");
  // The room covers every line and the closing tag, so the string does not have to grow and copy
  // itself in the loop.
  xml.reserve(xml.size() + 16 * 1000000 + 16);
  for (int i = 0; i < 1000000; ++i) xml += "<c:InvoiceLine/>";
  xml += "</Invoice>";
  ASSERT_LT(xml.size(), kMaxXmlBytes);
  const auto start = std::chrono::steady_clock::now();
  const Document d = parsed(xml);
  const auto took = std::chrono::steady_clock::now() - start;
  // A million elements also stays under the limit of 1,500,000 that the bad input test reaches, so
  // it is the line cap alone that acts here.
  EXPECT_EQ(d.lineCount, 1000000u);
  EXPECT_EQ(d.lines.size(), kMaxLines);
  EXPECT_TRUE(d.linesCut());
  EXPECT_EQ(LinesNotice(d), "Sunt afișate primele 5.000 de linii din 1.000.000.");
  EXPECT_EQ(d.totals.payable.value, "1820.00");
  // Generous for a debug build under a sanitizer; the figure is in the
  // benchmark.
  EXPECT_LT(took, std::chrono::seconds(20));

  // The option replaces the default cap for one call, which lets a small document show the same
  // cut: three lines counted, two kept.
  ReadOptions few;
  few.maxLines = 2;
  const Document three = parsed(kForeignInvoice, few);
  EXPECT_EQ(three.lines.size(), 2u);
  // Romanian puts "de" between a number and its noun from 20 up, so the notice has it after 5.000
  // and not after 2.
  EXPECT_EQ(LinesNotice(three), "Sunt afișate primele 2 linii din 3.");
}

// Every list has a cap of its own, and entries past it are counted under that list in leftOut
// instead of failing the document. Each case overfills one list and checks the three figures
// together: what is kept, what the cap says and what was left out.
TEST(InvoiceDocument, EveryRepeatedGroupPastItsCapIsCountedNotKept) {
  // Each group 1,000 times over (the fixture has one payment means, one
  // VAT row and one note of its own), and a line with 50 allowances.
  const std::string lineAllowance =
      "<cac:AllowanceCharge><cbc:ChargeIndicator>false</cbc:ChargeIndicator><cbc:Amount>1"
      "</cbc:Amount></cac:AllowanceCharge>";
  // The entries go in front of the first line's item, inside that line, so they count as the
  // line's own allowances and not as the document's.
  const std::string manyOnALine = repeatBefore(
      ublXml(Ubl{}), "<cac:Item>", std::string(lineAllowance), 50);
  // An item's classifications and properties, 60 of each on the first line.
  const std::string manyClassifications = repeatBefore(
      ublXml(Ubl{}), "<cac:ClassifiedTaxCategory>",
      "<cac:CommodityClassification><cbc:ItemClassificationCode listID=\"STI\">03222000"
      "</cbc:ItemClassificationCode></cac:CommodityClassification>",
      60);
  const std::string manyProperties = repeatBefore(
      ublXml(Ubl{}), "<cac:ClassifiedTaxCategory>",
      "<cac:AdditionalItemProperty><cbc:Name>Culoare</cbc:Name><cbc:Value>roșu</cbc:Value>"
      "</cac:AdditionalItemProperty>",
      60);
  struct Case {
    const char* name;
    std::string xml;
    List list;
    std::size_t kept;  // entries of the list in the Document
    std::size_t leftOut;
  };
  // The sample's own entry counts as well. 1,000 VAT rows added to its one make 1,001, of which 20
  // are kept and 981 left out; in the same way the payment means leave 991 and the notes 951.
  // Lists that start empty leave out 1,000 less their cap.
  const Case cases[] = {
      {"allowances", manyAllowances(1000), List::AllowanceCharges, 50, 950},
      {"vat rows", manyVatRows(1000), List::Vat, 20, 981},
      {"payment means", manyPaymentMeans(1000), List::PaymentMeans, 10, 991},
      {"notes", manyNotes(1000), List::Notes, 50, 951},
      {"preceding invoices",
       repeatBefore(ublXml(Ubl{}), "  <cbc:DocumentCurrencyCode>",
                    "<cac:BillingReference><cac:InvoiceDocumentReference><cbc:ID>F-1</cbc:ID>"
                    "</cac:InvoiceDocumentReference></cac:BillingReference>",
                    1000),
       List::PrecedingInvoices, 20, 980},
      {"payment terms",
       repeatBefore(ublXml(Ubl{}), "  <cac:LegalMonetaryTotal>",
                    "<cac:PaymentTerms><cbc:Note>30 de zile</cbc:Note></cac:PaymentTerms>", 1000),
       List::PaymentTerms, 20, 980},
      // The first line of the fixture carries 50.
      {"allowances of a line", manyOnALine, List::LineAllowanceCharges, 10, 40},
      {"classifications of an item", manyClassifications, List::ItemClassifications, 50, 10},
      {"properties of an item", manyProperties, List::ItemProperties, 50, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Document d = parsed(c.xml);
    // The switch has no default, so a compiler with that warning on points to it when List gains a
    // value. The return after it covers a value outside the enumeration.
    const std::size_t kept = [&]() -> std::size_t {
      switch (c.list) {
        case List::AllowanceCharges:
          return d.allowanceCharges.size();
        case List::Vat:
          return d.vat.size();
        case List::PaymentMeans:
          return d.paymentMeans.size();
        case List::Notes:
          return d.notes.size();
        case List::PrecedingInvoices:
          return d.precedingInvoices.size();
        case List::PaymentTerms:
          return d.paymentTerms.size();
        case List::LineAllowanceCharges:
          // The caps of a line and of an item apply to each line, so they are measured on the
          // first line, where the entries were added.
          return d.lines.at(0).allowanceCharges.size();
        case List::ItemClassifications:
          return d.lines.at(0).item.classifications.size();
        case List::ItemProperties:
          return d.lines.at(0).item.properties.size();
      }
      return 0;
    }();
    EXPECT_EQ(kept, c.kept);
    // The expected figure is also held against Cap, so changing a cap means changing the table,
    // both its kept and its left out column.
    EXPECT_EQ(kept, Cap(c.list));
    // What a line or an item leaves out is reported by the document too, not only by the line.
    EXPECT_EQ(d.leftOutOf(c.list), c.leftOut);
    ASSERT_EQ(d.leftOut.size(), 1u);  // only that list was cut
    // The rest of the document is read as ever.
    EXPECT_EQ(d.totals.payable.value, "1190.00");
  }
  // At the cap exactly, nothing is left out.
  EXPECT_TRUE(parsed(manyAllowances(Cap(List::AllowanceCharges))).leftOut.empty());
}

// One bad input and the answer it must get. make receives a path of its own and may put a file, a
// folder, a link or nothing there; the lambdas capture the test's locals by reference, so they
// must run before the test returns.
struct Bad {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::string_view kind;
  std::string text;  // what the pane says, after "Factura nu poate fi afișată: "
};

TEST(InvoiceDocument, BadInputIsOnePlainLineNeverACrash) {
  TempDir dir;
  const std::string good(kForeignInvoice);
  const fs::path soundZip = dir.path / "sound.zip";
  writeZip(soundZip, {{"1.xml", good}, {"semnatura_1.xml", signatureXml()}});
  // The bytes of a good archive are kept so that the cut and the garbled case both start from one
  // known to be sound.
  const std::string sound = slurp(soundZip);
  // Expanded, the reference would be only 100 characters, ten times ten. It need not be larger,
  // because the DOCTYPE alone is the reason for refusing and nothing gets as far as expanding it.
  const std::string entityBomb =
      "<?xml version=\"1.0\"?><!DOCTYPE Invoice [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\">"
      "<ID>&b;</ID></Invoice>";
  // The sample's own XML declaration is dropped by starting at its root: a declaration may stand
  // only at the very start, and the DOCTYPE has to come before the root element.
  const std::string externalEntity =
      "<?xml version=\"1.0\"?><!DOCTYPE Invoice [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
      replaced(good.substr(good.find("<Invoice")), "<cbc:ID>EXP 2025/0117</cbc:ID>",
               "<cbc:ID>&x;</cbc:ID>");
  const Bad cases[] = {
      {"a PDF", [](const fs::path& p) { put(p, "%PDF-1.4\n%%EOF\n"); }, kErrDamaged,
       "XML-ul facturii este deteriorat"},
      {"an empty file", [](const fs::path& p) { put(p, ""); }, kErrDamaged,
       "XML-ul facturii este deteriorat"},
      {"a ZIP cut in half", [&](const fs::path& p) { put(p, sound.substr(0, sound.size() / 2)); },
       kErrDamaged, "fișierul nu este o arhivă ZIP întreagă."},
      {"a ZIP with its data garbled",
       [&](const fs::path& p) {
         std::string s = sound;
         // A ZIP keeps its directory at the end, and the range stops well before it. The archive
         // therefore still opens and the damage shows only on unpacking, which is why the message
         // differs from that of the file cut in half.
         for (std::size_t i = 60; i < 400 && i < s.size(); ++i)
           s[i] = static_cast<char>(s[i] ^ 0x5a);
         put(p, s);
       },
       kErrDamaged, "arhiva ZIP este deteriorată."},
      {"a ZIP of the signature alone",
       [](const fs::path& p) {
         writeZip(p, {{"semnatura_1.xml", signatureXml()}});
       },
       kErrNotInvoice, "arhiva nu conține o factură XML."},
      {"an e-Factura error answer",
       [](const fs::path& p) {
         writeZip(p, {{"4123.xml",
                       "<?xml version=\"1.0\"?><header xmlns=\"mfp:anaf:dgti:efactura:mesajEroare"
                       "Factuta:v1\"><Error errorMessage=\"E: x\"/></header>"},
                      {"semnatura_4123.xml", signatureXml()}});
       },
       kErrNotInvoice, "fișierul XML nu este o factură UBL (Invoice sau CreditNote)."},
      {"an Invoice of another namespace",
       [&](const fs::path& p) { put(p, replaced(good, "xsd:Invoice-2", "xsd:Order-2")); },
       kErrNotInvoice, "fișierul XML nu este o factură UBL (Invoice sau CreditNote)."},
      {"XML cut short", [&](const fs::path& p) { put(p, good.substr(0, good.size() / 2)); },
       kErrDamaged, "XML-ul facturii este deteriorat"},
      {"an entity bomb in a DTD", [&](const fs::path& p) { put(p, entityBomb); }, kErrDtd,
       "XML-ul facturii are o declarație DOCTYPE, pe care o factură e-Factura nu o are."},
      {"an external entity in a DTD", [&](const fs::path& p) { put(p, externalEntity); }, kErrDtd,
       "XML-ul facturii are o declarație DOCTYPE, pe care o factură e-Factura nu o are."},
      {"an XML over 16 MB",
       [&](const fs::path& p) {
         std::string big = good;
         // The filler alone is as long as the cap, so with the rest of the invoice around it the
         // file is over by the size of the sample.
         big.insert(big.find("<cbc:ID>"),
                    "<cbc:Note>" + std::string(kMaxXmlBytes, 'A') + "</cbc:Note>");
         put(p, big);
       },
       kErrTooLarge, "XML-ul facturii are peste 16 MB."},
      {"a ZIP bomb that says its size: 40 MB deflated to some 40 KB",
       [&](const fs::path& p) {
         // 40 MB of one letter deflates about a thousandfold, so the file on disk is tiny. The
         // limit has to apply to the unpacked size, not to the size of the file.
         std::string big = good;
         big.insert(big.find("<cbc:ID>"),
                    "<cbc:Note>" + std::string(40u << 20, 'A') + "</cbc:Note>");
         writeZip(p, {{"1.xml", big}});
       },
       kErrTooLarge, "XML-ul facturii are peste 16 MB."},
      {"a ZIP bomb under the size cap: 15 MB deflated to some 15 KB",
       [&](const fs::path& p) {
         // 15 MB is under the XML cap, so the size check lets it through and only the ratio, here
         // about a thousand to one, can refuse it. Raising the filler to 16 MB would turn this
         // into the case above.
         std::string big = good;
         big.insert(big.find("<cbc:ID>"),
                    "<cbc:Note>" + std::string(15u << 20, 'A') + "</cbc:Note>");
         writeZip(p, {{"1.xml", big}});
       },
       kErrTooLarge, "arhiva se dezarhivează într-un volum neobișnuit de mare față de mărimea ei."},
      {"an XML of millions of tiny elements",
       [&](const fs::path& p) {
         std::string dense = good;
         std::string note = "<cbc:Note>";
         // Each element is four bytes, so 1,600,000 of them take 6.4 MB, far under the size cap.
         // The limit of 1,500,000 elements is what refuses the file.
         for (int i = 0; i < 1'600'000; ++i) note += "<a/>";
         dense.insert(dense.find("<cbc:ID>"), note + "</cbc:Note>");
         put(p, dense);
       },
       kErrTooLarge, "XML-ul facturii are peste 1.500.000 de elemente."},
      {"a folder in place of the file", [](const fs::path& p) { fs::create_directory(p); },
       kErrUnreadable, "fișierul nu poate fi citit."},
      {"a link to a sound archive", [&](const fs::path& p) { fs::create_symlink(soundZip, p); },
       kErrUnreadable, "fișierul nu poate fi citit."},
      {"no file at all", [](const fs::path&) {}, kErrUnreadable, "fișierul nu poate fi citit."},
  };
  // Every input is made before the snapshot and read after it; a file made in the second loop
  // would show up as a change. The names have no extension, so ReadFile can tell a ZIP from an XML
  // only by its contents.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    cases[i].make(dir.path / ("case" + std::to_string(i)));
  // The snapshot also holds the sound archive and the link to it, so a write through the link
  // would be noticed.
  const auto before = snapshot(dir.path);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Bad& c = cases[i];
    SCOPED_TRACE(c.name);
    auto d = ReadFile(dir.path / ("case" + std::to_string(i)));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), c.kind);
    const std::string& text = d.error().text();
    // Only the start is compared, because some of the expected texts, such as the one for damaged
    // XML, are not the whole sentence and may be followed by detail.
    EXPECT_EQ(text.rfind("Factura nu poate fi afișată: " + c.text, 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
  // Nothing read is ever changed, repaired or left beside.
  EXPECT_EQ(snapshot(dir.path), before);
}

TEST(InvoiceDocument, EntityReferencesWithoutADtdAreNeverExpanded) {
  // Without a DTD only XML's own entities and character references mean
  // anything; another reference is kept as written, never looked up.
  const Document d = parsed(replaced(std::string(kForeignInvoice), "<cbc:ID>EXP 2025/0117</cbc:ID>",
                                     "<cbc:ID>&x; &lt;1&gt; &#x41;</cbc:ID>"));
  // "&x;" has no declaration and comes out as written, "&lt;" and "&gt;" become the angle
  // brackets, and "&#x41;" is the letter A. The unknown reference neither fails the document nor
  // disappears from the number.
  EXPECT_EQ(d.number, "&x; <1> A");
}

}  // namespace
}  // namespace kelvarin::invoice::test

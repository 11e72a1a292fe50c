// The groups of an invoice besides its parties, lines and sums, read from
// public EN 16931 examples and a Romanian-shaped invoice (fixtures/README.md
// says where each comes from), and the notes' subject codes.
#include <gtest/gtest.h>

#include <functional>

#include "files.hpp"
#include "invoice/document.hpp"
#include "samples.hpp"
#include "ubl.hpp"

namespace fs = std::filesystem;

namespace kelvarin::invoice::test {
namespace {

// Built from the source folder, so the tests find their fixtures whatever the working directory
// is.
fs::path fixture(std::string_view name) {
  return fs::path(KELVARIN_SOURCE_DIR) / "tests/invoice/fixtures" / name;
}

// The fixture as SPV serves it: zipped beside its signature.
Document readZipped(std::string_view name) {
  // The folder is deleted when this function returns, after the result has been moved out, so
  // callers get a Document and no path to the zip.
  TempDir dir;
  writeEfactura(dir.path / "mesaj.zip", slurp(fixture(name)));
  auto d = ReadFile(dir.path / "mesaj.zip");
  // ADD_FAILURE is used because the ASSERT macros need a function returning void. The caller then
  // gets an empty Document and has to stop by itself before reading into it.
  if (!d) ADD_FAILURE() << name << ": " << d.error().text();
  return d ? std::move(*d) : Document{};
}

// The separator is left out only while nothing has been written yet. An empty part in the middle
// therefore still shows, {"a", "", "b"} giving "a |  | b", but empty parts at the start vanish:
// {"", "a"} gives just "a".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " | ") + p;
  return out;
}

// A table drives the test: a row names a fixture, a reader that flattens one group into a string,
// and the string expected. Several fields share one string, so a field that is lost or swapped
// shows up in the failure message. To cover a new group, add a row; the order of rows doesn't
// matter.
TEST(InvoiceGroups, EveryGroupIsReadWhereAFixtureHasIt) {
  constexpr std::string_view kEx5 = "en16931/ubl-tc434-example5.xml";
  constexpr std::string_view kEx2 = "en16931/ubl-tc434-example2.xml";
  constexpr std::string_view kPrice = "en16931/sample-discount-price.xml";
  constexpr std::string_view kRo = "ro/factura-atasamente.xml";
  struct Case {
    std::string_view fixture;
    const char* group;
    std::function<std::string(const Document&)> read;
    std::string want;
  };
  // Returns a reference, so no Line is copied. The rows below capture this lambda by reference,
  // which holds because both live until the test ends. With no lines, at(0) throws and the test
  // fails instead of reading out of bounds.
  auto line0 = [](const Document& d) -> const Line& { return d.lines.at(0); };
  const Case cases[] = {
      {kEx5, "payee", [](const Document& d) { return d.payee.name + " " + d.payee.taxId; },
       "Dagobert Duck DK16356608"},
      {kRo, "payee", [](const Document& d) { return d.payee.name + " " + d.payee.taxId; },
       "FACTOR CAPITAL IFN SA RO33018802"},
      {kEx2, "payee", [](const Document& d) { return d.payee.name; }, "Ebeneser Scrooge AS"},
      {kEx5, "tax representative",
       [](const Document& d) {
         return d.taxRepresentative.name + " " + d.taxRepresentative.vatId + " " +
                d.taxRepresentative.address.city;
       },
       "Dick Panama DK16356609 Anytown"},
      {kRo, "tax representative",
       [](const Document& d) { return d.taxRepresentative.name + " " + d.taxRepresentative.vatId; },
       "REPREZENTANT FISCAL SRL RO18435725"},
      {kEx5, "delivery",
       [](const Document& d) {
         return d.delivery.date + " " + d.delivery.locationId + " " + d.delivery.address.street +
                " " + d.delivery.partyName;
       },
       "2013-04-15 5790000436068 Deliverystreet Logistic service Ltd"},
      {kRo, "delivery",
       [](const Document& d) {
         return d.delivery.date + " " + d.delivery.address.city + " " + d.delivery.partyName;
       },
       "2025-02-07 SECTOR4 Depozit OMEGA Berceni"},
      {kEx5, "legal form", [](const Document& d) { return d.seller.legalForm; }, "Export"},
      {kRo, "share capital", [](const Document& d) { return d.seller.legalForm; },
       "Capital social 45.000 lei"},
      {kEx5, "buyer accounting cost", [](const Document& d) { return d.accountingCost; }, "67543"},
      {kRo, "buyer accounting cost", [](const Document& d) { return d.accountingCost; }, "371.01"},
      {kEx5, "references",
       [](const Document& d) {
         // The order and contract references sit on the document itself and the others in its
         // references group; the expected string follows the order of this list.
         const auto& r = d.references;
         return join({d.orderReference, r.salesOrder, d.contractReference, r.project, r.despatch,
                      r.receipt, r.tender});
       },
       "PO4711 | 123 | 2013-05 | Project345 | 5433 | 3544 | Lot567"},
      {kRo, "references",
       [](const Document& d) {
         // The invoiced object is checked here with its scheme, CLC-0042 and AUK; the attachments
         // test below checks that the same fixture doesn't list it as a file.
         const auto& r = d.references;
         return join({d.orderReference, r.salesOrder, r.project, r.despatch, r.receipt, r.tender,
                      r.invoicedObject, r.invoicedObjectScheme});
       },
       "CMD-5521 | VZ-0981 | PRJ-BIROURI-2025 | AVZ-3310 | NIR-1204 | SEAP-LOT-2 | CLC-0042 | AUK"},
      {kEx2, "VAT point date code", [](const Document& d) { return d.taxPointDateCode; }, "3"},
      {kRo, "VAT point date code", [](const Document& d) { return d.taxPointDateCode; }, "35"},
      {kPrice, "address line", [](const Document& d) { return d.seller.address.line; },
       "ULICA 1, 10000 SPLIT"},
      {kRo, "address line", [](const Document& d) { return d.seller.address.line; },
       "Clădirea B, etaj 2"},
      {kEx5, "direct debit",
       [](const Document& d) {
         return d.paymentMeans.at(0).mandateId + " " + d.paymentMeans.at(0).debitedAccount;
       },
       "123456 DK1212341234123412"},
      {kEx5, "item identifiers",
       [&](const Document& d) {
         const ItemDetails& i = line0(d).item;
         return join({i.buyerId, i.standardId, i.standardScheme});
       },
       "BUY123 | 1234567890128 | 0088"},
      {kRo, "item identifiers",
       [&](const Document& d) {
         const ItemDetails& i = line0(d).item;
         return join({i.buyerId, i.standardId, i.standardScheme});
       },
       "OM-SCAUN-01 | 5941234567890 | 0160"},
      {kEx5, "classification and origin",
       [&](const Document& d) {
         const ItemDetails& i = line0(d).item;
         return i.classifications.at(0).code + " " + i.classifications.at(0).scheme + " " +
                i.originCountry;
       },
       "12344321 ZZZ NL"},
      {kRo, "classifications",
       [&](const Document& d) {
         std::vector<std::string> out;
         // Every classification is joined, not just the first, so the row also fixes their number
         // and their order in the document.
         for (const auto& c : line0(d).item.classifications) out.push_back(c.scheme + ":" + c.code);
         return join(out);
       },
       "STI:94013000 | CV:39113100-8"},
      {kEx5, "item properties",
       [&](const Document& d) {
         return line0(d).item.properties.at(0).name + "=" + line0(d).item.properties.at(0).value;
       },
       "Thickness=2 mm"},
      {kRo, "item properties",
       [&](const Document& d) {
         std::vector<std::string> out;
         for (const auto& p : line0(d).item.properties) out.push_back(p.name + "=" + p.value);
         return join(out);
       },
       "Culoare=negru | Garanție=24 luni"},
      {kEx5, "price details",
       [&](const Document& d) {
         // Prices are compared as text, so "1.10" must keep its final zero.
         return line0(d).price.gross.value + " " + line0(d).price.discount.value + " " +
                line0(d).price.gross.currency;
       },
       "1.10 0.10 DKK"},
      {kPrice, "price details",
       [&](const Document& d) {
         return line0(d).price.gross.value + " " + line0(d).price.discount.value;
       },
       "0.1234 0.0022"},
      {kEx5, "line references",
       [&](const Document& d) {
         return join({line0(d).accountingCost, line0(d).orderLineId, line0(d).objectId});
       },
       "ACC7654 | 1 | Object2"},
      {kRo, "a line without a price discount",
       [](const Document& d) { return d.lines.at(0).price.gross.value; }, "125.00"},
  };
  // Documents already read, by fixture, so a file with many rows is zipped and parsed once. The
  // keys are views of the constants above, which outlive the map.
  std::map<std::string_view, Document> docs;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + ": " + c.group);
    if (!docs.count(c.fixture)) docs[c.fixture] = readZipped(c.fixture);
    const Document& d = docs[c.fixture];
    // Ends the whole test when a fixture could not be read; otherwise the readers would call at(0)
    // on the empty Document that readZipped gives back.
    ASSERT_FALSE(d.number.empty());
    EXPECT_EQ(c.read(d), c.want);
  }
}

// A reference counts as an attachment even with neither link nor content: OBJ999 has only an id
// and a description. Entries without embedded content have size 0.
TEST(InvoiceGroups, AttachmentsAreListedWithTheirSizeNotTheirBytes) {
  struct Want {
    std::string id, description, uri, mime, filename;
    bool embedded;
    std::uint64_t size;
  };
  struct Case {
    std::string_view fixture;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"en16931/ubl-tc434-example5.xml",
       {{"OBJ999", "ATS", "", "", "", false, 0},
        {"sales slip", "your sales slip", "", "application/pdf", "EHF.pdf", true, 23}}},
      {"en16931/ubl-tc434-example2.xml",
       {{"Doc1", "Timesheet", "http://www.suppliersite.eu/sheet001.html", "", "", false, 0},
        {"Doc2", "EHF guide", "", "application/pdf", "test.pdf", true, 23}}},
      // The invoiced object (type 130) is a reference, not an attachment.
      {"ro/factura-atasamente.xml",
       {{"FCT-PDF", "Factura în format PDF", "", "application/pdf", "DELTA-2025-118.pdf", true,
         612},
        {"FOTO-1", "Fotografie palet livrat", "", "image/png", "palet.png", true, 79},
        {"FISA-TEHNICA", "Fișa tehnică", "https://delta.example/fise/scaun.html", "", "", false,
         0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Document d = readZipped(c.fixture);
    // Has to be an ASSERT, since the loop below indexes both lists by the same position.
    ASSERT_EQ(d.attachments.size(), c.want.size());
    EXPECT_EQ(d.attachmentCount, c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const Attachment& a = d.attachments[i];
      const Want& w = c.want[i];
      EXPECT_EQ(a.index, i);
      EXPECT_EQ(a.id, w.id);
      EXPECT_EQ(a.description, w.description);
      EXPECT_EQ(a.uri, w.uri);
      EXPECT_EQ(a.mimeCode, w.mime);
      EXPECT_EQ(a.filename, w.filename);
      EXPECT_EQ(a.embedded, w.embedded);
      EXPECT_EQ(a.size, w.size);
    }
  }

  // A document of more attachments than are kept says how many it has.
  std::string many;
  // The ids run from A0 to A249, so the last one kept tells where the list was cut.
  for (int i = 0; i < 250; ++i) {
    many += fmt::format(
        "<cac:AdditionalDocumentReference><cbc:ID>A{}</cbc:ID></cac:AdditionalDocumentReference>",
        i);
  }
  // The new text ends with the very tag it replaces. This works because replaced() goes on
  // searching after the inserted text; otherwise it would find the tag again without end.
  const std::string xml = replaced(std::string(kForeignInvoice), "<cac:AccountingSupplierParty>",
                                   many + "<cac:AccountingSupplierParty>");
  auto d = ParseXml(xml);
  ASSERT_TRUE(d) << d.error().text();
  // The list stops at the limit while the count goes on to 250. A99 in last place shows that the
  // first hundred are kept, in document order.
  EXPECT_EQ(d->attachments.size(), kMaxAttachments);
  EXPECT_EQ(d->attachmentCount, 250u);
  EXPECT_EQ(d->attachments.back().id, "A99");
}

// Here the project comes as an additional document reference with type code 50. It has to land in
// the project field and, as the last check shows, stay out of the attachments.
TEST(InvoiceGroups, ACreditNoteTakesItsProjectFromATypedReference) {
  Ubl u;
  u.creditNote = true;
  const std::string xml = replaced(
      ublXml(u), "<cac:AccountingSupplierParty>",
      "<cac:AdditionalDocumentReference><cbc:ID>PRJ-9</cbc:ID><cbc:DocumentTypeCode>50"
      "</cbc:DocumentTypeCode></cac:AdditionalDocumentReference><cac:AccountingSupplierParty>");
  auto d = ParseXml(xml);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->references.project, "PRJ-9");
  EXPECT_TRUE(d->attachments.empty());
}

// A subject is three capital letters between two # signs at the very start of the note. "#AAI#
// Informații generale" gives AAI and the text without its leading space. Whatever breaks the
// pattern, such as lower case, four letters, no letters, a missing second # or a code further in,
// leaves the subject empty and the note whole.
TEST(InvoiceGroups, ANoteSplitsIntoItsSubjectCodeAndText) {
  struct Case {
    std::string_view note, subject, text;
  };
  const Case cases[] = {
      {"#AAK#Prețurile includ transportul.", "AAK", "Prețurile includ transportul."},
      {"#AAI# Informații generale", "AAI", "Informații generale"},
      {"#AAK#", "AAK", ""},
      {"Fără subiect", "", "Fără subiect"},
      {"#aak#litere mici", "", "#aak#litere mici"},
      {"#ABCD#patru litere", "", "#ABCD#patru litere"},
      {"##gol", "", "##gol"},
      {"#AAK fără al doilea diez", "", "#AAK fără al doilea diez"},
      {"Nr. #12# din comandă", "", "Nr. #12# din comandă"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const NoteParts p = SplitNote(c.note);
    EXPECT_EQ(p.subject, c.subject);
    EXPECT_EQ(p.text, c.text);
  }
}

}  // namespace
}  // namespace kelvarin::invoice::test

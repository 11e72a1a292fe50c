// SPV's own reports in an e-Factura message's ZIP: a rejected upload's
// validation errors and a buyer's message, written in the shapes ANAF
// publishes for them, and files of any other shape refused in one line.
#include "invoice/spv_report.hpp"

#include <gtest/gtest.h>

#include "files.hpp"
#include "samples.hpp"
#include "ubl.hpp"

namespace fs = std::filesystem;

namespace kelvarin::invoice::test {
namespace {

// A rejected upload's report as SPV writes it.
std::string errorReport(const std::vector<std::string>& errors) {
  // Messages are pasted into the attribute as they stand, with no escaping, so a caller must write
  // &amp; and &quot; itself: a bare quote would end errorMessage early and break the XML.
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<header xmlns=\"mfp:anaf:dgti:efactura:mesajEroriFactuta:v1\" Index_incarcare=\"5004312\" "
      "Cif_emitent=\"14399840\">\n";
  for (const std::string& e : errors) x += "  <Error errorMessage=\"" + e + "\"/>\n";
  return x + "</header>\n";
}

// The first report goes through a ZIP with ReadSpvReport; the later ones are handed to
// ParseSpvReport as text, since they differ only in the XML.
TEST(SpvReport, ARejectedUploadsErrorsInTheirOrder) {
  TempDir dir;
  const fs::path zip = dir.path / "mesaj.zip";
  // The last argument names the ZIP's entries, 5004312.xml and semnatura_5004312.xml, so the
  // reader has to find the report beside a signature.
  writeEfactura(zip,
                errorReport({"E: validari globale  eroare: [BR-RO-010]-Numarul de inregistrare in "
                             "Registrul Comertului (BT-30) trebuie sa fie furnizat",
                             "E: schema eroare: cvc-complex-type.2.4.a: Invalid content &amp; "
                             "&quot;cbc:IssueDate&quot;",
                             "[BR-CO-15]-Valoarea totală a facturii cu TVA"}),
                "5004312");
  auto r = ReadSpvReport(zip);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->kind, SpvReport::Kind::Errors);
  EXPECT_EQ(r->uploadId, "5004312");
  EXPECT_EQ(r->sellerCif, "14399840");
  EXPECT_EQ(r->errorCount, 3u);
  ASSERT_EQ(r->errors.size(), 3u);
  // The input has two spaces after "globale" and one is expected here: a run of spaces inside a
  // message is folded into one.
  EXPECT_EQ(r->errors[0],
            "E: validari globale eroare: [BR-RO-010]-Numarul de inregistrare in Registrul "
            "Comertului (BT-30) trebuie sa fie furnizat");
  // Entities come back decoded, &amp; as & and &quot; as a plain quote.
  EXPECT_EQ(r->errors[1],
            "E: schema eroare: cvc-complex-type.2.4.a: Invalid content & \"cbc:IssueDate\"");
  EXPECT_EQ(r->errors[2], "[BR-CO-15]-Valoarea totală a facturii cu TVA");

  // A report of more errors than are kept counts them all.
  std::vector<std::string> many(kMaxReportErrors + 500, "E: x");
  // All the messages are the same "E: x", so this also shows that repeated errors are counted one
  // by one and not merged.
  auto big = ParseSpvReport(errorReport(many));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->errors.size(), kMaxReportErrors);
  EXPECT_EQ(big->errorCount, kMaxReportErrors + 500);

  // "Errors", as ANAF's other answers write them, and no error at all.
  auto other = ParseSpvReport(
      "<header xmlns=\"mfp:anaf:dgti:efactura:mesajEroriFactuta:v1\" index_incarcare=\"7\">"
      "<Errors errorMessage=\"E: unu\"/></header>");
  ASSERT_TRUE(other);
  // The attribute is spelled index_incarcare here and Index_incarcare in the first report; both
  // spellings must give the upload's number.
  EXPECT_EQ(other->uploadId, "7");
  EXPECT_EQ(other->errors, std::vector<std::string>{"E: unu"});
  // A bare header in the right namespace is still a report: parsing succeeds with a count of zero
  // instead of failing.
  auto none = ParseSpvReport("<header xmlns=\"mfp:anaf:dgti:efactura:mesajEroriFactuta:v1\"/>");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->errorCount, 0u);
}

TEST(SpvReport, ABuyersMessageKeepsItsLinesAndTheUploadItIsAbout) {
  TempDir dir;
  const fs::path zip = dir.path / "mesaj.zip";
  writeEfactura(zip,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<header xmlns=\"mfp:anaf:dgti:spv:reqMesaj:v1\" index_incarcare=\"5004301\" "
                "message=\"Factura nu corespunde comenzii.&#10;Cantitatea livrată: 10, facturată: "
                "12.&#10;&#10;&#10;Vă rugăm emiteți o notă de credit &amp; retrimiteți.\"/>\n",
                "5009999");
  auto r = ReadSpvReport(zip);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->kind, SpvReport::Kind::BuyerMessage);
  // The ZIP's entries are named after 5009999 while the header says 5004301, so the number must
  // come from the XML and not from an entry's name.
  EXPECT_EQ(r->uploadId, "5004301");
  // The breaks are written as &#10; because an XML parser turns a literal line feed in an
  // attribute into a space. Three in a row come back as two, which leaves one blank line between
  // the paragraphs.
  EXPECT_EQ(r->message,
            "Factura nu corespunde comenzii.\nCantitatea livrată: 10, facturată: 12.\n\nVă rugăm "
            "emiteți o notă de credit & retrimiteți.");
}

TEST(SpvReport, FilesOfAnotherShapeAreNotReports) {
  TempDir dir;
  struct Case {
    const char* name;
    // Puts the case's file at the given path; the last case writes nothing, so that path stays
    // missing.
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"an invoice", [](const fs::path& p) { writeEfactura(p, std::string(kForeignInvoice)); }},
      {"a header of another namespace",
       [](const fs::path& p) {
         // The Error child has the shape of a real one, so only the namespace can give this file
         // away.
         writeEfactura(p, "<header xmlns=\"urn:example\"><Error errorMessage=\"x\"/></header>");
       }},
      {"the upload's answer, not a report",
       [](const fs::path& p) {
         // The root is also called header and carries index_incarcare, so neither the name nor
         // that attribute is enough to accept a file.
         writeEfactura(p, "<header xmlns=\"mfp:anaf:dgti:spv:respUploadFisier:v1\" "
                          "ExecutionStatus=\"0\" index_incarcare=\"1\"/>");
       }},
      {"a DTD",
       [](const fs::path& p) {
         // Without the DOCTYPE this root would parse as a report with no errors, as in the first
         // test, so the DTD alone must cause the refusal.
         writeEfactura(p, "<!DOCTYPE header [<!ENTITY a \"b\">]><header "
                          "xmlns=\"mfp:anaf:dgti:efactura:mesajEroriFactuta:v1\"/>");
       }},
      {"XML cut short",
       [](const fs::path& p) {
         writeEfactura(p, "<header xmlns=\"mfp:anaf:dgti:efactura:mesajEroriFactuta:v1\"><Err");
       }},
      {"a ZIP of the signature alone",
       [](const fs::path& p) { writeZip(p, {{"semnatura_1.xml", signatureXml()}}); }},
      {"not a ZIP", [](const fs::path& p) { put(p, "PK\x03\x04 rupt"); }},
      {"no file", [](const fs::path&) {}},
  };
  // Each case has a path of its own, c0 to c7, so the case without a file cannot pick up one left
  // by an earlier case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path p = dir.path / ("c" + std::to_string(i));
    cases[i].make(p);
    auto r = ReadSpvReport(p);
    // An accepted file has no error to look at, so the test stops here and the cases after it are
    // not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kErrNotReport);
    // rfind with position 0 matches only at the start, so this is a prefix check; the reason after
    // the prefix is left open.
    EXPECT_EQ(r.error().text().rfind("Raportul SPV nu poate fi afișat: ", 0), 0u)
        << r.error().text();
    EXPECT_EQ(r.error().text().find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvarin::invoice::test

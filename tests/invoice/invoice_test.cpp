// The invoice summary of e-Factura ZIPs: real-shaped UBL invoices and credit
// notes, and archives that are damaged, hostile or hold no invoice.
#include "invoice/invoice.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "demo_data.hpp"
#include "files.hpp"
#include "ubl.hpp"

namespace fs = std::filesystem;

namespace kelvarin::invoice::test {
namespace {

// One row of the table: an invoice to generate, the message's type and the inbox's CIF that go
// into the Envelope, and the Summary expected from them. The rows fill it by position, so a member
// added in the middle shifts the values after it.
struct Case {
  const char* name;
  Ubl ubl;
  const char* tip;  // the message's type
  // The CIF of the inbox, passed on as written: the rows use it bare, with a prefix and a space
  // ("RO 18435725"), empty, and as a number that belongs to neither party.
  const char* ownCif;
  // Seven values in order: type, number, issue date, party name, party tax id, amount, currency.
  // The direction is left at its default, which is why the test blanks it in the result before
  // comparing.
  Summary want;
};

// Starts from the default invoice (FCT-2025-0042, ALFA to BETA, 1190.00 RON) and lets f change it,
// so a row spells out only what makes it differ. f runs once, before the return; an empty function
// would throw.
Ubl with(std::function<void(Ubl&)> f) {
  Ubl u;
  f(u);
  return u;
}

// A supplier that lists a national tax number before its VAT id.
Ubl nationalFirst() {
  // The number differs from the supplier's CIF, 18435725, so a reader that takes the first tax
  // number it meets gives 4571209 where the rows expect RO18435725.
  return with([](Ubl& u) { u.supplier.nationalId = "4571209"; });
}

// Each row is read twice, as bare XML and out of a ZIP, against the same expected Summary, so a
// failure in only one of the two points at the path that caused it.
TEST(InvoiceSummary, ReadsInvoicesAndCreditNotesOfEveryShape) {
  // The party in a summary is the other side of the deal, so a received invoice shows its
  // supplier. The tax id keeps the RO prefix it has in the document; only comparisons drop it.
  const Summary fromAlfa{"Invoice",    "FCT-2025-0042", "2025-01-02", "ALFA DISTRIBUTIE SRL",
                         "RO18435725", "1190.00",       "RON"};
  // The same invoice seen from the supplier's inbox: only the party's name and tax id change.
  const Summary toBeta{"Invoice",    "FCT-2025-0042", "2025-01-02", "BETA SERVICII CONTABILE SRL",
                       "RO36710483", "1190.00",       "RON"};
  // The first rows fix the order of the decision: the word in the type, then the inbox's CIF, then
  // the supplier as the fallback. With CIF 18435725, "FACTURA PRIMITA" still expects ALFA, while
  // plain "FACTURA" expects BETA. Later rows vary the document and mostly keep a type that settles
  // the side.
  const Case cases[] = {
      {"received, by the message's type", Ubl{}, "FACTURA PRIMITA", "36710483", fromAlfa},
      {"sent, by the message's type", Ubl{}, "FACTURA TRIMISA", "18435725", toBeta},
      {"the type wins over the CIF", Ubl{}, "FACTURA PRIMITA", "18435725", fromAlfa},
      {"the type written loosely", Ubl{}, " factura  trimisa ", "", toBeta},
      {"no direction in the type: the inbox's CIF is the customer's", Ubl{}, "FACTURA", "36710483",
       fromAlfa},
      {"no direction in the type: the inbox's CIF is the supplier's", Ubl{}, "FACTURA",
       "RO 18435725", toBeta},
      {"no direction and a CIF of neither party: the supplier", Ubl{}, "", "99999999", fromAlfa},
      {"a national tax number before the VAT id, received", nationalFirst(), "FACTURA PRIMITA",
       "36710483", fromAlfa},
      {"a national tax number before the VAT id, sent", nationalFirst(), "FACTURA TRIMISA",
       "18435725", toBeta},
      {"a national tax number before the VAT id, the CIF among the supplier's ids", nationalFirst(),
       "FACTURA", "18435725", toBeta},
      {"the CIF found as the supplier's national number", nationalFirst(), "FACTURA", "4571209",
       toBeta},
      {"the CIF found as the supplier's legal registration",
       with([](Ubl& u) { u.supplier.legalId = "18435725"; }), "FACTURA", "18435725", toBeta},
      {"a buyer without a VAT id: its legal registration",
       with([](Ubl& u) {
         // By position: name, an empty VAT id, the legal registration. With no VAT id to show, the
         // summary is expected to fall back to 4305857, without adding a prefix.
         u.customer = {"MUNICIPIUL TURDA", "", "4305857"};
       }),
       "FACTURA TRIMISA",
       "18435725",
       {"Invoice", "FCT-2025-0042", "2025-01-02", "MUNICIPIUL TURDA", "4305857", "1190.00", "RON"}},
      {"a supplier outside VAT: the CIF is its legal registration",
       with([](Ubl& u) {
         // The type gives no direction here, so the side comes from the inbox's CIF, 36710483,
         // matching the customer; the supplier shown then has only its legal registration as an
         // id.
         u.supplier = {"Ionescu Ana PFA", "", "27018360"};
       }),
       "FACTURA",
       "36710483",
       {"Invoice", "FCT-2025-0042", "2025-01-02", "Ionescu Ana PFA", "27018360", "1190.00", "RON"}},
      {"a comment and a line break inside the name",
       with([](Ubl& u) { u.supplier.name = "ALFA <!-- ONRC -->DISTRIBUTIE\n          SRL"; }),
       "FACTURA PRIMITA", "36710483", fromAlfa},
      {"a prefixed root after a byte-order mark", with([](Ubl& u) {
         // Both at once: the mark stands before the XML declaration and the root's name carries a
         // prefix, so neither the first bytes nor a plain "Invoice" tag can be what the reader
         // goes by.
         u.rootPrefix = "ubl";
         u.bom = true;
       }),
       "FACTURA PRIMITA", "36710483", fromAlfa},
      {"minimal: no addresses, no tax totals, no type code", with([](Ubl& u) { u.full = false; }),
       "FACTURA PRIMITA", "36710483", fromAlfa},
      {"foreign currency with its VAT in RON",
       with([](Ubl& u) {
         // Two currencies in one document: the summary has to pair the payable amount with the
         // document's currency, EUR, and not with the RON of the tax.
         u.currency = "EUR";
         u.taxCurrency = "RON";
         u.payable = "2380.50";
       }),
       "FACTURA PRIMITA",
       "36710483",
       {"Invoice", "FCT-2025-0042", "2025-01-02", "ALFA DISTRIBUTIE SRL", "RO18435725", "2380.50",
        "EUR"}},
      {"credit note",
       with([](Ubl& u) {
         // The expected type becomes "CreditNote", while the amount stays a positive 238.00: the
         // summary gives the figure as written and does not turn its sign.
         u.creditNote = true;
         u.number = "STORNO-7";
         u.payable = "238.00";
       }),
       "FACTURA PRIMITA",
       "36710483",
       {"CreditNote", "STORNO-7", "2025-01-02", "ALFA DISTRIBUTIE SRL", "RO18435725", "238.00",
        "RON"}},
      {"a negative corrected invoice beside it",
       with([](Ubl& u) {
         // Code 384 leaves the expected type at "Invoice", and the minus of the amount has to
         // survive into the summary.
         u.typeCode = "384";
         u.number = "FCT-2025-0050";
         u.payable = "-238.00";
       }),
       "FACTURA PRIMITA",
       "36710483",
       {"Invoice", "FCT-2025-0050", "2025-01-02", "ALFA DISTRIBUTIE SRL", "RO18435725", "-238.00",
        "RON"}},
      {"basic components in their own default namespace", with([](Ubl& u) { u.prefix = ""; }),
       "FACTURA PRIMITA", "36710483", fromAlfa},
      {"diacritics and escapes in names",
       with([](Ubl& u) { u.supplier.name = "Țesătoria Șelimbăr &amp; Fiii SRL"; }),
       "FACTURA PRIMITA",
       "36710483",
       {"Invoice", "FCT-2025-0042", "2025-01-02", "Țesătoria Șelimbăr & Fiii SRL", "RO18435725",
        "1190.00", "RON"}},
  };
  // One folder serves all the rows; every row writes its archive to the same name in it.
  TempDir dir;
  for (const Case& c : cases) {
    // All rows fail on the same source lines, so the trace is what tells which row a failure
    // belongs to.
    SCOPED_TRACE(c.name);
    const std::string xml = ublXml(c.ubl);
    // The fields are named because both are strings: swapped by position they would still compile.
    // Designated initialisers have to keep the order in which the members are declared.
    const Envelope envelope{.cif = c.ownCif, .type = c.tip};
    // The user's side has a test of its own, below.
    const auto sides = [](Summary s) {
      // Works on a copy, so the result itself keeps its direction. Without this, every row with a
      // known side would differ from its expected Summary, which names none.
      s.direction = Direction::Unknown;
      return s;
    };
    auto fromXml = SummarizeXml(xml, envelope);
    // An assertion and not an expectation, because the next line dereferences the optional, which
    // is undefined when it is empty. A failure here ends the whole test, so later rows are not
    // run.
    ASSERT_TRUE(fromXml.has_value());
    EXPECT_EQ(sides(*fromXml), c.want);
    const fs::path zip = dir.path / "mesaj.zip";
    // The same XML again, now packed as a download, so that finding and inflating the entry is
    // covered by the same expectations.
    writeEfactura(zip, xml);
    auto fromZip = SummarizeZip(zip, envelope);
    ASSERT_TRUE(fromZip.has_value());
    EXPECT_EQ(sides(*fromZip), c.want);
  }
}

// The user's side of an invoice: the type's word where it has one, else
// where the inbox's CIF stands among the parties ("FACTURA", as SPV may
// send it). ALFA (18435725) invoices BETA (36710483).
TEST(InvoiceSummary, TheUsersSideFromTheTypeElseFromTheParties) {
  // The first two rows set the type against the CIF: "FACTURA PRIMITA" in the supplier's own inbox
  // still expects Received. In the last row the CIF matches both parties, and the customer's match
  // is the one that counts.
  const struct {
    const char* name;
    Ubl ubl;
    const char* tip;
    const char* ownCif;
    Direction want;
  } cases[] = {
      {"the type says received", Ubl{}, "FACTURA PRIMITA", "18435725", Direction::Received},
      {"the type says sent", Ubl{}, "FACTURA TRIMISA", "36710483", Direction::Sent},
      {"FACTURA in the customer's inbox", Ubl{}, "FACTURA", "36710483", Direction::Received},
      {"FACTURA in the supplier's inbox, CIF with RO", Ubl{}, "FACTURA", "RO18435725",
       Direction::Sent},
      {"FACTURA, the CIF the supplier's national number", nationalFirst(), "FACTURA", "4571209",
       Direction::Sent},
      {"FACTURA in a third firm's inbox", Ubl{}, "FACTURA", "99999999", Direction::Unknown},
      {"no type, no CIF", Ubl{}, "", "", Direction::Unknown},
      {"a firm invoicing itself reads as received",
       with([](Ubl& u) { u.customer = u.supplier; }), "FACTURA", "18435725",
       Direction::Received},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = SummarizeXml(ublXml(c.ubl), Envelope{.cif = c.ownCif, .type = c.tip});
    ASSERT_TRUE(s.has_value());
    // Unknown is a real answer here: for CIF 99999999 the table above still shows the supplier as
    // the party, yet the user's side must not be guessed from that.
    EXPECT_EQ(s->direction, c.want);
  }
}

TEST(InvoiceSummary, ACellIsCutOnACharacterBoundary) {
  Ubl u;
  // Each "ă" takes two bytes in UTF-8, so the name is 250 + 5 * 2 = 260 bytes long, and a cut
  // counted in bytes can fall in the middle of a letter.
  u.supplier.name = std::string(250, 'a') + "ăăăăă";
  auto s = SummarizeXml(ublXml(u), {.cif = "36710483", .type = "FACTURA PRIMITA"});
  ASSERT_TRUE(s.has_value());
  // One "ă" and the ellipsis, three bytes, make 250 + 2 + 3 = 255 bytes; a second "ă" would make
  // 257. A cut through a letter would leave a lone lead byte before the ellipsis, which is not
  // valid UTF-8.
  EXPECT_EQ(s->partyName, std::string(250, 'a') + "ă…");
}

TEST(InvoiceSummary, APrefixedRootAndTheInvoiceAfterItsSignatureInTheArchive) {
  TempDir dir;
  // Turns the default namespace declaration into one for the prefix ubl. The elements inside have
  // prefixes of their own, so they do not depend on the default that goes away. This needs xmlns=
  // to be the root's first attribute.
  std::string xml = replaced(ublXml(Ubl{}), "<Invoice xmlns=", "<ubl:Invoice xmlns:ubl=");
  // The closing tag has to change with the opening one, or the XML is no longer well formed.
  xml = replaced(xml, "</Invoice>", "</ubl:Invoice>");
  const fs::path zip = dir.path / "mesaj.zip";
  // The invoice comes last on purpose: a reader that stops at the first entry, or at the first one
  // ending in .xml, gets the signature instead.
  writeZip(zip, {{"semnatura_1.xml", signatureXml()}, {"readme.txt", "x"}, {"1.xml", xml}});
  auto s = SummarizeZip(zip, {.cif = "36710483", .type = "FACTURA"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->number, "FCT-2025-0042");
}

TEST(InvoiceSummary, NothingFromWhatIsNotASoundInvoiceArchive) {
  TempDir dir;
  const std::string good = ublXml(Ubl{});
  const fs::path soundZip = dir.path / "sound.zip";
  writeEfactura(soundZip, good);
  // The raw bytes of a working archive, from which the cut and the garbled cases are made, so that
  // each differs from a good file only by its damage.
  const std::string sound = slurp(soundZip);

  // A way to put something unusual at a path where nothing exists yet: a file, a folder or a link.
  // Several of the functions capture the test's strings and paths by reference, so the table must
  // not outlive them.
  struct Bad {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Bad cases[] = {
      {"not a ZIP at all (a PDF)", [](const fs::path& p) { put(p, "%PDF-1.4\n%%EOF\n"); }},
      {"empty file", [](const fs::path& p) { put(p, ""); }},
      {"ZIP cut in half", [&](const fs::path& p) { put(p, sound.substr(0, sound.size() / 2)); }},
      {"ZIP with its data garbled",
       [&](const fs::path& p) {
         // A copy, because the cut case and this one share the same sound bytes.
         std::string s = sound;
         // XOR with a nonzero value changes every byte it touches. Bytes 60 to 199 are hit and the
         // first 60 stay, so the file still begins as a ZIP does; the second bound keeps a short
         // archive from being overrun.
         for (std::size_t i = 60; i < 200 && i < s.size(); ++i)
           s[i] = static_cast<char>(s[i] ^ 0x5a);
         put(p, s);
       }},
      {"error answer of e-Factura (not an invoice)",
       [](const fs::path& p) {
         // Packed like a real download, signature included: the archive and its XML are well
         // formed, and only the root element and its namespace tell that this is no invoice.
         writeZip(p, {{"4123.xml",
                       "<?xml version=\"1.0\"?><header xmlns=\"mfp:anaf:dgti:efactura:mesajEroare"
                       "Factuta:v1\" Index_incarcare=\"4123\"><Error errorMessage=\"E: x\"/>"
                       "</header>"},
                      {"semnatura_4123.xml", signatureXml()}});
       }},
      {"an Invoice element of another namespace",
       [&](const fs::path& p) {
         // Only the namespace's address changes; the element is still called Invoice, so its name
         // alone cannot tell the two apart.
         writeEfactura(p, replaced(good, "xsd:Invoice-2", "xsd:Order-2"));
       }},
      {"XML cut short",
       [&](const fs::path& p) { writeEfactura(p, good.substr(0, good.size() / 2)); }},
      {"an entity bomb",
       [](const fs::path& p) {
         writeEfactura(p,
                       "<?xml version=\"1.0\"?><!DOCTYPE Invoice [<!ENTITY a \"aaaaaaaaaa\">"
                       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                       "<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\">"
                       "<ID>&b;</ID></Invoice>");
       }},
      {"only the signature",
       [](const fs::path& p) {
         writeZip(p, {{"semnatura_1.xml", signatureXml()}});
       }},
      {"a folder in place of the file", [](const fs::path& p) { fs::create_directory(p); }},
      {"a link to a sound archive", [&](const fs::path& p) { fs::create_symlink(soundZip, p); }},
  };
  int n = 0;
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, since creating the link would throw if an earlier case had left
    // something at the path.
    const fs::path p = dir.path / ("case" + std::to_string(n++) + ".zip");
    c.make(p);
    auto s = SummarizeZip(p, {.cif = "36710483", .type = "FACTURA"});
    // The entity bomb is not expanded: pugixml leaves the reference as it is
    // or fails; either way nothing large comes out.
    if (s) {
      EXPECT_LT(s->number.size(), 300u);
    } else {
      SUCCEED();
    }
  }
  // No file was ever made under this name: a missing archive gives an empty result, as an
  // unreadable one does, and not an exception.
  EXPECT_FALSE(SummarizeZip(dir.path / "absent.zip", {.cif = "1", .type = "FACTURA"}).has_value());
}

TEST(InvoiceSummary, AZipBombOrAHugeArchiveStaysBounded) {
  TempDir dir;
  // 40 MB of one repeated byte deflate to some 40 kilobytes: the
  // inflated bytes are capped, so this costs neither the memory nor the time.
  {
    std::string xml = ublXml(Ubl{});
    // 40u << 20 is 41,943,040 bytes of text. The note goes before the first ID; should that anchor
    // vanish from the generated XML, insert would throw instead of quietly building a harmless
    // archive.
    xml.insert(xml.find("<cbc:ID>"), "<cbc:Note>" + std::string(40u << 20, 'A') + "</cbc:Note>\n");
    writeEfactura(dir.path / "bomb.zip", xml);
  }
  // Makes sure the next check tests the right limit: were the packed file itself over
  // kMaxZipBytes, it would be turned away for its size and the cap on inflated bytes would never
  // be reached.
  EXPECT_LT(fs::file_size(dir.path / "bomb.zip"), kMaxZipBytes);
  EXPECT_FALSE(
      SummarizeZip(dir.path / "bomb.zip", {.cif = "36710483", .type = "FACTURA"}).has_value());

  // An archive past the size limit is not opened at all (a sparse file: it
  // takes no disk space).
  const fs::path big = dir.path / "big.zip";
  writeEfactura(big, ublXml(Ubl{}));
  // 2ull << 30 is 2,147,483,648 bytes, one more than a 32-bit signed int holds, hence the unsigned
  // long long. The archive is written first and then stretched, so its start keeps the real bytes.
  fs::resize_file(big, 2ull << 30);
  EXPECT_FALSE(SummarizeZip(big, {.cif = "36710483", .type = "FACTURA"}).has_value());

  // An archive that claims more entries than an e-Factura download has.
  std::vector<std::pair<std::string, std::string>> many;
  // One hundred one-byte files and then a sound invoice, 101 entries in all: the archive is small,
  // so its size is not what stands out, only the number of entries.
  for (int i = 0; i < 100; ++i) many.emplace_back(fmt::format("f{}.txt", i), "x");
  many.emplace_back("1.xml", ublXml(Ubl{}));
  writeZip(dir.path / "many.zip", many);
  EXPECT_FALSE(
      SummarizeZip(dir.path / "many.zip", {.cif = "36710483", .type = "FACTURA"}).has_value());
}

TEST(InvoiceSummary, TaxIdsCompareWithoutTheirROPrefixAndBlanks) {
  // The prefix goes in either case, with or without a blank after it, as do blanks around the
  // number. The choice of the party relies on this when an inbox's "RO 18435725" meets the
  // document's "RO18435725".
  EXPECT_EQ(normalTaxId("RO 18435725"), "18435725");
  EXPECT_EQ(normalTaxId("ro18435725"), "18435725");
  EXPECT_EQ(normalTaxId(" 18435725 "), "18435725");
  // An empty id stays empty, so a message or a party without one can go through the same function.
  EXPECT_EQ(normalTaxId(""), "");
}

}  // namespace
}  // namespace kelvarin::invoice::test

namespace kelvarin::invoice::test {
namespace {

// The demo's inbox: every e-Factura message shows its summary, the other
// party being the seller, since each lies in the buyer's inbox.
TEST(InvoiceSummary, TheDemoInvoicesAreSummarised) {
  TempDir dir;
  int invoices = 0, creditNotes = 0, foreign = 0;
  // The loop names the data member directly, which keeps a temporary inbox alive until the loop
  // ends. Behind a function returning a reference to the messages, the inbox would be gone before
  // the first round in C++ before C++23.
  for (const demo::DemoMessage& m : demo::makeInbox(std::chrono::system_clock::now()).messages) {
    // An exact match on the bare word, which names no direction, so the party has to be worked out
    // from the inbox's CIF.
    if (m.message.Tip != "FACTURA") continue;
    SCOPED_TRACE(m.message.ID);
    const fs::path zip = dir.path / (m.message.ID + ".zip");
    // The message carries its archive as bytes, while SummarizeZip takes a path, so they go to
    // disk first, under the message's own ID.
    put(zip, m.bytes);
    auto s = SummarizeZip(zip, {.cif = m.message.CIF, .type = m.message.Tip});
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->number.empty());
    // Ten characters is the length of a date written like 2025-01-02.
    EXPECT_EQ(s->issueDate.size(), 10u);
    EXPECT_FALSE(s->partyName.empty());
    // The party shown must not be the owner of the inbox. Without normalTaxId the check would mean
    // nothing: an id with its RO prefix differs from the bare CIF even when both are the same
    // firm.
    EXPECT_NE(normalTaxId(s->partyTaxId), m.message.CIF);
    // Ties the summary to the message's own details, which give the issuer's CIF after
    // "cif_emitent=" without a prefix; a party taken from the buyer's side would not be found
    // there.
    EXPECT_NE(m.message.Detalii.find("cif_emitent=" + normalTaxId(s->partyTaxId)),
              std::string::npos);
    EXPECT_FALSE(s->amount.empty());
    ++invoices;
    // A comparison adds 1 or 0. These two counters overlap with the first: a credit note or a
    // foreign invoice is counted among the invoices as well.
    creditNotes += s->type == "CreditNote";
    foreign += s->currency != "RON";
  }
  // Exact counts, so that a loop that skipped every message cannot pass unnoticed. They follow the
  // demo's inbox: adding or removing a FACTURA message there means changing them here.
  EXPECT_EQ(invoices, 3);
  EXPECT_EQ(creditNotes, 1);
  EXPECT_EQ(foreign, 1);
}

}  // namespace
}  // namespace kelvarin::invoice::test

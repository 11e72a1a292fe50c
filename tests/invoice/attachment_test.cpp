// Attachments taken out of a stored invoice: the real PDF and PNG of a
// Romanian-shaped invoice as SPV serves it, hostile names made safe, and
// hostile, damaged or empty contents refused in one line.
#include "invoice/attachment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files.hpp"
#include "samples.hpp"
#include "ubl.hpp"

namespace fs = std::filesystem;

namespace kelvarin::invoice::test {
namespace {

// The path starts from a compile-time macro, so the tests find the fixture whatever folder they
// are run from.
const fs::path kRoInvoice =
    fs::path(KELVARIN_SOURCE_DIR) / "tests/invoice/fixtures/ro/factura-atasamente.xml";

// kForeignInvoice with one attachment of this base64 text and type.
std::string withAttachment(std::string_view base64, std::string_view mime = "application/pdf",
                           std::string_view filename = "f.pdf") {
  // The new reference goes in front of the supplier, whose opening tag is written again after it
  // because the replacement consumed it. Nothing is escaped on the way in: that lets a case pass
  // CDATA or a child element as its "base64", but a file name or type holding a quote or an
  // ampersand would break the XML.
  return replaced(std::string(kForeignInvoice), "<cac:AccountingSupplierParty>",
                  fmt::format("<cac:AdditionalDocumentReference><cbc:ID>X</cbc:ID><cac:Attachment>"
                              "<cbc:EmbeddedDocumentBinaryObject mimeCode=\"{}\" filename=\"{}\">{}"
                              "</cbc:EmbeddedDocumentBinaryObject></cac:Attachment>"
                              "</cac:AdditionalDocumentReference><cac:AccountingSupplierParty>",
                              mime, filename, base64));
}

// ReadFile only lists the attachments; ReadAttachment takes an index into that list and gives the
// decoded bytes, from the ZIP or from the bare XML. The fixture holds three entries, the PDF at 0,
// the PNG at 1 and a link at 2, and the indexes below depend on that order.
TEST(InvoiceAttachment, ThePdfAndThePngComeOutWholeUnderTheirOwnNames) {
  TempDir dir;
  const fs::path zip = dir.path / "mesaj.zip";
  writeEfactura(zip, slurp(kRoInvoice));
  auto doc = ReadFile(zip);
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_EQ(doc->attachments.size(), 3u);

  auto pdf = ReadAttachment(zip, 0);
  ASSERT_TRUE(pdf) << pdf.error().text();
  EXPECT_EQ(pdf->name, "DELTA-2025-118.pdf");
  EXPECT_EQ(pdf->mimeCode, "application/pdf");
  // With a start position of 0, rfind can match only at the beginning, so 0 means "starts with";
  // otherwise it returns npos.
  EXPECT_EQ(pdf->bytes.rfind("%PDF-1.4\n", 0), 0u);
  EXPECT_NE(pdf->bytes.find("(Factura DELTA-2025/118 - exemplar PDF)"), std::string::npos);
  EXPECT_EQ(pdf->bytes.substr(pdf->bytes.size() - 6), "%%EOF\n");
  EXPECT_EQ(pdf->bytes.size(), doc->attachments[0].size);  // the listed size is the real one

  auto png = ReadAttachment(zip, 1);
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->name, "palet.png");
  EXPECT_EQ(png->bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // A PNG ends with its IEND chunk, whose last eight bytes are the four of the type and the four
  // of the checksum. Finding the type there shows that the tail was not cut.
  EXPECT_EQ(png->bytes.substr(png->bytes.size() - 8, 4), "IEND");
  EXPECT_EQ(png->bytes.size(), doc->attachments[1].size);

  // The link is only a link; past the last there is nothing.
  for (std::size_t index : {std::size_t{2}, std::size_t{3}}) {
    // Index 2 is in the list but carries no bytes, index 3 is past its end; a caller gets the same
    // error kind for both.
    auto none = ReadAttachment(zip, index);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), kErrNoAttachment);
    EXPECT_EQ(none.error().text().rfind("Atașamentul nu poate fi citit: ", 0), 0u);
  }

  // Written whole, for the user alone, nothing left beside it.
  const fs::path out = dir.path / "salvate" / png->name;
  // The folder is made here because WriteAttachment does not create one, as the "absent" case
  // further down shows.
  fs::create_directories(out.parent_path());
  ASSERT_TRUE(WriteAttachment(out, png->bytes));
  EXPECT_EQ(slurp(out), png->bytes);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The count of entries in the folder is 1 only if the file stands alone; a temporary file left
  // behind would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
  // A folder that is not there is an error, and leaves nothing.
  auto missing = WriteAttachment(dir.path / "absent" / "x.png", png->bytes);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("absent"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path / "absent"));

  // The bare XML reads the same.
  auto fromXml = ReadAttachment(kRoInvoice, 0);
  ASSERT_TRUE(fromXml);
  EXPECT_EQ(fromXml->bytes, pdf->bytes);
}

TEST(InvoiceAttachment, HostileContentsAndSizesAreRefusedInOneLine) {
  struct Case {
    const char* name;
    std::string base64;
    // The cap counts decoded bytes, not base64 digits: "QUJD" is four digits but three bytes, so
    // it passes a cap of 3, while "QUJDRA==" gives four bytes and fails it.
    std::uint64_t cap;
    std::string_view kind;  // empty: read
    std::string bytes;      // what is read
  };
  // Each digit carries six bits. "-_-_" is 62, 63, 62, 63, which makes the bytes FB FF BF. In
  // "QUJDR" the fifth digit has only six bits, too few for a byte, so the text is refused. "QU"
  // alone gives "A", and its four spare bits are ignored although they are not zero.
  const Case cases[] = {
      {"plain", "QUJD", 16, "", "ABC"},
      {"wrapped over lines, with CDATA", "QU\n  JD<![CDATA[RA==]]>", 16, "", "ABCD"},
      {"no padding", "QUJDRA", 16, "", "ABCD"},
      {"the URL-safe alphabet", "-_-_", 16, "", "\xfb\xff\xbf"},
      {"exactly at the cap", "QUJD", 3, "", "ABC"},
      {"one byte past the cap", "QUJDRA==", 3, kErrAttachmentLarge, ""},
      {"far past the cap", std::string(4000, 'A'), 1024, kErrAttachmentLarge, ""},
      {"empty", "", 16, kErrAttachmentEmpty, ""},
      {"white space only", " \n\t ", 16, kErrAttachmentEmpty, ""},
      {"not base64", "!!!!", 16, kErrAttachmentBad, ""},
      {"digits after the padding", "QQ==QUJD", 16, kErrAttachmentBad, ""},
      {"three padding signs", "Q===", 16, kErrAttachmentBad, ""},
      {"a digit left over", "QUJDR", 16, kErrAttachmentBad, ""},
      {"markup inside", "QU<b>JD</b>", 16, "", "A"},  // a child element's text is not the file's
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path / "f.xml";
    put(file, withAttachment(c.base64));
    auto got = ReadAttachment(file, 0, c.cap);
    if (c.kind.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->bytes, c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), c.kind);
      EXPECT_EQ(got.error().text().find('\n'), std::string::npos);
    }
  }
  // The default cap is more than the largest invoice can carry.
  EXPECT_GE(kMaxAttachmentBytes, kMaxXmlBytes / 4 * 3);
}

// The name is taken from the filename, then from the id if the filename is empty, and is
// "atasament" when nothing usable is left. Only the part after the last slash or backslash counts.
// Control and format characters are dropped, while characters such as a colon or an asterisk
// become underscores.
TEST(InvoiceAttachment, NamesCannotReachAnotherFolderHideCharactersOrDisguiseTheirType) {
  struct Case {
    std::string filename, id, mime, want;
  };
  const std::string longName = std::string(300, 'a') + ".pdf";
  std::string longRo;
  for (int i = 0; i < 100; ++i) longRo += "ț";  // two bytes each
  // Some literals are split in two because a hex escape takes every hex digit that follows: "\xAE"
  // joined to "fdp" would swallow the f and the d. The extension must fit the declared type, so
  // "evil.exe" sent as a PDF gains ".pdf", while "poza.JPEG" already fits and stays. For the long
  // names kMaxFileName counts bytes without the extension; the "ț" case needs it to be even, or
  // the expected name itself would end in half a character.
  const Case cases[] = {
      {"factura.pdf", "", "application/pdf", "factura.pdf"},
      {"../../etc/passwd", "", "application/pdf", "passwd.pdf"},
      {"/home/u/.ssh/authorized_keys", "", "text/csv", "authorized_keys.csv"},
      {"C:\\Windows\\System32\\evil.exe", "", "application/pdf", "evil.exe.pdf"},
      {"factura\xE2\x80\xAE" "fdp.exe", "", "application/pdf", "facturafdp.exe.pdf"},  // U+202E
      {"a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c\xE2\x81\xA6" ".png", "", "image/png", "abc.png"},
      {"raport\x01\x1f\x7f.pdf", "", "application/pdf", "raport.pdf"},
      {"raport\xC2\x85.pdf", "", "application/pdf", "raport.pdf"},  // U+0085, a C1 control
      {"nume\xFFrau.pdf", "", "application/pdf", "numerau.pdf"},    // not UTF-8
      {".bashrc", "", "text/csv", "bashrc.csv"},
      {"..", "", "image/png", "atasament.png"},
      {" . ", "", "image/png", "atasament.png"},
      {"", "FOTO-1", "image/png", "FOTO-1.png"},
      {"", "", "", "atasament.bin"},
      {"CON", "", "application/pdf", "_CON.pdf"},
      {"lpt1.csv", "", "text/csv", "_lpt1.csv"},
      {"COMANDA.pdf", "", "application/pdf", "COMANDA.pdf"},
      {"poza.JPEG", "", "image/jpeg", "poza.JPEG"},
      {"poza.jpg", "", "image/jpeg", "poza.jpg"},
      {"a:b*c?\"<>|.png", "", "image/png", "a_b_c_____.png"},
      {"date.xlsx", "", "application/x-msdownload", "date.xlsx.bin"},
      {"script.sh", "", "text/x-shellscript", "script.sh.bin"},
      {"tabel", "", "application/vnd.oasis.opendocument.spreadsheet", "tabel.ods"},
      {"factura.pdf", "", "Application/PDF; charset=binary", "factura.pdf"},
      {"factura.pdf.", "", "application/pdf", "factura.pdf"},
      {"tab\there.pdf", "", "application/pdf", "tabhere.pdf"},
      {longName, "", "application/pdf", std::string(kMaxFileName, 'a') + ".pdf"},
      {longRo, "", "application/pdf", longRo.substr(0, kMaxFileName) + ".pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    Attachment a;
    a.filename = c.filename;
    a.id = c.id;
    a.mimeCode = c.mime;
    EXPECT_EQ(SafeAttachmentName(a), c.want);
  }
}

// The comparison ignores case but takes the whole type: "IMAGE/PNG" passes and "application/pdfx"
// does not. The refused types here also get ".bin" as their extension, which is how "script.sh"
// becomes "script.sh.bin" in the names above.
TEST(InvoiceAttachment, OnlyTheTypesAnInvoiceMayAttachGoToTheViewer) {
  for (std::string_view mime :
       {"application/pdf", "image/png", "image/jpeg", "text/csv",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
        "application/vnd.oasis.opendocument.spreadsheet", "IMAGE/PNG"}) {
    EXPECT_TRUE(ViewerMayOpen(mime)) << mime;
  }
  for (std::string_view mime :
       {"", "application/x-sh", "application/x-msdownload", "text/html", "application/x-desktop",
        "application/octet-stream", "application/pdfx", "image/svg+xml"}) {
    EXPECT_FALSE(ViewerMayOpen(mime)) << mime;
    EXPECT_EQ(ExtensionFor(mime), ".bin") << mime;
  }
}

}  // namespace
}  // namespace kelvarin::invoice::test

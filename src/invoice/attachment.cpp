/*
 * Extracts one attachment embedded in a stored invoice and saves attachment bytes to disk.
 * ReadAttachment picks the archive or bare XML path and gives each XML text to fromXml, which
 * finds the reference by index, decodes its base64 and builds a file name from what the invoice
 * declares. The table of known types drives both the extension put on that name and the answer of
 * ViewerMayOpen. WriteAttachment is a separate step that takes a path and the bytes.
 */
#include "invoice/attachment.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <array>
#include <cctype>
#include <optional>

#include "invoice/archive.hpp"
#include "invoice/ubl_nodes.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace kelvarin::invoice {

namespace {

using ubl::cac;
using ubl::cbc;

util::Error attachmentError(std::string_view kind, std::string_view reason) {
  return util::Error(fmt::format("Atașamentul nu poate fi citit: {}", reason), std::string(kind));
}

// The element's whole text, unchanged: base64 may be wrapped over lines
// and split into text and CDATA pieces.
std::string rawText(pugi::xml_node n) {
  // With parse_embed_pcdata the leading text is stored as the element's own value, not as a child,
  // so it is taken first and later pieces follow in document order.
  std::string out = n.value();
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// What the invoice in one XML text gives for the attachment; nothing when
// the text is not an invoice (another XML entry of the archive may be).
std::optional<util::Result<AttachmentFile>> fromXml(std::string& xml, std::size_t index,
                                                    std::uint64_t maxBytes) {
  // There are three outcomes: nullopt means no invoice here, try the next entry; an error means
  // this is the invoice but the attachment cannot be given; otherwise the file. Parsing in place
  // overwrites xml and leaves doc pointing into it, so xml must outlive doc and cannot be parsed
  // again.
  pugi::xml_document doc;
  const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_embed_pcdata;
  if (!doc.load_buffer_inplace(xml.data(), xml.size(), options, pugi::encoding_auto)) {
    return std::nullopt;
  }
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    // parse_doctype keeps the declaration as a node so that it can be seen here; a text with one
    // is treated as no invoice.
    if (c.type() == pugi::node_doctype) return std::nullopt;
  }
  const pugi::xml_node root = doc.document_element();
  const bool invoice = ubl::is(root, ubl::kInvoiceNs, "Invoice");
  const bool creditNote = ubl::is(root, ubl::kCreditNoteNs, "CreditNote");
  if (!invoice && !creditNote) return std::nullopt;
  std::size_t at = 0;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || !ubl::is(c, ubl::kCac, "AdditionalDocumentReference") ||
        !ubl::isAttachment(c, creditNote)) {
      continue;
    }
    // The index counts, from 0, only the references that pass the tests above. For index 1 the
    // first match is skipped with at going from 0 to 1, and the second is used.
    if (at++ != index) continue;
    Attachment a;
    a.id = ubl::code(cbc(c, "ID"), kMaxText);
    const pugi::xml_node bin = cbc(cac(c, "Attachment"), "EmbeddedDocumentBinaryObject");
    if (!bin) {
      return util::Result<AttachmentFile>(
          attachmentError(kErrNoAttachment, "documentul nu este în factură, ci doar o trimitere."));
    }
    a.mimeCode = ubl::attribute(bin, "mimeCode", 128);
    a.filename = ubl::attribute(bin, "filename", 512);
    auto bytes = DecodeBase64(rawText(bin), maxBytes);
    if (!bytes) {
      // Told apart: a text too long to be within the cap, or not base64.
      const std::string text = rawText(bin);
      // DecodeBase64 gives nullopt for both causes, so the size is estimated from the non-space
      // characters: with a cap of 3 bytes, 8 characters give 8 / 4 * 3 = 6, too large. A text both
      // too long and invalid is reported as too large.
      std::uint64_t digits = 0;
      for (char ch : text) digits += util::isSpace(static_cast<unsigned char>(ch)) ? 0 : 1;
      if (digits / 4 * 3 > maxBytes) {
        // The cap is shown in whole MiB, rounded down but at least 1.
        return util::Result<AttachmentFile>(attachmentError(
            kErrAttachmentLarge,
            fmt::format("are peste {} MB.", maxBytes >> 20 == 0 ? 1 : maxBytes >> 20)));
      }
      return util::Result<AttachmentFile>(
          attachmentError(kErrAttachmentBad, "conținutul lui nu este base64 valid."));
    }
    // An element with no text, or only white space, decodes without failure to zero bytes, so it
    // needs its own error.
    if (bytes->empty()) {
      return util::Result<AttachmentFile>(attachmentError(kErrAttachmentEmpty, "este gol."));
    }
    return util::Result<AttachmentFile>(AttachmentFile{SafeAttachmentName(a), a.mimeCode,
                                                       std::move(*bytes)});
  }
  return util::Result<AttachmentFile>(
      attachmentError(kErrNoAttachment, "factura nu mai conține acest atașament."));
}

// Accepts both the standard alphabet and the URL-safe one, where - and _ replace + and /. White
// space and = also give -1, so the caller must handle them first.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// The invisible characters that can reorder or hide what a name shows.
bool isFormatChar(char32_t c) {
  // U+202E, for one, reverses the text after it, so a name ending in "fdp.exe" would be shown as
  // ending in "exe.pdf".
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF || c == 0x061C || c == 0x00AD ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

// mime and both extensions must be written in lower case, because the comparisons lower only the
// input. An empty other means there is none.
struct MimeExtension {
  std::string_view mime;
  std::string_view extension;
  std::string_view other;  // another extension of the type, kept as written
};

// The types an e-Factura invoice may attach.
constexpr std::array<MimeExtension, 6> kTypes{{
    {"application/pdf", ".pdf", ""},
    {"image/png", ".png", ""},
    {"image/jpeg", ".jpg", ".jpeg"},
    {"text/csv", ".csv", ""},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx", ""},
    {"application/vnd.oasis.opendocument.spreadsheet", ".ods", ""},
}};

// Returns a row of the static table, valid for the whole run, or null for an unknown type.
const MimeExtension* typeOf(std::string_view mime) {
  // "application/PDF; charset=..." is the same type.
  mime = mime.substr(0, mime.find(';'));
  while (!mime.empty() && mime.back() == ' ') mime.remove_suffix(1);
  for (const MimeExtension& t : kTypes) {
    if (t.mime.size() != mime.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < mime.size() && same; ++i) {
      same = t.mime[i] == static_cast<char>(std::tolower(static_cast<unsigned char>(mime[i])));
    }
    if (same) return &t;
  }
  return nullptr;
}

// The name must be longer than the ending, so ".pdf" alone does not count as having an extension.
// An empty ending never matches, which keeps an empty other from matching every name.
bool endsWithNoCase(std::string_view s, std::string_view end) {
  if (end.empty() || s.size() <= end.size()) return false;
  for (std::size_t i = 0; i < end.size(); ++i) {
    const char c = s[s.size() - end.size() + i];
    if (std::tolower(static_cast<unsigned char>(c)) != end[i]) return false;
  }
  return true;
}

}  // namespace

// Collects 6 bits per digit and emits a byte once 8 are there. "TWE=" gives 19, 22 and 4: 12 bits
// yield 'M' and leave 4, then 10 bits yield 'a' and leave 2. Padding may be missing, so "TWE"
// decodes alike.
std::optional<std::string> DecodeBase64(std::string_view text, std::uint64_t maxBytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      if (++padding > 2) return std::nullopt;
      continue;
    }
    if (padding > 0) return std::nullopt;  // digits after the padding
    const int v = base64Value(c);
    if (v < 0) return std::nullopt;
    // Old bits are never cleared: they shift out at the top, and the mask below takes only the
    // current byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Tested before the byte is added, so exactly maxBytes passes and a longer text stops early.
      if (out.size() >= maxBytes) return std::nullopt;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A single digit left over cannot be a byte.
  if (bits >= 6) return std::nullopt;
  return out;
}

std::string_view ExtensionFor(std::string_view mimeCode) {
  const MimeExtension* t = typeOf(mimeCode);
  return t ? t->extension : std::string_view(".bin");
}

// Only types in the table pass: "application/pdf" gives true, "text/html" false.
bool ViewerMayOpen(std::string_view mimeCode) { return typeOf(mimeCode) != nullptr; }

// The order of steps matters: characters are dropped before the ends are trimmed, since dropping
// one may expose a dot, and the device test sees the trimmed name. With type application/pdf,
// "C:\docs\factura:1.PDF" becomes "factura_1.PDF".
std::string SafeAttachmentName(const Attachment& a) {
  std::string_view given = !a.filename.empty() ? std::string_view(a.filename)
                                                : std::string_view(a.id);
  // Only the last part of a path, whichever separator it uses.
  if (const std::size_t slash = given.find_last_of("/\\"); slash != std::string_view::npos) {
    given.remove_prefix(slash + 1);
  }
  std::string name;
  for (std::size_t i = 0; i < given.size();) {
    const util::Rune r = util::decodeRune(given, i);
    i += r.width;
    const char32_t c = r.value;
    if (!r.valid || c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || isFormatChar(c)) {
      continue;
    }
    if (c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') {
      name.push_back('_');
      continue;
    }
    util::appendRune(name, util::isSpace(c) ? U' ' : c);
  }
  // No hidden file, no "." or "..", nothing Windows would trim away.
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // Reached, for example, when the given name ends in a separator; from here on the name is never
  // empty.
  if (name.empty()) name = "atasament";
  // A device name of Windows, with or without an extension, is no file.
  {
    // Everything from the first dot is ignored: "con.txt" becomes "_con.txt", while "console.pdf"
    // is left alone.
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL"};
    bool device = false;
    for (std::string_view d : kDevices) device = device || stem == d;
    if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
        stem[3] >= '0' && stem[3] <= '9') {
      device = true;
    }
    if (device) name.insert(0, "_");
  }
  const MimeExtension* type = typeOf(a.mimeCode);
  const std::string_view extension = type ? type->extension : std::string_view(".bin");
  // A name whose ending does not fit the declared type keeps it and gains the right one:
  // "scan.png" declared as PDF becomes "scan.png.pdf". "foto.jpeg" stays as it is.
  const bool hasIt = endsWithNoCase(name, extension) ||
                     (type != nullptr && endsWithNoCase(name, type->other));
  if (name.size() > kMaxFileName) {
    // Cut on a character boundary; the extension is added again below.
    std::size_t cut = kMaxFileName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    // Added whatever hasIt says, since that was worked out before the cut. The limit covers only
    // the part before it, so the result can exceed kMaxFileName by up to five bytes, for ".xlsx".
    name += extension;
    return name;
  }
  if (!hasIt) name += extension;
  return name;
}

util::Result<AttachmentFile> ReadAttachment(const std::filesystem::path& file, std::size_t index,
                                            std::uint64_t maxBytes) {
  std::optional<util::Result<AttachmentFile>> found;
  if (looksLikeZip(file)) {
    auto r = forEachZipXml(file, [&](std::string& xml) {
      found = fromXml(xml, index, maxBytes);
      // Stops at the first invoice, even when found holds an error about its attachment.
      return found.has_value();
    });
    if (!r) return std::move(r).takeError();
  } else {
    auto xml = readXmlFile(file);
    if (!xml) return std::move(xml).takeError();
    found = fromXml(*xml, index, maxBytes);
  }
  // Also the case where the archive was read without error but no entry was an invoice.
  if (!found) {
    return attachmentError(kErrNoAttachment, "fișierul nu mai conține factura.");
  }
  return std::move(*found);
}

util::Result<void> WriteAttachment(const std::filesystem::path& path, std::string_view bytes) {
  using std::filesystem::perms;
  // Only the owner may read or write the saved file.
  auto r = util::writeFileAtomic(path, bytes, perms::owner_read | perms::owner_write);
  if (!r) {
    // The message copies the error's text before takeError moves the error out; the object
    // expression is evaluated before the argument of withCause.
    return util::Error(fmt::format("Atașamentul nu poate fi salvat în {}: {}", path.string(),
                                   r.error().text()))
        .withCause(std::move(r).takeError());
  }
  return {};
}

}  // namespace kelvarin::invoice

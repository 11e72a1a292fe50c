/*
 * Turns the XML of an SPV error report or buyer's message into an SpvReport, and anything else
 * into an error with one Romanian text. ParseSpvReport starts from a text, ReadSpvReport from a
 * ZIP or a bare XML file, and both end in fromXml. That function tells the two kinds apart by the
 * namespace of the root, since both roots are named "header". Parsing happens inside the buffer it
 * is given, so the buffer is spent afterwards, while the report owns its strings.
 */
#include "invoice/spv_report.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <cctype>
#include <optional>

#include "invoice/archive.hpp"
#include "invoice/document.hpp"
#include "invoice/ubl_nodes.hpp"

namespace kelvarin::invoice {

namespace {

// A buyer writes a few lines; a page of them is plenty.
constexpr std::size_t kMaxMessage = 16 * 1024;

util::Error notReport(std::string_view reason) {
  return util::Error(fmt::format("Raportul SPV nu poate fi afișat: {}", reason),
                     std::string(kErrNotReport));
}

// The value of the attribute whichever case its name is written in (ANAF
// writes "Index_incarcare" in one document and "index_incarcare" in the
// other).
pugi::xml_attribute attributeNoCase(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view have = a.name();
    // Equal lengths are settled first, which keeps name[i] in range in the loop below.
    if (have.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < have.size() && same; ++i) {
      // The casts are needed: std::tolower is undefined for a negative char.
      same = std::tolower(static_cast<unsigned char>(have[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return a;
  }
  // A null attribute, whose value() is "" in pugixml, so a missing attribute reads as an empty
  // text.
  return {};
}

std::string attr(pugi::xml_node n, std::string_view name, std::size_t cap = 64) {
  return ubl::clean(attributeNoCase(n, name).value(), cap);
}

// The buyer's text, each of its lines cleaned as any text of a document,
// the breaks between them kept.
std::string messageText(std::string_view raw) {
  std::string out;
  std::size_t blank = 0;
  while (!raw.empty() && out.size() < kMaxMessage) {
    const std::size_t nl = raw.find('\n');
    // Each line may use only what earlier lines left of kMaxMessage. When no break is left, nl is
    // npos and substr takes the whole rest.
    const std::string line = ubl::clean(raw.substr(0, nl), kMaxMessage - out.size());
    raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
    if (line.empty()) {
      ++blank;
      continue;
    }
    // A run of blank lines shrinks to one: "a", three blank lines, "b" gives "a\n\nb". Blank lines
    // before the first text leave nothing, as out is still empty.
    if (!out.empty()) out += blank > 0 ? "\n\n" : "\n";
    blank = 0;
    out += line;
  }
  return out;
}

// The report in one XML text; nothing when it is not one.
std::optional<SpvReport> fromXml(std::string& xml) {
  pugi::xml_document doc;
  // pugixml drops a DOCTYPE by default; parse_doctype keeps it as a node, without which the loop
  // below could not find and refuse it.
  const unsigned options = pugi::parse_default | pugi::parse_doctype;
  // The tree points into xml and the parser writes to it, so xml must outlive doc and cannot be
  // parsed a second time.
  if (!doc.load_buffer_inplace(xml.data(), xml.size(), options, pugi::encoding_auto)) {
    return std::nullopt;
  }
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_doctype) return std::nullopt;
  }
  const pugi::xml_node root = doc.document_element();
  SpvReport r;
  if (ubl::is(root, kErrorReportNs, "header")) {
    r.kind = SpvReport::Kind::Errors;
    r.uploadId = attr(root, "Index_incarcare");
    r.sellerCif = attr(root, "Cif_emitent");
    for (pugi::xml_node e = root.first_child(); e; e = e.next_sibling()) {
      if (e.type() != pugi::node_element) continue;
      const std::string_view local = ubl::localName(e);
      if (local != "Error" && local != "Errors") continue;
      // Counted before the limit is looked at: with 1200 errors, errorCount is 1200 and errors
      // holds 1000.
      ++r.errorCount;
      if (r.errors.size() < kMaxReportErrors) {
        r.errors.push_back(attr(e, "errorMessage", kMaxText));
      }
    }
    return r;
  }
  if (ubl::is(root, kBuyerMessageNs, "header")) {
    r.kind = SpvReport::Kind::BuyerMessage;
    r.uploadId = attr(root, "index_incarcare");
    r.message = messageText(attributeNoCase(root, "message").value());
    return r;
  }
  return std::nullopt;
}

}  // namespace

util::Result<SpvReport> ParseSpvReport(std::string_view xml) {
  // Tested before the copy, so an oversized text costs no memory.
  if (xml.size() > kMaxXmlBytes) return notReport("fișierul XML are peste 16 MB.");
  // The in-place parser needs a buffer it may write to, which a string_view is not.
  std::string copy(xml);
  if (auto r = fromXml(copy)) return std::move(*r);
  return notReport("fișierul nu este un raport de erori și nici un mesaj al cumpărătorului.");
}

util::Result<SpvReport> ReadSpvReport(const std::filesystem::path& file) {
  std::optional<SpvReport> found;
  if (looksLikeZip(file)) {
    auto r = forEachZipXml(file, [&](std::string& xml) {
      found = fromXml(xml);
      return found.has_value();
    });
    if (!r) {
      // Drops the archive error's own opening, up to its first ": ", because notReport puts
      // another in front. The texts of forEachZipXml must keep that separator. The text is read
      // before takeError moves the error away.
      return notReport(r.error().text().substr(r.error().text().find(": ") + 2))
          .withCause(std::move(r).takeError());
    }
  } else {
    auto xml = readXmlFile(file);
    if (!xml) return notReport("fișierul nu poate fi citit.").withCause(std::move(xml).takeError());
    found = fromXml(*xml);
  }
  if (found) return std::move(*found);
  return notReport("fișierul nu este un raport de erori și nici un mesaj al cumpărătorului.");
}

}  // namespace kelvarin::invoice

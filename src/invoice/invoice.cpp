#include "invoice/invoice.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <vector>

#include "util/text.hpp"

namespace kelvarin::invoice {

namespace {

constexpr std::string_view kInvoiceNs = "urn:oasis:names:specification:ubl:schema:xsd:Invoice-2";
constexpr std::string_view kCreditNoteNs =
    "urn:oasis:names:specification:ubl:schema:xsd:CreditNote-2";
// A cell never needs more; a longer value is cut (on a character boundary).
constexpr std::size_t kMaxField = 256;

std::string_view localName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

std::string_view prefixOf(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? std::string_view(name, static_cast<std::size_t>(colon - name))
               : std::string_view();
}

// The first child element with this local name, whatever its prefix.
pugi::xml_node child(pugi::xml_node n, std::string_view local) {
  if (!n) return {};
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == local) return c;
  }
  return {};
}

template <class... Rest>
pugi::xml_node path(pugi::xml_node n, std::string_view first, Rest... rest) {
  pugi::xml_node c = child(n, first);
  if constexpr (sizeof...(rest) == 0) {
    return c;
  } else {
    return path(c, rest...);
  }
}

// The element's text, trimmed, valid UTF-8, without control characters and
// at most kMaxField bytes.
std::string text(pugi::xml_node n) {
  if (!n) return {};
  std::string raw = util::toValidUtf8(util::trimSpace(n.child_value()));
  std::string out;
  out.reserve(std::min(raw.size(), kMaxField));
  for (std::size_t i = 0; i < raw.size();) {
    const util::Rune r = util::decodeRune(raw, i);
    if (out.size() + r.width > kMaxField) break;
    if (r.value < 0x20 || r.value == 0x7f) {
      out.push_back(' ');
    } else {
      out.append(raw, i, r.width);
    }
    i += r.width;
  }
  return out;
}

// The party's tax identifier: the VAT registration, else the legal
// registration (where CIUS-RO puts the CIF of a firm outside VAT), else its
// first identification.
std::string taxId(pugi::xml_node party) {
  for (pugi::xml_node c = party.first_child(); c; c = c.next_sibling()) {
    if (localName(c.name()) != "PartyTaxScheme") continue;
    if (std::string id = text(child(c, "CompanyID")); !id.empty()) return id;
  }
  if (std::string id = text(path(party, "PartyLegalEntity", "CompanyID")); !id.empty()) return id;
  return text(path(party, "PartyIdentification", "ID"));
}

std::string partyName(pugi::xml_node party) {
  if (std::string n = text(path(party, "PartyLegalEntity", "RegistrationName")); !n.empty()) {
    return n;
  }
  return text(path(party, "PartyName", "Name"));
}

// The namespace the root element's name is in, from its own declarations.
std::string_view rootNamespace(pugi::xml_node root) {
  const std::string_view prefix = prefixOf(root.name());
  const std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  return root.attribute(attr.c_str()).value();
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint32_t le(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads the end-of-central-directory record before handing the file to
// libzip, which reads the whole central directory into memory: an archive
// that claims more entries, or a larger directory, than an e-Factura
// download ever has is refused here.
bool plausibleDirectory(int fd, std::uint64_t size) {
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
  if (tail < 22) return false;
  std::vector<unsigned char> buf(tail);
  const off_t at = static_cast<off_t>(size - tail);
  std::size_t got = 0;
  while (got < tail) {
    const ssize_t n = ::pread(fd, buf.data() + got, tail - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  for (std::size_t i = tail - 22 + 1; i-- > 0;) {
    if (le(&buf[i], 4) != 0x06054b50) continue;
    const std::uint32_t entries = le(&buf[i + 10], 2);
    const std::uint32_t dirSize = le(&buf[i + 12], 4);
    // 0xFFFF and 0xFFFFFFFF mean ZIP64, which these archives never are.
    return entries <= kMaxZipEntries && dirSize <= kMaxZipEntries * (46 + 2 * 1024);
  }
  return false;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The entry's bytes, or nothing when it cannot be read or inflates past the
// limit (whatever size the directory claims).
std::optional<std::string> inflateEntry(zip_t* z, zip_uint64_t index) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, index, 0));
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;  // damaged data or a CRC mismatch
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > kMaxXmlBytes) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool endsWithXml(std::string_view name) {
  if (name.size() < 4) return false;
  std::string ext(name.substr(name.size() - 4));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".xml";
}

}  // namespace

std::string normalTaxId(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (out.rfind("RO", 0) == 0) out.erase(0, 2);
  return out;
}

std::optional<Summary> SummarizeXml(std::string_view xml, std::string_view ownCif) {
  pugi::xml_document doc;
  // The default options expand only the predefined entities and character
  // references: no DTD, no external entity is ever read.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;
  const std::string_view local = localName(root.name());
  const std::string_view ns = rootNamespace(root);
  Summary s;
  if (local == "Invoice" && ns == kInvoiceNs) {
    s.type = "Invoice";
  } else if (local == "CreditNote" && ns == kCreditNoteNs) {
    s.type = "CreditNote";
  } else {
    return std::nullopt;
  }
  s.number = text(child(root, "ID"));
  s.issueDate = text(child(root, "IssueDate"));

  const pugi::xml_node supplier = path(root, "AccountingSupplierParty", "Party");
  const pugi::xml_node customer = path(root, "AccountingCustomerParty", "Party");
  const std::string own = normalTaxId(ownCif);
  // A message in the supplier's own inbox is about an invoice it sent.
  const bool sent = !own.empty() && normalTaxId(taxId(supplier)) == own;
  const pugi::xml_node other = sent ? customer : supplier;
  s.partyName = partyName(other);
  s.partyTaxId = taxId(other);

  const pugi::xml_node payable = path(root, "LegalMonetaryTotal", "PayableAmount");
  s.amount = text(payable);
  s.currency = util::toValidUtf8(util::trimSpace(payable.attribute("currencyID").value()));
  if (s.currency.size() > 8) s.currency.clear();
  if (s.currency.empty()) s.currency = text(child(root, "DocumentCurrencyCode"));
  return s;
}

std::optional<Summary> SummarizeZip(const std::filesystem::path& zipPath, std::string_view ownCif) {
  const int fd = ::open(zipPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FdCloser guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxZipBytes || !plausibleDirectory(fd, size)) return std::nullopt;

  // libzip takes the FILE (and with it the descriptor) from here on.
  FILE* fp = ::fdopen(fd, "rb");
  if (fp == nullptr) return std::nullopt;
  guard.fd = -1;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_filep_create(fp, 0, -1, &err);
  zip_error_fini(&err);
  if (src == nullptr) {
    std::fclose(fp);
    return std::nullopt;
  }
  zip_error_init(&err);
  std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(src, ZIP_RDONLY, &err));
  zip_error_fini(&err);
  if (!z) {
    zip_source_free(src);
    return std::nullopt;
  }
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > kMaxZipEntries) return std::nullopt;

  // The invoice is an .xml entry; its signature ("semnatura_…") is not.
  int tried = 0;
  for (zip_int64_t i = 0; i < count && tried < kMaxXmlCandidates; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    const std::string_view n(name);
    const std::string_view base =
        n.substr(n.find_last_of('/') == std::string_view::npos ? 0 : n.find_last_of('/') + 1);
    if (!endsWithXml(base) || base.rfind("semnatura", 0) == 0) continue;
    ++tried;
    std::optional<std::string> xml = inflateEntry(z.get(), static_cast<zip_uint64_t>(i));
    if (!xml) continue;
    if (auto s = SummarizeXml(*xml, ownCif)) return s;
  }
  return std::nullopt;
}

}  // namespace kelvarin::invoice

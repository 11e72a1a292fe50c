/*
 * Finds UBL elements by namespace and local name, whatever prefix the document chose, and copies
 * their text out as bounded strings with single spaces. Lookups run from child() through is() to
 * namespaceOf(), which climbs the ancestors for the declaration. Texts, codes and attributes all
 * pass through appendClean, which cleans and cuts in one pass; amount() and party() are built from
 * both halves. The only shared state is the current tally, one pointer per thread.
 */
#include "invoice/ubl_nodes.hpp"

#include <cstring>

#include "util/text.hpp"

namespace kelvarin::invoice::ubl {

namespace {

// "cbc:ID" gives "cbc"; a name without a colon gives an empty prefix, which stands for the default
// namespace.
std::string_view prefixOf(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? std::string_view(name, static_cast<std::size_t>(colon - name))
               : std::string_view();
}

// The innermost living tally of this thread, or null when nobody counts. Being thread_local, it
// keeps documents read on different threads apart.
thread_local FormatCharacterTally* tally = nullptr;

// What becomes of an invisible format character: nothing in a code, a
// visible "[U+202E]" in a free text.
enum class Mode { Free, Code };

// Appends the text of s to out with white space and control characters as
// pending single spaces; false once cap is reached.
bool appendClean(std::string& out, bool& space, std::string_view s, std::size_t cap,
                 Mode mode = Mode::Free) {
  static constexpr std::string_view kEllipsis = "…";
  for (std::size_t i = 0; i < s.size();) {
    const util::Rune r = util::decodeRune(s, i);
    // Moved on before any continue, so the loop always advances; from here on the character's
    // bytes begin at i - r.width.
    i += r.width;
    const char32_t c = r.value;
    if (r.valid && (util::isSpace(c) || c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0))) {
      // The space is only noted, and written when a visible character follows. Runs therefore
      // shrink to one, and none opens or ends the text. The caller holds the flag, so it carries
      // over from one piece of text to the next.
      space = true;
      continue;
    }
    std::string shown;
    if (r.valid && util::isFormatControl(c)) {
      // Counted in both modes, so a character dropped from a code still leaves a trace in the
      // tally.
      if (tally != nullptr) tally->add();
      if (mode == Mode::Code) continue;
      shown = util::showFormatControls(std::string_view(s.data() + i - r.width, r.width));
    }
    // An invalid sequence is replaced by U+FFFD, which takes 3 bytes in UTF-8 however many bytes
    // it stands for.
    const std::size_t width = !shown.empty() ? shown.size() : r.valid ? r.width : 3;  // U+FFFD
    const std::size_t need = (space && !out.empty() ? 1 : 0) + width;
    if (out.size() + need > cap) {
      // Room for the ellipsis is made by dropping whole characters.
      while (!out.empty() && out.size() + kEllipsis.size() > cap) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte, so no character is
        // split. With cap 8, "abcdefghi" fills 8 bytes, drops to "abcde", and ends as "abcde…", 8
        // bytes again.
        std::size_t p = out.size() - 1;
        while (p > 0 && (static_cast<unsigned char>(out[p]) & 0xC0) == 0x80) --p;
        out.resize(p);
      }
      // Below a cap of 3 even the ellipsis does not fit, and the result is empty.
      if (out.size() + kEllipsis.size() <= cap) out += kEllipsis;
      return false;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    if (!shown.empty()) {
      out += shown;
    } else if (r.valid) {
      out.append(s.data() + i - r.width, r.width);
    } else {
      util::appendRune(out, util::kReplacementChar);
    }
  }
  return true;
}

}  // namespace

// Tallies nest: each remembers the one before it and the destructor puts that back. They must
// therefore end in reverse order, on the thread that made them.
FormatCharacterTally::FormatCharacterTally() : outer_(tally) { tally = this; }
FormatCharacterTally::~FormatCharacterTally() { tally = outer_; }

std::string_view localName(pugi::xml_node n) {
  const char* name = n.name();
  const char* colon = std::strchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

std::string_view namespaceOf(pugi::xml_node n) {
  const std::string_view prefix = prefixOf(n.name());
  // Goes from the element outwards, so the nearest declaration wins, as XML scoping asks. The type
  // test ends the climb at the document node.
  for (pugi::xml_node e = n; e && e.type() == pugi::node_element; e = e.parent()) {
    for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view name = a.name();
      // For the prefix "cbc" the attribute must be "xmlns:cbc", 9 characters: 6 and 3.
      if (prefix.empty() ? name == "xmlns"
                         : name.size() == 6 + prefix.size() && name.substr(0, 6) == "xmlns:" &&
                               name.substr(6) == prefix) {
        return a.value();
      }
    }
  }
  // An undeclared prefix looks the same as no namespace at all: both give an empty view.
  return {};
}

bool is(pugi::xml_node n, std::string_view ns, std::string_view local) {
  // The local name first: it rules out nearly every element at no cost.
  return localName(n) == local && namespaceOf(n) == ns;
}

// Looks at direct children only and returns the first match; a null n gives a null node, so calls
// can be nested without checks.
pugi::xml_node child(pugi::xml_node n, std::string_view ns, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && is(c, ns, local)) return c;
  }
  return {};
}

namespace {

std::string cleaned(pugi::xml_node n, std::size_t cap, Mode mode) {
  std::string out;
  if (!n) return out;
  // Shared by all the pieces, so white space on both sides of a comment still makes one space.
  bool space = false;
  // The first text piece may be kept in the element itself (pugixml's
  // parse_embed_pcdata); the others are its text and CDATA children.
  if (!appendClean(out, space, n.value(), cap, mode)) return out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    // Text inside nested elements is left out; "12" followed by a CDATA "34" joins to "1234".
    if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
    // Stops once the cap is reached, or later pieces would be added after the ellipsis.
    if (!appendClean(out, space, c.value(), cap, mode)) break;
  }
  return out;
}

}  // namespace

std::string text(pugi::xml_node n, std::size_t cap) { return cleaned(n, cap, Mode::Free); }

std::string code(pugi::xml_node n, std::size_t cap) { return cleaned(n, cap, Mode::Code); }

std::string attribute(pugi::xml_node n, const char* name, std::size_t cap) {
  std::string out;
  bool space = false;
  appendClean(out, space, n.attribute(name).value(), cap, Mode::Code);
  return out;
}

Amount amount(pugi::xml_node n, std::string_view fallbackCurrency) {
  Amount a;
  if (!n) return a;
  a.value = code(n, 64);
  // Without a value no currency is set either, not even the fallback.
  if (a.value.empty()) return a;
  // A currency code is three letters; anything much longer is not one.
  a.currency = attribute(n, "currencyID", 16);
  // The cap of 16 leaves an overlong code longer than 8 bytes even after cutting, so it is
  // recognised here and replaced by the fallback.
  if (a.currency.empty() || a.currency.size() > 8) a.currency = std::string(fallbackCurrency);
  return a;
}

// Gathers candidates in one pass, so the order of the child elements does not matter, and chooses
// among them at the end. Every identifier found goes into ids, including those that lose the
// choice for taxId.
Party party(pugi::xml_node p) {
  Party out;
  if (!p) return out;
  std::string vat, otherScheme, identification;
  for (pugi::xml_node c = p.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || namespaceOf(c) != kCac) continue;
    const std::string_view local = localName(c);
    if (local == "PartyIdentification") {
      std::string id = code(cbc(c, "ID"), kMaxText);
      if (id.empty()) continue;
      // Copied before the move on the next line empties id.
      if (identification.empty()) identification = id;
      out.ids.push_back(std::move(id));
    } else if (local == "PartyName") {
      if (out.tradingName.empty()) out.tradingName = text(cbc(c, "Name"));
    } else if (local == "PostalAddress") {
      out.address.street = text(cbc(c, "StreetName"));
      out.address.additionalStreet = text(cbc(c, "AdditionalStreetName"));
      out.address.city = text(cbc(c, "CityName"));
      out.address.county = text(cbc(c, "CountrySubentity"));
      out.address.postalCode = code(cbc(c, "PostalZone"));
      out.address.country = code(cbc(cac(c, "Country"), "IdentificationCode"));
    } else if (local == "PartyTaxScheme") {
      std::string id = code(cbc(c, "CompanyID"), kMaxText);
      if (id.empty()) continue;
      if (code(cbc(cac(c, "TaxScheme"), "ID")) == "VAT") {
        if (vat.empty()) vat = id;
      } else if (otherScheme.empty()) {
        otherScheme = id;
      }
      out.ids.push_back(std::move(id));
    } else if (local == "PartyLegalEntity") {
      if (out.name.empty()) out.name = text(cbc(c, "RegistrationName"));
      std::string id = code(cbc(c, "CompanyID"), kMaxText);
      if (out.legalForm.empty()) out.legalForm = text(cbc(c, "CompanyLegalForm"));
      // Comes after the name and legal form are read, so an entity without a CompanyID still
      // supplies both.
      if (id.empty()) continue;
      if (out.registration.empty()) out.registration = id;
      out.ids.push_back(std::move(id));
    } else if (local == "Contact") {
      out.contactName = text(cbc(c, "Name"));
      out.phone = code(cbc(c, "Telephone"), kMaxText);
      out.email = text(cbc(c, "ElectronicMail"));
    }
  }
  // Must run before the next line: a party with only a trading name gets it as its name, and the
  // duplicate is then cleared.
  if (out.name.empty()) out.name = out.tradingName;
  if (out.tradingName == out.name) out.tradingName.clear();
  out.vatId = vat;
  // The VAT id comes first, then another tax scheme's, then the legal registration, and last a
  // plain PartyIdentification.
  out.taxId = !vat.empty()                ? vat
              : !otherScheme.empty()      ? otherScheme
              : !out.registration.empty() ? out.registration
                                          : identification;
  return out;
}

std::string cut(std::string_view s, std::size_t cap) {
  // A text within the cap comes back byte for byte, uncleaned; only a longer one goes through
  // appendClean.
  if (s.size() <= cap) return std::string(s);
  std::string out;
  bool space = false;
  appendClean(out, space, s, cap);
  return out;
}

}  // namespace kelvarin::invoice::ubl

// Reading UBL 2.1 elements out of a pugixml tree: an element is known by its
// local name and the namespace its prefix is bound to where it stands (any
// prefix, or none, as the writer chose), and its text is all of its text and
// CDATA pieces. The document view and the inbox summary both read through
// these, so a party, a text or an amount means the same in both.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "invoice/document.hpp"

namespace kelvarin::invoice::ubl {

inline constexpr std::string_view kInvoiceNs =
    "urn:oasis:names:specification:ubl:schema:xsd:Invoice-2";
inline constexpr std::string_view kCreditNoteNs =
    "urn:oasis:names:specification:ubl:schema:xsd:CreditNote-2";
inline constexpr std::string_view kCac =
    "urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2";
inline constexpr std::string_view kCbc =
    "urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2";

std::string_view localName(pugi::xml_node n);

// The namespace the element's name is in: the declaration of its prefix (or
// the default one) on the element or the nearest ancestor; empty when none.
std::string_view namespaceOf(pugi::xml_node n);

// True for an element of this namespace and local name.
bool is(pugi::xml_node n, std::string_view ns, std::string_view local);

// The first child element of this namespace and local name.
pugi::xml_node child(pugi::xml_node n, std::string_view ns, std::string_view local);
inline pugi::xml_node cac(pugi::xml_node n, std::string_view local) {
  return child(n, kCac, local);
}
inline pugi::xml_node cbc(pugi::xml_node n, std::string_view local) {
  return child(n, kCbc, local);
}

// Calls f for each child element of this namespace and local name.
template <class F>
void each(pugi::xml_node n, std::string_view ns, std::string_view local, F&& f) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && is(c, ns, local)) f(c);
  }
}

// The element's whole text: its text and CDATA pieces joined (a comment
// between them cuts nothing), runs of white space and control characters
// made one space, trimmed, invalid UTF-8 bytes replaced, each invisible
// format character (util::isFormatControl) shown as "[U+202E]", and at most
// `cap` bytes (cut on a character boundary, with "…" in place of the rest).
// For free texts: names, notes, descriptions, addresses.
std::string text(pugi::xml_node n, std::size_t cap = kMaxText);

// The text of a number, code, date, identifier or amount: as text(), with
// the invisible format characters taken out, so that none can reorder its
// digits or letters.
std::string code(pugi::xml_node n, std::size_t cap = 64);

// The attribute's value (a code: a currency, a unit), cleaned as code().
std::string attribute(pugi::xml_node n, const char* name, std::size_t cap = 64);

// Counts, while it lives, the invisible format characters that text(),
// code(), attribute() and amount() meet on this thread: the reading of one
// document holds one.
class FormatCharacterTally {
 public:
  FormatCharacterTally();
  ~FormatCharacterTally();
  FormatCharacterTally(const FormatCharacterTally&) = delete;
  FormatCharacterTally& operator=(const FormatCharacterTally&) = delete;
  void add() { ++count_; }
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
  FormatCharacterTally* outer_;
};

// The amount in the element: its text (as code()) and its currencyID (else
// fallback).
Amount amount(pugi::xml_node n, std::string_view fallbackCurrency);

// The party in a cac:Party element, its tax id chosen as Party::taxId says.
Party party(pugi::xml_node p);

// A text at most `cap` bytes long, cut as text() cuts.
std::string cut(std::string_view s, std::size_t cap);

}  // namespace kelvarin::invoice::ubl

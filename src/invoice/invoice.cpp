#include "invoice/invoice.hpp"

#include <algorithm>
#include <cctype>

#include "invoice/ubl_nodes.hpp"

namespace kelvarin::invoice {

namespace {

// A table cell never needs more; a longer value is cut as every text is.
constexpr std::size_t kMaxField = 256;

// Only the header is needed: the lines are counted, not read.
constexpr ReadOptions kHeaderOnly{.maxLines = 0, .lineSums = false};

std::string cell(const std::string& s) { return ubl::cut(s, kMaxField); }

bool hasId(const Party& p, const std::string& own) {
  return std::any_of(p.ids.begin(), p.ids.end(),
                     [&](const std::string& id) { return normalTaxId(id) == own; });
}

}  // namespace

Direction DirectionOf(std::string_view type) {
  // Upper case, single spaces: SPV writes the types so, but a type typed by
  // hand into a stored meta.txt need not be.
  std::string t;
  bool space = false;
  for (char c : type) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !t.empty();
      continue;
    }
    if (space) t.push_back(' ');
    space = false;
    t.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (t == "FACTURA PRIMITA") return Direction::Received;
  if (t == "FACTURA TRIMISA") return Direction::Sent;
  return Direction::Unknown;
}

Summary Summarize(const Document& d, const Envelope& envelope) {
  bool otherIsBuyer = false;
  Direction direction = DirectionOf(envelope.type);
  switch (direction) {
    case Direction::Received:
      break;
    case Direction::Sent:
      otherIsBuyer = true;
      break;
    case Direction::Unknown: {
      // A message in the supplier's own inbox is about an invoice it sent;
      // a firm that invoices itself reads as a received invoice.
      const std::string own = normalTaxId(envelope.cif);
      otherIsBuyer = !own.empty() && hasId(d.seller, own) && !hasId(d.buyer, own);
      if (otherIsBuyer) {
        direction = Direction::Sent;
      } else if (!own.empty() && hasId(d.buyer, own)) {
        direction = Direction::Received;
      }
      break;
    }
  }
  const Party& other = otherIsBuyer ? d.buyer : d.seller;
  Summary s;
  s.type = d.creditNote() ? "CreditNote" : "Invoice";
  s.number = cell(d.number);
  s.issueDate = cell(d.issueDate);
  s.partyName = cell(other.name);
  s.partyTaxId = cell(other.taxId);
  s.amount = cell(d.totals.payable.value);
  s.currency = d.totals.payable.empty() ? cell(d.currency) : cell(d.totals.payable.currency);
  s.dueDate = cell(d.dueDate);
  s.direction = direction;
  return s;
}

std::optional<Summary> SummarizeXml(std::string_view xml, const Envelope& envelope) {
  auto d = ParseXml(xml, kHeaderOnly);
  if (!d) return std::nullopt;
  return Summarize(*d, envelope);
}

std::optional<Summary> SummarizeZip(const std::filesystem::path& zip, const Envelope& envelope) {
  auto d = ReadZip(zip, kHeaderOnly);
  if (!d) return std::nullopt;
  return Summarize(*d, envelope);
}

std::string normalTaxId(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (out.rfind("RO", 0) == 0) out.erase(0, 2);
  return out;
}

}  // namespace kelvarin::invoice

#include "invoice/document.hpp"

#include <pugixml.hpp>

#include <cstring>
#include <optional>

#include "invoice/archive.hpp"
#include "invoice/ubl_nodes.hpp"

namespace kelvarin::invoice {

namespace {

using ubl::amount;
using ubl::cac;
using ubl::cbc;
using ubl::kCac;
using ubl::kCbc;
using ubl::localName;
using ubl::namespaceOf;
using ubl::text;

// pugixml's defaults expand only XML's predefined entities and character
// references, never read a DTD and never fetch anything; the DOCTYPE is
// kept as a node only so that a document which has one can be refused.
// Element text is stored in the element itself where it can be, which
// halves the nodes of a UBL document.
constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_doctype | pugi::parse_embed_pcdata;

constexpr std::size_t kCode = 64;
// codes, dates, identifiers of one token

bool isTrue(std::string_view s) { return s == "true" || s == "1"; }

// The one place where a repeated group is kept or only counted: read()
// runs only for an entry under the list's cap, so an entry past it costs
// the parse nothing but a count.
template <class T, class Read>
void keep(std::vector<LeftOut>& leftOut, List which, std::vector<T>& list, Read&& read) {
  if (list.size() < Cap(which)) {
    list.push_back(read());
    return;
  }
  for (LeftOut& l : leftOut) {
    if (l.list == which) {
      ++l.count;
      return;
    }
  }
  leftOut.push_back({which, 1});
}

AllowanceCharge allowanceCharge(pugi::xml_node n, std::string_view currency) {
  AllowanceCharge a;
  a.charge = isTrue(text(cbc(n, "ChargeIndicator"), kCode));
  a.amount = amount(cbc(n, "Amount"), currency);
  a.baseAmount = amount(cbc(n, "BaseAmount"), currency);
  a.percent = text(cbc(n, "MultiplierFactorNumeric"), kCode);
  a.reasonCode = text(cbc(n, "AllowanceChargeReasonCode"), kCode);
  a.reason = text(cbc(n, "AllowanceChargeReason"));
  const pugi::xml_node cat = cac(n, "TaxCategory");
  a.vatCategory = text(cbc(cat, "ID"), kCode);
  a.vatPercent = text(cbc(cat, "Percent"), kCode);
  return a;
}

Line line(pugi::xml_node n, std::string_view currency, std::vector<LeftOut>& leftOut) {
  Line l;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view local = localName(c);
    const std::string_view ns = namespaceOf(c);
    if (ns == kCbc) {
      if (local == "ID") {
        l.id = text(c, kCode);
      } else if (local == "Note") {
        if (l.note.empty()) l.note = text(c);
      } else if (local == "InvoicedQuantity" || local == "CreditedQuantity") {
        l.quantity = text(c, kCode);
        l.unitCode = ubl::attribute(c, "unitCode", 16);
      } else if (local == "LineExtensionAmount") {
        l.amount = amount(c, currency);
      }
    } else if (ns == kCac) {
      if (local == "InvoicePeriod") {
        l.periodStart = text(cbc(c, "StartDate"), kCode);
        l.periodEnd = text(cbc(c, "EndDate"), kCode);
      } else if (local == "AllowanceCharge") {
        keep(leftOut, List::LineAllowanceCharges, l.allowanceCharges,
             [&] { return allowanceCharge(c, currency); });
      } else if (local == "Item") {
        l.name = text(cbc(c, "Name"));
        l.description = text(cbc(c, "Description"));
        l.sellerItemId = text(cbc(cac(c, "SellersItemIdentification"), "ID"), kCode);
        const pugi::xml_node cat = cac(c, "ClassifiedTaxCategory");
        l.vatCategory = text(cbc(cat, "ID"), kCode);
        l.vatPercent = text(cbc(cat, "Percent"), kCode);
      } else if (local == "Price") {
        l.unitPrice = amount(cbc(c, "PriceAmount"), currency);
        l.baseQuantity = text(cbc(c, "BaseQuantity"), kCode);
      }
    }
  }
  return l;
}

PaymentMeans paymentMeans(pugi::xml_node n) {
  PaymentMeans p;
  p.code = text(cbc(n, "PaymentMeansCode"), kCode);
  p.paymentId = text(cbc(n, "PaymentID"));
  p.dueDate = text(cbc(n, "PaymentDueDate"), kCode);
  const pugi::xml_node account = cac(n, "PayeeFinancialAccount");
  p.iban = text(cbc(account, "ID"), kCode);
  p.accountName = text(cbc(account, "Name"));
  p.bank = text(cbc(cac(account, "FinancialInstitutionBranch"), "ID"), kCode);
  return p;
}

Totals totals(pugi::xml_node n, std::string_view currency) {
  Totals t;
  t.lineExtension = amount(cbc(n, "LineExtensionAmount"), currency);
  t.allowances = amount(cbc(n, "AllowanceTotalAmount"), currency);
  t.charges = amount(cbc(n, "ChargeTotalAmount"), currency);
  t.taxExclusive = amount(cbc(n, "TaxExclusiveAmount"), currency);
  t.taxInclusive = amount(cbc(n, "TaxInclusiveAmount"), currency);
  t.prepaid = amount(cbc(n, "PrepaidAmount"), currency);
  t.rounding = amount(cbc(n, "PayableRoundingAmount"), currency);
  t.payable = amount(cbc(n, "PayableAmount"), currency);
  return t;
}

VatSubtotal vatSubtotal(pugi::xml_node n, std::string_view currency) {
  VatSubtotal v;
  v.taxable = amount(cbc(n, "TaxableAmount"), currency);
  v.tax = amount(cbc(n, "TaxAmount"), currency);
  const pugi::xml_node cat = cac(n, "TaxCategory");
  v.category = text(cbc(cat, "ID"), kCode);
  v.percent = text(cbc(cat, "Percent"), kCode);
  v.exemptionReasonCode = text(cbc(cat, "TaxExemptionReasonCode"), kCode);
  v.exemptionReason = text(cbc(cat, "TaxExemptionReason"));
  return v;
}

// The root's children in one pass: a document of a million lines is
// walked once, not once for every field looked up.
Document fromRoot(pugi::xml_node root, Kind kind, const ReadOptions& options) {
  Document d;
  d.kind = kind;
  // The currency comes before every amount in UBL's order, but a document
  // that breaks the order still gets its amounts' currency right.
  d.currency = text(cbc(root, "DocumentCurrencyCode"), 8);
  d.taxCurrency = text(cbc(root, "TaxCurrencyCode"), 8);
  if (d.taxCurrency == d.currency) d.taxCurrency.clear();
  std::vector<pugi::xml_node> taxTotals;
  std::string_view cur = d.currency;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view local = localName(c);
    const std::string_view ns = namespaceOf(c);
    if (ns == kCac) {
      if (local == "InvoiceLine" || local == "CreditNoteLine") {
        ++d.lineCount;
        if (d.lines.size() < options.maxLines) d.lines.push_back(line(c, cur, d.leftOut));
      } else if (local == "AccountingSupplierParty") {
        d.seller = ubl::party(cac(c, "Party"));
      } else if (local == "AccountingCustomerParty") {
        d.buyer = ubl::party(cac(c, "Party"));
      } else if (local == "InvoicePeriod") {
        d.periodStart = text(cbc(c, "StartDate"), kCode);
        d.periodEnd = text(cbc(c, "EndDate"), kCode);
      } else if (local == "OrderReference") {
        d.orderReference = text(cbc(c, "ID"));
      } else if (local == "ContractDocumentReference") {
        d.contractReference = text(cbc(c, "ID"));
      } else if (local == "BillingReference") {
        const pugi::xml_node ref = cac(c, "InvoiceDocumentReference");
        if (ref) {
          keep(d.leftOut, List::PrecedingInvoices, d.precedingInvoices, [&] {
            return Reference{text(cbc(ref, "ID")), text(cbc(ref, "IssueDate"), kCode)};
          });
        }
      } else if (local == "PaymentMeans") {
        keep(d.leftOut, List::PaymentMeans, d.paymentMeans, [&] { return paymentMeans(c); });
      } else if (local == "PaymentTerms") {
        ubl::each(c, kCbc, "Note", [&](pugi::xml_node n) {
          if (std::string t = text(n); !t.empty()) {
            keep(d.leftOut, List::PaymentTerms, d.paymentTerms, [&] { return std::move(t); });
          }
        });
      } else if (local == "AllowanceCharge") {
        keep(d.leftOut, List::AllowanceCharges, d.allowanceCharges,
             [&] { return allowanceCharge(c, cur); });
      } else if (local == "TaxTotal") {
        taxTotals.push_back(c);
      } else if (local == "LegalMonetaryTotal") {
        d.totals = totals(c, cur);
      }
    } else if (ns == kCbc) {
      if (local == "ID") {
        d.number = text(c);
      } else if (local == "CustomizationID") {
        d.customizationId = text(c);
      } else if (local == "IssueDate") {
        d.issueDate = text(c, kCode);
      } else if (local == "DueDate") {
        d.dueDate = text(c, kCode);
      } else if (local == "TaxPointDate") {
        d.taxPointDate = text(c, kCode);
      } else if (local == "InvoiceTypeCode" || local == "CreditNoteTypeCode") {
        d.typeCode = text(c, kCode);
      } else if (local == "Note") {
        if (std::string t = text(c); !t.empty()) {
          keep(d.leftOut, List::Notes, d.notes, [&] { return std::move(t); });
        }
      } else if (local == "BuyerReference") {
        d.buyerReference = text(c);
      }
    }
  }
  // Two VAT totals when the VAT is also given in the VAT currency: the one
  // in the document's currency holds the breakdown.
  for (pugi::xml_node t : taxTotals) {
    const Amount total = amount(cbc(t, "TaxAmount"), cur);
    if (!d.taxCurrency.empty() && total.currency == d.taxCurrency) {
      if (d.vatTotalInTaxCurrency.empty()) d.vatTotalInTaxCurrency = total;
    } else if (d.vatTotal.empty() && d.vat.empty()) {
      d.vatTotal = total;
      ubl::each(t, kCac, "TaxSubtotal",
                [&](pugi::xml_node s) {
                  keep(d.leftOut, List::Vat, d.vat, [&] { return vatSubtotal(s, cur); });
                });
    }
  }
  if (d.dueDate.empty()) {
    for (const PaymentMeans& p : d.paymentMeans) {
      if (!p.dueDate.empty()) {
        d.dueDate = p.dueDate;
        break;
      }
    }
  }
  const std::string_view name = TypeCodeName(d.typeCode);
  d.typeName = !name.empty()              ? std::string(name)
               : kind == Kind::CreditNote ? std::string(TypeCodeName("381"))
                                          : std::string(TypeCodeName("380"));
  return d;
}

// The document in a buffer pugixml may change (and keeps pointing into).
util::Result<Document> parseInPlace(char* data, std::size_t size, const ReadOptions& options) {
  if (size > kMaxXmlBytes) {
    return viewError(kErrTooLarge, "XML-ul facturii are peste 16 MB.");
  }
  // pugixml keeps a node of some 64 bytes for every element: a document of
  // millions of tiny elements would cost twenty times its size. Each "<"
  // may open one, so counting them bounds the tree before it is built.
  std::size_t marks = 0;
  for (std::size_t at = 0; at < size; ++at) {
    const void* next = std::memchr(data + at, '<', size - at);
    if (next == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(next) - data);
    if (++marks > kMaxElements) {
      static_assert(kMaxElements == 1'500'000, "the text below says the number");
      return viewError(kErrTooLarge, "XML-ul facturii are peste 1.500.000 de elemente.");
    }
  }
  pugi::xml_document doc;
  // A UTF-8 byte-order mark is dropped by pugixml's encoding detection.
  const pugi::xml_parse_result parsed =
      doc.load_buffer_inplace(data, size, kParseOptions, pugi::encoding_auto);
  if (!parsed) {
    return viewError(kErrDamaged,
                     fmt::format("XML-ul facturii este deteriorat (eroare la octetul {}).",
                                 parsed.offset))
        .withCause(util::errorf("XML: {} at offset {}", parsed.description(), parsed.offset));
  }
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_doctype) {
      return viewError(kErrDtd,
                       "XML-ul facturii are o declarație DOCTYPE, pe care o factură e-Factura nu "
                       "o are.");
    }
  }
  const pugi::xml_node root = doc.document_element();
  const std::string_view local = localName(root);
  const std::string_view ns = namespaceOf(root);
  if (local == "Invoice" && ns == ubl::kInvoiceNs) {
    return fromRoot(root, Kind::Invoice, options);
  }
  if (local == "CreditNote" && ns == ubl::kCreditNoteNs) {
    return fromRoot(root, Kind::CreditNote, options);
  }
  return viewError(kErrNotInvoice, "fișierul XML nu este o factură UBL (Invoice sau CreditNote).");
}

// A code and its meaning.
struct Entry {
  std::string_view code, name;
};

template <std::size_t N>
std::string_view nameOf(const Entry (&table)[N], std::string_view code) {
  for (const Entry& e : table) {
    if (e.code == code) return e.name;
  }
  return {};
}

}  // namespace

util::Result<Document> ParseXml(std::string_view xml, const ReadOptions& options) {
  if (xml.size() > kMaxXmlBytes) {
    return viewError(kErrTooLarge, "XML-ul facturii are peste 16 MB.");
  }
  std::string copy(xml);
  return parseInPlace(copy.data(), copy.size(), options);
}

util::Result<Document> ReadZip(const std::filesystem::path& zip, const ReadOptions& options) {
  std::optional<Document> found;
  std::optional<util::Error> rejected;
  auto r = forEachZipXml(zip, [&](std::string& xml) {
    auto d = parseInPlace(xml.data(), xml.size(), options);
    if (d) {
      found = std::move(*d);
      return true;
    }
    // Of several XML entries that are not the invoice, the first says most.
    if (!rejected) rejected = std::move(d).takeError();
    return false;
  });
  if (!r) return std::move(r).takeError();
  if (found) return std::move(*found);
  return std::move(*rejected);
}

util::Result<Document> ReadFile(const std::filesystem::path& file, const ReadOptions& options) {
  if (looksLikeZip(file)) return ReadZip(file, options);
  auto xml = readXmlFile(file);
  if (!xml) return std::move(xml).takeError();
  return parseInPlace(xml->data(), xml->size(), options);
}

std::size_t Cap(List list) {
  // Far above what real documents carry (a handful each), low enough that
  // the view and its PDF stay a few pages whatever a document holds.
  switch (list) {
    case List::AllowanceCharges:
      return 50;
    case List::LineAllowanceCharges:
      return 10;
    case List::Vat:
      return 20;
    case List::PaymentMeans:
      return 10;
    case List::PaymentTerms:
      return 20;
    case List::Notes:
      return 50;
    case List::PrecedingInvoices:
      return 20;
  }
  return 0;
}

std::size_t Document::leftOutOf(List list) const {
  for (const LeftOut& l : leftOut) {
    if (l.list == list) return l.count;
  }
  return 0;
}

std::string_view TypeCodeName(std::string_view code) {
  // The codes EN 16931 allows that Romanian invoices use, CIUS-RO's first.
  static constexpr Entry kNames[] = {
      {"380", "Factură"},
      {"381", "Notă de credit"},
      {"384", "Factură corectată"},
      {"389", "Autofactură"},
      {"751", "Factură – informații în scopuri contabile"},
      {"326", "Factură parțială"},
      {"383", "Notă de debit"},
      {"386", "Factură de avans"},
      {"261", "Autofactură – notă de credit"},
      {"393", "Factură cesionată (factoring)"},
      {"396", "Notă de credit cesionată (factoring)"},
      {"527", "Autofactură – notă de debit"},
      {"575", "Factură de asigurare"},
      {"623", "Factură de expediție"},
      {"780", "Factură de transport"},
  };
  return nameOf(kNames, code);
}

std::string_view PaymentMeansName(std::string_view code) {
  static constexpr Entry kNames[] = {
      {"1", "Nespecificat"},
      {"10", "Numerar"},
      {"20", "Cec"},
      {"30", "Transfer de credit"},
      {"31", "Transfer de debit"},
      {"42", "Plată în cont bancar"},
      {"48", "Card bancar"},
      {"49", "Debitare directă"},
      {"54", "Card de credit"},
      {"55", "Card de debit"},
      {"57", "Acord permanent"},
      {"58", "Transfer de credit SEPA"},
      {"59", "Debitare directă SEPA"},
      {"68", "Serviciu de plată online"},
      {"97", "Compensare între parteneri"},
      {"ZZZ", "Instrument convenit între părți"},
  };
  return nameOf(kNames, code);
}

std::string_view VatCategoryName(std::string_view code) {
  static constexpr Entry kNames[] = {
      {"S", "Cota standard"},
      {"Z", "Cota zero"},
      {"E", "Scutit"},
      {"AE", "Taxare inversă"},
      {"K", "Livrare intracomunitară scutită"},
      {"G", "Export în afara UE, scutit"},
      {"O", "În afara sferei TVA"},
      {"L", "IGIC (Insulele Canare)"},
      {"M", "IPSI (Ceuta și Melilla)"},
  };
  return nameOf(kNames, code);
}

std::string UnitName(std::string_view code) {
  static constexpr Entry kNames[] = {
      {"H87", "buc"},   {"C62", "buc"},    {"EA", "buc"},    {"XPP", "buc"},     {"KGM", "kg"},
      {"GRM", "g"},     {"TNE", "t"},      {"MTR", "m"},     {"KMT", "km"},      {"MTK", "m²"},
      {"MTQ", "m³"},    {"LTR", "l"},      {"HUR", "oră"},   {"DAY", "zi"},      {"MON", "lună"},
      {"ANN", "an"},    {"MIN", "min"},    {"KWH", "kWh"},   {"SET", "set"},     {"PR", "pereche"},
      {"XBX", "cutie"}, {"XPK", "pachet"}, {"XPX", "palet"}, {"LS", "forfetar"},
  };
  const std::string_view name = nameOf(kNames, code);
  return std::string(name.empty() ? code : name);
}

}  // namespace kelvarin::invoice

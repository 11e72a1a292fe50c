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
using ubl::code;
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

// codes, dates, identifiers of one token (read with code(), which takes
// out the invisible format characters)
constexpr std::size_t kCode = 64;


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
  a.charge = isTrue(code(cbc(n, "ChargeIndicator")));
  a.amount = amount(cbc(n, "Amount"), currency);
  a.baseAmount = amount(cbc(n, "BaseAmount"), currency);
  a.percent = code(cbc(n, "MultiplierFactorNumeric"));
  a.reasonCode = code(cbc(n, "AllowanceChargeReasonCode"));
  a.reason = text(cbc(n, "AllowanceChargeReason"));
  const pugi::xml_node cat = cac(n, "TaxCategory");
  a.vatCategory = code(cbc(cat, "ID"));
  a.vatPercent = code(cbc(cat, "Percent"));
  return a;
}

ItemDetails itemDetails(pugi::xml_node item, std::vector<LeftOut>& leftOut) {
  ItemDetails d;
  d.buyerId = code(cbc(cac(item, "BuyersItemIdentification"), "ID"), kMaxText);
  const pugi::xml_node standard = cbc(cac(item, "StandardItemIdentification"), "ID");
  d.standardId = code(standard, kMaxText);
  d.standardScheme = ubl::attribute(standard, "schemeID", 16);
  d.originCountry = code(cbc(cac(item, "OriginCountry"), "IdentificationCode"));
  // Past the cap, counted (and said in the view), never cut without a word.
  ubl::each(item, kCac, "CommodityClassification", [&](pugi::xml_node c) {
    const pugi::xml_node node = cbc(c, "ItemClassificationCode");
    if (!node || code(node).empty()) return;
    keep(leftOut, List::ItemClassifications, d.classifications,
         [&] { return Classification{code(node), ubl::attribute(node, "listID", 16)}; });
  });
  ubl::each(item, kCac, "AdditionalItemProperty", [&](pugi::xml_node p) {
    ItemProperty k{text(cbc(p, "Name")), text(cbc(p, "Value"))};
    if (k.name.empty() && k.value.empty()) return;
    keep(leftOut, List::ItemProperties, d.properties, [&] { return std::move(k); });
  });
  return d;
}

PriceDetails priceDetails(pugi::xml_node price, std::string_view currency) {
  PriceDetails p;
  // The price's own allowance is a discount: UBL has no charge on a price.
  const pugi::xml_node discount = cac(price, "AllowanceCharge");
  if (!discount) return p;
  p.gross = amount(cbc(discount, "BaseAmount"), currency);
  p.discount = amount(cbc(discount, "Amount"), currency);
  return p;
}

// The reference's cbc:ID.
std::string idOf(pugi::xml_node n) { return code(cbc(n, "ID"), kMaxText); }

// The base64 digits of an embedded file, counted without copying them.
std::uint64_t base64Size(pugi::xml_node n) {
  std::uint64_t digits = 0;
  auto count = [&](const char* s) {
    for (; *s != '\0'; ++s) {
      const char c = *s;
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '+' || c == '/' || c == '-' || c == '_') {
        ++digits;
      }
    }
  };
  count(n.value());
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) count(c.value());
  }
  return digits * 3 / 4;
}

Attachment attachment(pugi::xml_node n, std::size_t index) {
  Attachment a;
  a.index = index;
  a.id = idOf(n);
  a.typeCode = code(cbc(n, "DocumentTypeCode"));
  a.description = text(cbc(n, "DocumentDescription"));
  const pugi::xml_node att = cac(n, "Attachment");
  a.uri = text(cbc(cac(att, "ExternalReference"), "URI"));
  const pugi::xml_node bin = cbc(att, "EmbeddedDocumentBinaryObject");
  if (bin) {
    a.embedded = true;
    a.mimeCode = ubl::attribute(bin, "mimeCode", 128);
    a.filename = ubl::attribute(bin, "filename", 512);
    a.size = base64Size(bin);
  }
  return a;
}

Delivery delivery(pugi::xml_node n) {
  Delivery d;
  d.date = code(cbc(n, "ActualDeliveryDate"));
  const pugi::xml_node location = cac(n, "DeliveryLocation");
  d.locationId = idOf(location);
  d.address = ubl::address(cac(location, "Address"));
  d.partyName = text(cbc(cac(cac(n, "DeliveryParty"), "PartyName"), "Name"));
  return d;
}

Line line(pugi::xml_node n, std::string_view currency, std::vector<LeftOut>& leftOut) {
  Line l;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view local = localName(c);
    const std::string_view ns = namespaceOf(c);
    if (ns == kCbc) {
      if (local == "ID") {
        l.id = code(c);
      } else if (local == "Note") {
        if (l.note.empty()) l.note = text(c);
      } else if (local == "InvoicedQuantity" || local == "CreditedQuantity") {
        l.quantity = code(c);
        l.unitCode = ubl::attribute(c, "unitCode", 16);
      } else if (local == "LineExtensionAmount") {
        l.amount = amount(c, currency);
      } else if (local == "AccountingCost") {
        l.accountingCost = text(c);
      }
    } else if (ns == kCac) {
      if (local == "InvoicePeriod") {
        l.periodStart = code(cbc(c, "StartDate"));
        l.periodEnd = code(cbc(c, "EndDate"));
      } else if (local == "AllowanceCharge") {
        keep(leftOut, List::LineAllowanceCharges, l.allowanceCharges,
             [&] { return allowanceCharge(c, currency); });
      } else if (local == "Item") {
        l.name = text(cbc(c, "Name"));
        l.description = text(cbc(c, "Description"));
        l.sellerItemId = code(cbc(cac(c, "SellersItemIdentification"), "ID"));
        const pugi::xml_node cat = cac(c, "ClassifiedTaxCategory");
        l.vatCategory = code(cbc(cat, "ID"));
        l.vatPercent = code(cbc(cat, "Percent"));
        l.item = itemDetails(c, leftOut);
      } else if (local == "Price") {
        l.unitPrice = amount(cbc(c, "PriceAmount"), currency);
        l.baseQuantity = code(cbc(c, "BaseQuantity"));
        l.price = priceDetails(c, currency);
      } else if (local == "OrderLineReference") {
        l.orderLineId = code(cbc(c, "LineID"));
      } else if (local == "DocumentReference") {
        if (l.objectId.empty()) l.objectId = idOf(c);
      }
    }
  }
  return l;
}

PaymentMeans paymentMeans(pugi::xml_node n) {
  PaymentMeans p;
  p.code = code(cbc(n, "PaymentMeansCode"));
  p.paymentId = code(cbc(n, "PaymentID"), kMaxText);
  p.dueDate = code(cbc(n, "PaymentDueDate"));
  const pugi::xml_node account = cac(n, "PayeeFinancialAccount");
  p.iban = code(cbc(account, "ID"));
  p.accountName = text(cbc(account, "Name"));
  p.bank = code(cbc(cac(account, "FinancialInstitutionBranch"), "ID"));
  const pugi::xml_node mandate = cac(n, "PaymentMandate");
  p.mandateId = idOf(mandate);
  p.debitedAccount = code(cbc(cac(mandate, "PayerFinancialAccount"), "ID"));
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
  v.category = code(cbc(cat, "ID"));
  v.percent = code(cbc(cat, "Percent"));
  v.exemptionReasonCode = code(cbc(cat, "TaxExemptionReasonCode"));
  v.exemptionReason = text(cbc(cat, "TaxExemptionReason"));
  return v;
}

// An exact running sum that adds whole hundredths as integers while they
// fit, and anything else (more decimals, more digits) as a Decimal: the
// lines of a large invoice are added up at the cost of an integer each.
class RunningSum {
 public:
  void add(const DecimalView& v) {
    // Each term is below 10^17 and the sum kept below 2^62: no overflow.
    if (const auto c = v.scaled(2); c && cents_ < (1LL << 62) && cents_ > -(1LL << 62)) {
      cents_ += *c;
    } else {
      rest_ += Decimal(v);
    }
  }
  Decimal value() const {
    return rest_ + Decimal::Parse(std::to_string(cents_)).value_or(Decimal()).shifted(-2);
  }

 private:
  long long cents_ = 0;
  Decimal rest_;
};

// Adds up the lines' net amounts as they are read, each in its VAT group.
class SumsBuilder {
 public:
  void add(const std::string& net, std::string vatCategory, std::string vatPercent) {
    const auto amount = DecimalView::Read(net);
    if (!amount) {
      sums_.allNumbers = false;
      return;
    }
    net_.add(*amount);
    if (!sums_.byVatComplete) return;
    // A rate is matched by value ("19" is "19.00"); one not written is 0.
    const auto rate = DecimalView::Read(vatPercent).value_or(DecimalView{});
    for (std::size_t i = 0; i < sums_.byVat.size(); ++i) {
      LineSums::ByVat& g = sums_.byVat[i];
      if (g.category == vatCategory && Compare(g.rate.view(), rate) == 0) {
        groups_[i].add(*amount);
        return;
      }
    }
    if (sums_.byVat.size() == kMaxVatGroups) {
      sums_.byVatComplete = false;
      return;
    }
    sums_.byVat.push_back({std::move(vatCategory), std::move(vatPercent), Decimal(rate), {}});
    groups_.emplace_back().add(*amount);
  }

  LineSums take() {
    sums_.net = net_.value();
    for (std::size_t i = 0; i < sums_.byVat.size(); ++i) sums_.byVat[i].net = groups_[i].value();
    return std::move(sums_);
  }

 private:
  LineSums sums_;
  RunningSum net_;
  std::vector<RunningSum> groups_;
};

// The parts of a line that its sums need, for a line not kept.
void addToSums(SumsBuilder& sums, pugi::xml_node line, std::string_view currency) {
  const pugi::xml_node cat = cac(cac(line, "Item"), "ClassifiedTaxCategory");
  sums.add(amount(cbc(line, "LineExtensionAmount"), currency).value, code(cbc(cat, "ID")),
           code(cbc(cat, "Percent")));
}

// The root's cac children that fill the groups other than the lines, the
// parties, the sums and the payment; false for any other element.
bool readMore(Document& d, pugi::xml_node c, std::string_view local) {
  if (local == "ProjectReference") {
    d.references.project = idOf(c);
  } else if (local == "DespatchDocumentReference") {
    d.references.despatch = idOf(c);
  } else if (local == "ReceiptDocumentReference") {
    d.references.receipt = idOf(c);
  } else if (local == "OriginatorDocumentReference") {
    d.references.tender = idOf(c);
  } else if (local == "AdditionalDocumentReference") {
    const std::string type = code(cbc(c, "DocumentTypeCode"));
    if (!ubl::isAttachment(c, d.kind == Kind::CreditNote)) {
      if (type == "130") {
        d.references.invoicedObject = idOf(c);
        d.references.invoicedObjectScheme = ubl::attribute(cbc(c, "ID"), "schemeID", 16);
      } else {
        d.references.project = idOf(c);
      }
    } else {
      if (d.attachments.size() < kMaxAttachments) {
        d.attachments.push_back(attachment(c, d.attachmentCount));
      }
      ++d.attachmentCount;
    }
  } else if (local == "PayeeParty") {
    d.payee = ubl::party(c);
  } else if (local == "TaxRepresentativeParty") {
    d.taxRepresentative = ubl::party(c);
  } else if (local == "Delivery") {
    if (d.delivery.empty()) d.delivery = delivery(c);
  } else {
    return false;
  }
  return true;
}

// The root's children in one pass: a document of a million lines is
// walked once, not once for every field looked up.
Document fromRoot(pugi::xml_node root, Kind kind, const ReadOptions& options) {
  Document d;
  d.kind = kind;
  // The currency comes before every amount in UBL's order, but a document
  // that breaks the order still gets its amounts' currency right.
  d.currency = code(cbc(root, "DocumentCurrencyCode"), 8);
  d.taxCurrency = code(cbc(root, "TaxCurrencyCode"), 8);
  if (d.taxCurrency == d.currency) d.taxCurrency.clear();
  std::vector<pugi::xml_node> taxTotals;
  std::string_view cur = d.currency;
  SumsBuilder sums;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view local = localName(c);
    const std::string_view ns = namespaceOf(c);
    if (ns == kCac) {
      if (local == "InvoiceLine" || local == "CreditNoteLine") {
        ++d.lineCount;
        if (d.lines.size() < options.maxLines) {
          d.lines.push_back(line(c, cur, d.leftOut));
          const Line& l = d.lines.back();
          if (options.lineSums) sums.add(l.amount.value, l.vatCategory, l.vatPercent);
        } else if (options.lineSums) {
          addToSums(sums, c, cur);
        }
      } else if (local == "AccountingSupplierParty") {
        d.seller = ubl::party(cac(c, "Party"));
      } else if (local == "AccountingCustomerParty") {
        d.buyer = ubl::party(cac(c, "Party"));
      } else if (local == "InvoicePeriod") {
        d.periodStart = code(cbc(c, "StartDate"));
        d.periodEnd = code(cbc(c, "EndDate"));
        d.taxPointDateCode = code(cbc(c, "DescriptionCode"));
      } else if (local == "OrderReference") {
        d.orderReference = code(cbc(c, "ID"), kMaxText);
        d.references.salesOrder = code(cbc(c, "SalesOrderID"), kMaxText);
      } else if (readMore(d, c, local)) {
        // one of the groups below the main ones
      } else if (local == "ContractDocumentReference") {
        d.contractReference = code(cbc(c, "ID"), kMaxText);
      } else if (local == "BillingReference") {
        const pugi::xml_node ref = cac(c, "InvoiceDocumentReference");
        if (ref) {
          keep(d.leftOut, List::PrecedingInvoices, d.precedingInvoices, [&] {
            return Reference{code(cbc(ref, "ID"), kMaxText), code(cbc(ref, "IssueDate"))};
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
        d.number = code(c, kMaxText);
      } else if (local == "CustomizationID") {
        d.customizationId = text(c);
      } else if (local == "IssueDate") {
        d.issueDate = code(c);
      } else if (local == "DueDate") {
        d.dueDate = code(c);
      } else if (local == "TaxPointDate") {
        d.taxPointDate = code(c);
      } else if (local == "InvoiceTypeCode" || local == "CreditNoteTypeCode") {
        d.typeCode = code(c, kCode);
      } else if (local == "Note") {
        if (std::string t = text(c); !t.empty()) {
          keep(d.leftOut, List::Notes, d.notes, [&] { return std::move(t); });
        }
      } else if (local == "BuyerReference") {
        d.buyerReference = code(c, kMaxText);
      } else if (local == "AccountingCost") {
        d.accountingCost = text(c);
      }
    }
  }
  d.lineSums = sums.take();
  // Sums not made are sums that cannot be checked.
  if (!options.lineSums) d.lineSums.allNumbers = d.lineSums.byVatComplete = false;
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
  // A name that says "credit note" for a credit note, and only for one: a
  // CreditNote whose code is 380 is still a credit note.
  const std::string_view name = TypeCodeName(d.typeCode);
  const bool credit = d.creditNote();
  d.typeName = !name.empty() && IsCreditNoteCode(d.typeCode) == credit ? std::string(name)
               : credit ? std::string(TypeCodeName("381"))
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
  const bool invoice = local == "Invoice" && ns == ubl::kInvoiceNs;
  if (invoice || (local == "CreditNote" && ns == ubl::kCreditNoteNs)) {
    ubl::FormatCharacterTally tally;
    Document d = fromRoot(root, invoice ? Kind::Invoice : Kind::CreditNote, options);
    d.formatCharacters = tally.count();
    return d;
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
    case List::ItemClassifications:
    case List::ItemProperties:
      return kMaxItemEntries;
  }
  return 0;
}

std::size_t Document::leftOutOf(List list) const {
  for (const LeftOut& l : leftOut) {
    if (l.list == list) return l.count;
  }
  return 0;
}

bool IsCreditNoteCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"381", "396", "261", "81",  "83",  "262",
                                                "296", "308", "420", "458", "532"};
  for (std::string_view c : kCodes) {
    if (c == code) return true;
  }
  return false;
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

NoteParts SplitNote(std::string_view note) {
  if (note.size() < 2 || note[0] != '#') return {{}, note};
  const std::size_t end = note.find('#', 1);
  if (end == std::string_view::npos || end == 1 || end > 4) return {{}, note};
  const std::string_view subject = note.substr(1, end - 1);
  for (char c : subject) {
    if (c < 'A' || c > 'Z') return {{}, note};
  }
  std::string_view rest = note.substr(end + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return {subject, rest};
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

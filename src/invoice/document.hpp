// An e-Factura invoice read for people: the UBL 2.1 Invoice or CreditNote of a
// stored message (the ZIP that SPV hands out, or the XML itself) as plain
// data, for the invoice view and its PDF. Nothing is computed or rounded:
// every amount, quantity, rate and date is kept as the document writes it,
// and format.hpp turns them into Romanian text.
//
// Every text is UTF-8, whole (all its text and CDATA pieces, comments left
// out), with runs of white space collapsed to one space and cut to a bounded
// length. Elements are matched on their local name and their UBL namespace,
// whatever prefix the document gives them. Reading is bounded: the ZIP file,
// its entries, the bytes inflated (and their ratio to the bytes stored) and
// the elements of the XML are capped, a document with a DTD is refused (no
// entity is ever expanded beyond XML's predefined ones, nothing is
// fetched), and only the first kMaxLines lines are kept (lineCount says how
// many the document has). The file read is never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "invoice/decimal.hpp"
#include "util/error.hpp"

namespace kelvarin::invoice {

// An amount as written: the decimal text (a sign, digits, a point and
// decimals) and its currencyID (the document's currency when it has none).
// Both are empty when the document does not give the amount.
struct Amount {
  std::string value;
  std::string currency;

  bool empty() const { return value.empty(); }
  bool operator==(const Amount&) const = default;
};

struct Address {
  std::string street;            // StreetName
  std::string additionalStreet;  // AdditionalStreetName
  std::string city;              // CityName (CIUS-RO: "SECTOR1".."SECTOR6" in Bucharest)
  std::string county;            // CountrySubentity ("RO-CJ", "RO-B", ...)
  std::string postalCode;        // PostalZone
  std::string country;           // Country/IdentificationCode ("RO")
  // AddressLine/Line: a third line of the address (a building, a floor).
  std::string line = {};

  bool operator==(const Address&) const = default;
};

struct Party {
  // PartyLegalEntity/RegistrationName, else the first PartyName/Name.
  std::string name;
  // The first PartyName/Name when it differs from name (a trading name).
  std::string tradingName;
  // The tax identifier: the PartyTaxScheme/CompanyID whose TaxScheme/ID is
  // "VAT", else any other PartyTaxScheme/CompanyID (public bodies often give
  // their CIF with an empty or misspelt scheme), else
  // PartyLegalEntity/CompanyID, else the first PartyIdentification/ID.
  std::string taxId;
  // The VAT identifier alone (PartyTaxScheme with TaxScheme/ID "VAT").
  std::string vatId;
  // PartyLegalEntity/CompanyID: in Romania the trade register number
  // ("J12/1843/2011"), or the CIF of a firm outside VAT.
  std::string registration;
  // PartyLegalEntity/CompanyLegalForm (share capital and the like).
  std::string legalForm;
  // Every identifier the party gives, in document order: each
  // PartyTaxScheme/CompanyID, PartyLegalEntity/CompanyID and
  // PartyIdentification/ID. Who a party is is decided on all of them.
  std::vector<std::string> ids;
  Address address;
  std::string contactName;  // Contact/Name
  std::string phone;        // Contact/Telephone
  std::string email;        // Contact/ElectronicMail

  bool operator==(const Party&) const = default;
};

// A discount (allowance) or a charge, of the document or of one line.
struct AllowanceCharge {
  bool charge = false;      // ChargeIndicator: true a charge, false an allowance
  Amount amount;            // Amount
  Amount baseAmount;        // BaseAmount
  std::string percent;      // MultiplierFactorNumeric
  std::string reasonCode;   // AllowanceChargeReasonCode
  std::string reason;       // AllowanceChargeReason
  std::string vatCategory;  // TaxCategory/ID (document level only)
  std::string vatPercent;   // TaxCategory/Percent

  bool operator==(const AllowanceCharge&) const = default;
};

// A classification of an item: its code and the scheme it is in
// (ItemClassificationCode and its listID: "STI", "CV" for CPV, "HS"...).
struct Classification {
  std::string code;
  std::string scheme;

  bool operator==(const Classification&) const = default;
};

// One property of an item (AdditionalItemProperty): "Culoare": "roșu".
struct ItemProperty {
  std::string name;
  std::string value;

  bool operator==(const ItemProperty&) const = default;
};

// Who the item is to the buyer and to the world, besides the seller's code.
struct ItemDetails {
  std::string buyerId;         // BuyersItemIdentification/ID
  std::string standardId;      // StandardItemIdentification/ID (a GTIN...)
  std::string standardScheme;  // its schemeID ("0160" for a GTIN)
  std::vector<Classification> classifications;  // CommodityClassification, each
  std::string originCountry;                    // OriginCountry/IdentificationCode
  std::vector<ItemProperty> properties;         // AdditionalItemProperty, each

  bool operator==(const ItemDetails&) const = default;
};

// How the net unit price came about: the gross price and the discount
// taken off it (Price/AllowanceCharge).
struct PriceDetails {
  Amount gross;     // BaseAmount: the price before the discount
  Amount discount;  // Amount: the discount off one unit

  bool empty() const { return gross.empty() && discount.empty(); }
  bool operator==(const PriceDetails&) const = default;
};

struct Line {
  std::string id;            // cbc:ID, the line's position as written
  std::string name;          // Item/Name
  std::string description;   // Item/Description
  std::string note;          // cbc:Note
  std::string sellerItemId;  // Item/SellersItemIdentification/ID
  std::string quantity;      // InvoicedQuantity or CreditedQuantity
  std::string unitCode;      // its unitCode (UN/ECE Rec. 20: "H87", "KGM")
  Amount unitPrice;          // Price/PriceAmount (net of the price discount)
  std::string baseQuantity;  // Price/BaseQuantity: the quantity the price is for
  std::string vatCategory;   // Item/ClassifiedTaxCategory/ID ("S", "Z", "AE"...)
  std::string vatPercent;    // Item/ClassifiedTaxCategory/Percent
  Amount amount;             // LineExtensionAmount, without VAT
  std::vector<AllowanceCharge> allowanceCharges;  // of this line
  std::string periodStart;                        // InvoicePeriod/StartDate
  std::string periodEnd;                          // InvoicePeriod/EndDate
  ItemDetails item = {};  // what identifies, classifies and describes the item
  PriceDetails price = {};
  std::string accountingCost = {};  // AccountingCost: the buyer's account for the line
  std::string orderLineId = {};     // OrderLineReference/LineID
  std::string objectId = {};        // DocumentReference/ID: the line's invoiced object

  bool operator==(const Line&) const = default;
};

// One row of the VAT breakdown (TaxTotal/TaxSubtotal).
struct VatSubtotal {
  Amount taxable;                   // TaxableAmount
  Amount tax;                       // TaxAmount
  std::string category;             // TaxCategory/ID
  std::string percent;              // TaxCategory/Percent
  std::string exemptionReasonCode;  // TaxCategory/TaxExemptionReasonCode
  std::string exemptionReason;      // TaxCategory/TaxExemptionReason

  bool operator==(const VatSubtotal&) const = default;
};

// LegalMonetaryTotal.
struct Totals {
  Amount lineExtension;  // sum of the lines
  Amount allowances;     // AllowanceTotalAmount
  Amount charges;        // ChargeTotalAmount
  Amount taxExclusive;   // without VAT
  Amount taxInclusive;   // with VAT
  Amount prepaid;        // PrepaidAmount
  Amount rounding;       // PayableRoundingAmount
  Amount payable;        // PayableAmount

  bool operator==(const Totals&) const = default;
};

struct PaymentMeans {
  std::string code;         // PaymentMeansCode (UNCL 4461: "30", "42", "58"...)
  std::string paymentId;    // PaymentID: the reference to quote when paying
  std::string iban;         // PayeeFinancialAccount/ID
  std::string accountName;  // PayeeFinancialAccount/Name
  std::string bank;         // PayeeFinancialAccount/FinancialInstitutionBranch/ID
  std::string dueDate;      // PaymentDueDate
  // A direct debit: the mandate's reference (PaymentMandate/ID) and the
  // buyer's account to be debited (PaymentMandate/PayerFinancialAccount/ID).
  std::string mandateId = {};
  std::string debitedAccount = {};

  bool operator==(const PaymentMeans&) const = default;
};

// A document the invoice refers to: the invoice a credit note or a
// corrected invoice corrects (BillingReference/InvoiceDocumentReference).
struct Reference {
  std::string id;
  std::string issueDate;

  bool operator==(const Reference&) const = default;
};

// Where and when the goods or services were delivered (cac:Delivery).
struct Delivery {
  std::string date;        // ActualDeliveryDate
  std::string locationId;  // DeliveryLocation/ID
  Address address;         // DeliveryLocation/Address
  std::string partyName;   // DeliveryParty/PartyName/Name: to whom

  bool empty() const { return *this == Delivery{}; }
  bool operator==(const Delivery&) const = default;
};

// The other documents the invoice names besides the order and the
// contract (kept in Document itself).
struct DocumentReferences {
  std::string project;     // ProjectReference/ID (in a credit note: an additional
                           // reference of type 50)
  std::string salesOrder;  // OrderReference/SalesOrderID: the seller's order number
  std::string despatch;    // DespatchDocumentReference/ID: the despatch advice
  std::string receipt;     // ReceiptDocumentReference/ID: the receiving advice
  std::string tender;      // OriginatorDocumentReference/ID: the tender or lot
  // AdditionalDocumentReference of type 130: the object invoiced (a meter,
  // a subscription) and the scheme of its identifier.
  std::string invoicedObject;
  std::string invoicedObjectScheme;

  bool empty() const { return *this == DocumentReferences{}; }
  bool operator==(const DocumentReferences&) const = default;
};

// A document attached to the invoice or named by it (an
// AdditionalDocumentReference other than the invoiced object): embedded
// in the XML as base64, or a link. The bytes are not kept here: they are
// read again from the file when the user opens or saves them
// (attachment.hpp).
struct Attachment {
  std::size_t index = 0;    // its place among the document's attachments
  std::string id;           // cbc:ID
  std::string typeCode;     // DocumentTypeCode ("916": a supporting document)
  std::string description;  // DocumentDescription
  std::string uri;          // Attachment/ExternalReference/URI: shown, never fetched
  bool embedded = false;    // Attachment/EmbeddedDocumentBinaryObject present
  std::string mimeCode;     // its mimeCode, as written
  std::string filename;     // its filename, as written
  // The bytes the base64 text decodes to (white space skipped), as far as
  // the text goes; an attachment past kMaxAttachmentBytes still says its
  // size here.
  std::uint64_t size = 0;

  bool operator==(const Attachment&) const = default;
};

enum class Kind { Invoice, CreditNote };

// The repeated groups of a document kept only up to a cap each (Cap): the
// entries past it are counted, never read, so that no document can make the
// reading, the view or its PDF grow without bound. Lines have their own cap
// (kMaxLines, Document::lineCount).
enum class List : std::uint8_t {
  AllowanceCharges,      // of the document
  LineAllowanceCharges,  // of one line (the cap is per line)
  Vat,                   // rows of the VAT breakdown
  PaymentMeans,
  PaymentTerms,
  Notes,
  PrecedingInvoices,
  ItemClassifications,  // of one line's item (the cap is per line)
  ItemProperties,       // of one line's item (the cap is per line)
};

// How many entries of a list are kept at most.
std::size_t Cap(List list);

// The entries of a list that were left out: counted past its cap.
struct LeftOut {
  List list;
  std::size_t count = 0;

  bool operator==(const LeftOut&) const = default;
};
// True for the type codes of UNTDID 1001 that EN 16931 counts as credit
// notes (381 "credit note", 396 "factored credit note", 261 "self-billed
// credit note", 81, 83, 262, 296, 308, 420, 458, 532): a document with one
// gives money back, whichever root (Invoice or CreditNote) it comes in.
bool IsCreditNoteCode(std::string_view code);

// The net amounts of every line of a document, kept or not (Document::lines
// keeps only the first ones), added up exactly while it is read: the sums a
// document's totals are checked against (totals_check.hpp).
struct LineSums {
  // Lines of one VAT category and rate (Item/ClassifiedTaxCategory).
  struct ByVat {
    std::string category;
    std::string percent;  // as the first line of the group writes it
    Decimal rate;         // its value (0 when not written)
    Decimal net;
  };
  Decimal net;              // every line's LineExtensionAmount
  bool allNumbers = true;   // false when one line's amount is missing or no decimal
  std::vector<ByVat> byVat;  // in the order first met
  bool byVatComplete = true;  // false past kMaxVatGroups groups (a hostile document)
};
inline constexpr std::size_t kMaxVatGroups = 64;

struct Document {
  Kind kind = Kind::Invoice;  // the root element
  // InvoiceTypeCode or CreditNoteTypeCode ("380", "381", "384", "389",
  // "751"...), and its meaning in Romanian ("Factură", "Notă de credit",
  // "Factură corectată"...); for a code without a known meaning, or one
  // whose meaning disagrees with creditNote(), "Notă de credit" for a
  // credit note and "Factură" for any other.
  std::string typeCode;
  std::string typeName;
  std::string customizationId;  // CustomizationID (CIUS-RO's own text)
  std::string number;           // cbc:ID
  std::string issueDate;        // IssueDate, as written (YYYY-MM-DD)
  // cbc:DueDate, else the first PaymentMeans/PaymentDueDate.
  std::string dueDate;
  std::string taxPointDate;  // TaxPointDate
  std::string currency;      // DocumentCurrencyCode
  // TaxCurrencyCode, when the VAT is also stated in another currency (an
  // invoice in EUR with its VAT in RON); else empty.
  std::string taxCurrency;
  std::string periodStart;                   // InvoicePeriod/StartDate
  std::string periodEnd;                     // InvoicePeriod/EndDate
  std::string buyerReference;                // BuyerReference
  std::string orderReference;                // OrderReference/ID
  std::string contractReference;             // ContractDocumentReference/ID
  std::vector<Reference> precedingInvoices;  // BillingReference
  std::vector<std::string> notes;            // cbc:Note, each

  Party seller;  // AccountingSupplierParty/Party
  Party buyer;   // AccountingCustomerParty/Party

  // The lines in document order, the first kMaxLines of them (or as many as
  // ReadOptions::maxLines says); lineCount is how many the document has.
  std::vector<Line> lines;
  std::size_t lineCount = 0;

  std::vector<AllowanceCharge> allowanceCharges;  // of the document
  // The VAT breakdown: the subtotals of the TaxTotal in the document's
  // currency, in document order.
  std::vector<VatSubtotal> vat;
  // The VAT total in the document's currency, and in the VAT currency when
  // the document has one (TaxCurrencyCode); else the second is empty.
  Amount vatTotal;
  Amount vatTotalInTaxCurrency;
  Totals totals;
  std::vector<PaymentMeans> paymentMeans;
  std::vector<std::string> paymentTerms;  // PaymentTerms/Note, each

  // The lists cut at their cap, in the order the cuts were met; empty when
  // every list is whole.
  std::vector<LeftOut> leftOut;
  // How many entries of this list were left out (0 when it is whole).
  std::size_t leftOutOf(List list) const;
  // The lines' net amounts added up, over all lineCount lines; when
  // ReadOptions::lineSums is false, left at zero with allNumbers and
  // byVatComplete false (nothing to check the totals against).
  LineSums lineSums;
  // How many invisible format characters (bidi controls, zero-width
  // characters, U+FEFF) the document's texts held: each was taken out of
  // the numbers, codes, identifiers and amounts, and shown as "[U+202E]"
  // in free texts, so that none can reorder what is shown.
  std::size_t formatCharacters = 0;

  // What the document says besides the above, each where it has it.
  // InvoicePeriod/DescriptionCode: which date the VAT falls due on (UNTDID
  // 2005: "3" the invoice's date, "35" the delivery's, "432" the payment's).
  std::string taxPointDateCode = {};
  std::string accountingCost = {};  // AccountingCost: the buyer's accounting reference
  DocumentReferences references = {};
  Party payee = {};               // PayeeParty: who is paid, when not the seller
  Party taxRepresentative = {};   // TaxRepresentativeParty: the seller's tax representative
  Delivery delivery = {};         // the first cac:Delivery
  // The attachments in document order, the first kMaxAttachments of them;
  // attachmentCount is how many the document has.
  std::vector<Attachment> attachments = {};
  std::size_t attachmentCount = 0;

  // True when not every line of the document is in `lines`.
  bool linesCut() const { return lines.size() < lineCount; }
  // A credit note by its root or by its type code (IsCreditNoteCode).
  bool creditNote() const { return kind == Kind::CreditNote || IsCreditNoteCode(typeCode); }
};

// What is read at most.
inline constexpr std::uint64_t kMaxZipBytes = 64ull << 20;  // the ZIP file itself
inline constexpr std::uint64_t kMaxXmlBytes = 16ull << 20;  // one XML, inflated or not
inline constexpr std::size_t kMaxLines = 5000;              // lines kept in a Document
inline constexpr std::size_t kMaxText = 4096;               // bytes of one text field
inline constexpr std::size_t kMaxAttachments = 100;          // attachments kept in a Document
inline constexpr std::size_t kMaxItemEntries = 50;  // classifications or properties of one item
// Elements (strictly: "<" characters) in one XML: a million lines of the
// smallest shape fit, and a real invoice of ten thousand lines has half a
// million; the tree pugixml builds stays within some 100 MB.
inline constexpr std::size_t kMaxElements = 1'500'000;

struct ReadOptions {
  // Lines kept; the others are only counted. The summary keeps none.
  std::size_t maxLines = kMaxLines;
  // Whether Document::lineSums is filled (from every line); the summary
  // needs none.
  bool lineSums = true;
};

// The error kinds (util::Error::kind()) of a document that cannot be read;
// the error's text is one plain Romanian line for the user, beginning with
// "Factura nu poate fi afișată: ".
inline constexpr std::string_view kErrUnreadable = "invoice-unreadable";  // no such file, no access
inline constexpr std::string_view kErrDamaged = "invoice-damaged";     // not a sound ZIP, bad XML
inline constexpr std::string_view kErrTooLarge = "invoice-too-large";  // past the caps above
inline constexpr std::string_view kErrNotInvoice = "invoice-not-ubl";  // no UBL Invoice/CreditNote
inline constexpr std::string_view kErrDtd = "invoice-dtd";  // a DOCTYPE (entities) in the XML

// The document in an XML text (a byte-order mark at its start is fine).
util::Result<Document> ParseXml(std::string_view xml, const ReadOptions& options = {});

// The invoice in an e-Factura ZIP: its XML entry, never the signature
// ("semnatura_…"). A link in place of the file is not followed.
util::Result<Document> ReadZip(const std::filesystem::path& zip, const ReadOptions& options = {});

// A stored file, ZIP or XML, told apart by its first bytes.
util::Result<Document> ReadFile(const std::filesystem::path& file, const ReadOptions& options = {});

// The Romanian meaning of an invoice type code (UNTDID 1001): "380" →
// "Factură", "384" → "Factură corectată"...; empty for a code not known.
std::string_view TypeCodeName(std::string_view code);
// The Romanian meaning of a payment means code (UNCL 4461): "42" → "Plată
// în cont bancar"...; empty when not known.
std::string_view PaymentMeansName(std::string_view code);
// The Romanian meaning of a VAT category (UNCL 5305): "S" → "Cota
// standard", "AE" → "Taxare inversă"...; empty when not known.
std::string_view VatCategoryName(std::string_view code);
// A note as a subject and a text. A note may begin with its subject code
// (UNTDID 4451, three capital letters) between two "#": "#AAK#Plata în 30
// de zile" is about payment terms. A note without one has no subject.
struct NoteParts {
  std::string_view subject;
  std::string_view text;
};
NoteParts SplitNote(std::string_view note);

// A short Romanian name of a unit code (UN/ECE Rec. 20): "H87" → "buc",
// "KGM" → "kg"...; the code itself when not known.
std::string UnitName(std::string_view code);

}  // namespace kelvarin::invoice

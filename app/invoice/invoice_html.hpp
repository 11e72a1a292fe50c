// The invoice view's document: an e-Factura invoice, or a stored message's
// details, as the HTML that a QTextDocument shows, prints and writes as a
// PDF. Romanian labels; amounts, quantities and dates as a Romanian reader
// writes them. Qt-free: built on the thread that read the invoice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "anaf/message.hpp"
#include "invoice/document.hpp"

namespace kelvarin::app {

namespace texts::invoice_view {
inline constexpr const char* kSeller = "Furnizor";
inline constexpr const char* kBuyer = "Client";
inline constexpr const char* kNumber = "Număr";
inline constexpr const char* kIssueDate = "Data emiterii";
inline constexpr const char* kDueDate = "Data scadenței";
inline constexpr const char* kTaxPointDate = "Data exigibilității TVA";
inline constexpr const char* kCurrency = "Moneda";
inline constexpr const char* kTaxCurrency = "Moneda TVA";
inline constexpr const char* kPeriod = "Perioada facturată";
inline constexpr const char* kOrder = "Comanda";
inline constexpr const char* kContract = "Contractul";
inline constexpr const char* kBuyerReference = "Referința clientului";
inline constexpr const char* kCorrects = "Corectează factura";
inline constexpr const char* kTaxId = "CIF";
inline constexpr const char* kRegistration = "Nr. Reg. Com.";
inline constexpr const char* kAddress = "Adresa";
inline constexpr const char* kContact = "Contact";
inline constexpr const char* kLines = "Linii";
inline constexpr const char* kLinesLegend =
    "Nr. și denumire; cantitate × preț unitar, TVA (categorie și cotă) și valoarea fără TVA";
inline constexpr const char* kLineVat = "TVA";
inline constexpr const char* kMoreLines = "Se încarcă celelalte {} linii…";
inline constexpr const char* kLineAmount = "Valoare";
inline constexpr const char* kAllowances = "Reduceri și taxe la nivel de document";
inline constexpr const char* kAllowance = "Reducere";
inline constexpr const char* kCharge = "Taxă suplimentară";
inline constexpr const char* kReason = "Motiv";
inline constexpr const char* kBase = "Bază";
inline constexpr const char* kPercent = "Procent";
inline constexpr const char* kVatBreakdown = "Defalcarea TVA";
inline constexpr const char* kVatCategory = "Categorie";
inline constexpr const char* kVatRate = "Cota";
inline constexpr const char* kVatTaxable = "Bază impozabilă";
inline constexpr const char* kVatAmount = "TVA";
inline constexpr const char* kVatExemption = "Motivul scutirii";
inline constexpr const char* kTotals = "Totaluri";
inline constexpr const char* kTotalLines = "Total linii";
inline constexpr const char* kTotalAllowances = "Reduceri";
inline constexpr const char* kTotalCharges = "Taxe suplimentare";
inline constexpr const char* kTotalWithoutVat = "Total fără TVA";
inline constexpr const char* kTotalVat = "TVA";
inline constexpr const char* kTotalVatIn = "TVA în {}";
inline constexpr const char* kTotalWithVat = "Total cu TVA";
inline constexpr const char* kTotalPrepaid = "Plătit în avans";
inline constexpr const char* kTotalRounding = "Rotunjire";
inline constexpr const char* kTotalPayable = "De plată";
inline constexpr const char* kPayment = "Plata";
inline constexpr const char* kPaymentMeans = "Modalitate";
inline constexpr const char* kIban = "IBAN";
inline constexpr const char* kAccountName = "Titularul contului";
inline constexpr const char* kBank = "Banca";
inline constexpr const char* kPaymentId = "Referința plății";
inline constexpr const char* kPaymentTerms = "Termeni de plată";
inline constexpr const char* kNotes = "Note";
inline constexpr const char* kLineNote = "Notă";
inline constexpr const char* kSellerItemId = "Cod";
inline constexpr const char* kPer = "pentru {}";

// The details of a stored message other than an invoice.
inline constexpr const char* kMessage = "Mesaj SPV";
inline constexpr const char* kMetaId = "ID";
inline constexpr const char* kMetaTip = "Tip";
inline constexpr const char* kMetaCif = "CIF";
inline constexpr const char* kMetaDate = "Data creării";
inline constexpr const char* kMetaRequest = "ID solicitare";
inline constexpr const char* kMetaDetails = "Detalii";
inline constexpr const char* kMetaFile = "Fișier";
inline constexpr const char* kMetaForwarded = "Trimis la orvane";
inline constexpr const char* kYes = "da";
inline constexpr const char* kNo = "nu";
}  // namespace texts::invoice_view

// The text with &, <, > and " written as HTML entities.
std::string htmlEscape(std::string_view text);

// An amount as every part of the window shows it: "1.234,56 RON"; one that
// is not a decimal as written, marked " (nu este un număr)" so that "12,34"
// is never read as twelve; empty for an empty amount.
std::string AmountText(std::string_view value, std::string_view currency);
inline std::string AmountText(const invoice::Amount& a) { return AmountText(a.value, a.currency); }

// The warning above an invoice whose sums do not add up ("Totalurile
// facturii nu se potrivesc: …", each sum with its two figures and the
// difference); empty when all add up.
std::string TotalsWarning(const invoice::Document& d);

// The whole invoice: type and number, the warnings (sums that do not add
// up, invisible characters), dates and currency, both parties, the lines,
// document-level allowances and charges, the VAT breakdown, the totals,
// payment and notes. A credit note says so under its title and labels its
// payable "De restituit". Sections the document does not fill are left
// out. With firstLines, an invoice of more lines stops after them with a
// line saying the rest is on its way: the first screenful of a long
// invoice, shown while the whole one is built.
std::string InvoiceHtml(const invoice::Document& d, std::size_t firstLines = SIZE_MAX);

// What the pane says of a stored message: its six fields, its file and
// whether it was forwarded; first a line of its own (an error, say) when
// given.
struct MessageDetails {
  anaf::Message message;
  std::string file;
  bool forwarded = false;
};
std::string DetailsHtml(const MessageDetails& m, std::string_view firstLine = {});

}  // namespace kelvarin::app

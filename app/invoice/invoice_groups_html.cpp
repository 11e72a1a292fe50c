/*
 * Builds the HTML pieces and the label and value rows for the optional groups of an invoice, which
 * InvoiceHtml fits into its page. The functions that return Rows keep rows with empty values and
 * rely on whoever draws them to drop those; the ones that draw a whole group as HTML return an
 * empty string when it is absent, so their result can be appended without a test. Text is put
 * together plain and escaped last, through valueHtml or e, so that nothing is escaped twice. No
 * state is kept between calls.
 */
#include "app/invoice/invoice_groups_html.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "app/invoice/invoice_html.hpp"
#include "app/texts.hpp"
#include "util/outside_text.hpp"
#include "invoice/format.hpp"

namespace kelvarin::app::groups {

namespace g = texts::invoice_groups;
namespace t = texts::invoice_view;

namespace {

std::string e(std::string_view s) { return htmlEscape(s); }
// A value of the document: escaped and isolated, its invisible characters
// shown, through the HTML door.
std::string valueHtml(std::string_view s) {
  return util::outside::Html(s, util::outside::Kind::Free, util::outside::kWhole, /*lines=*/true)
      .text;
}

// The same look as the view's other label: value tables.
std::string rowsHtml(const Rows& rows) {
  std::string out;
  for (const auto& [label, value] : rows) {
    if (value.empty()) continue;
    out += fmt::format("<tr><td class=\"muted\">{}:&nbsp;</td><td>{}</td></tr>", e(label),
                       valueHtml(value));
  }
  // When every value was empty the result is an empty string, not a table without rows.
  return out.empty() ? out : "<table cellspacing=\"0\" cellpadding=\"2\">" + out + "</table>";
}

std::string joined(std::initializer_list<std::string_view> parts, std::string_view sep) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// "Nume (ID)": a party named by what identifies it best.
std::string partyLine(const invoice::Party& p) {
  // The tax id wins, then the first other identifier, then the name itself. A party "Alfa" with
  // tax id "123" becomes "Alfa (123)"; with no identifier at all, id equals the name and the test
  // below prints "Alfa" once instead of "Alfa (Alfa)".
  const std::string& id = !p.taxId.empty() ? p.taxId : (p.ids.empty() ? p.name : p.ids.front());
  if (p.name.empty()) return id;
  if (id.empty() || id == p.name) return p.name;
  return fmt::format("{} ({})", p.name, id);
}

std::string taxPointText(std::string_view code) {
  const char* words = code == "3"     ? g::kTaxPointOnIssue
                      : code == "35"  ? g::kTaxPointOnDelivery
                      : code == "432" ? g::kTaxPointOnPayment
                                      : nullptr;
  // A code outside the three known ones is shown as it was written rather than dropped.
  if (words == nullptr) return std::string(code);
  return fmt::format("{} ({})", words, code);
}

std::string muted(std::string_view label, std::string_view value) {
  // The test has to come before the break and the label are added: lineGroupsHtml calls this for
  // field after field without checking them first.
  if (value.empty()) return {};
  return fmt::format("<br><span class=\"muted\">{}: {}</span>", e(label), valueHtml(value));
}

// A code with the scheme it is in: "12344321 (STI)".
std::string withScheme(std::string_view code, std::string_view scheme) {
  if (scheme.empty()) return std::string(code);
  return fmt::format("{} ({})", code, scheme);
}

}  // namespace

Rows referenceRows(const invoice::Document& d) {
  const invoice::DocumentReferences& r = d.references;
  // Absent references stay in the list as empty values; Pairs::add drops them when InvoiceHtml
  // copies the rows into its header table.
  return {
      {g::kTaxPointCode, d.taxPointDateCode.empty() ? "" : taxPointText(d.taxPointDateCode)},
      {g::kAccountingCost, d.accountingCost},
      {g::kProject, r.project},
      {g::kSalesOrder, r.salesOrder},
      {g::kDespatch, r.despatch},
      {g::kReceipt, r.receipt},
      {g::kTender, r.tender},
      {g::kInvoicedObject, withScheme(r.invoicedObject, r.invoicedObjectScheme)},
  };
}

std::string taxRepresentativeHtml(const invoice::Document& d) {
  const invoice::Party& p = d.taxRepresentative;
  if (p.name.empty() && p.ids.empty()) return {};
  return fmt::format("<p class=\"l\"><span class=\"muted\">{}:</span> <b>{}</b></p>",
                     e(g::kTaxRepresentative), valueHtml(p.name)) +
         rowsHtml({{t::kTaxId, p.taxId}, {t::kAddress, invoice::FormatAddress(p.address)}});
}

std::string deliveryHtml(const invoice::Document& d) {
  const invoice::Delivery& v = d.delivery;
  if (v.empty()) return {};
  return fmt::format("<h3>{}</h3>", e(g::kDelivery)) +
         rowsHtml({{g::kDeliveryDate, invoice::FormatDate(v.date)},
                   {g::kDeliveryPlace, invoice::FormatAddress(v.address)},
                   {g::kDeliveryLocationId, v.locationId},
                   {g::kDeliveryParty, v.partyName}});
}

std::string lineGroupsHtml(const invoice::Line& l) {
  const invoice::ItemDetails& item = l.item;
  std::string out = muted(g::kBuyerItemId, item.buyerId);
  // A GTIN is said so; another scheme is named by its code.
  if (item.standardScheme == "0160") {
    out += muted(g::kGtin, item.standardId);
  } else {
    out += muted(g::kStandardItemId, withScheme(item.standardId, item.standardScheme));
  }
  std::string classes;
  // All classifications share one row: code A in scheme X followed by code B without a scheme
  // reads "A (X), B".
  for (const auto& c : item.classifications) {
    classes += (classes.empty() ? "" : ", ") + withScheme(c.code, c.scheme);
  }
  out += muted(g::kClassification, classes);
  out += muted(g::kOrigin, item.originCountry);
  for (const auto& p : item.properties) out += muted(p.name, p.value);
  if (!l.price.empty()) {
    std::string price = AmountText(l.price.gross);
    // The discount goes into the same row as the gross price, after a comma, so it needs no label
    // row of its own.
    if (!l.price.discount.empty()) {
      price = joined({price, std::string(g::kPriceDiscount) + " " +
                                 AmountText(l.price.discount)},
                     ", ");
    }
    out += muted(g::kGrossPrice, price);
  }
  out += muted(g::kLineAccountingCost, l.accountingCost);
  out += muted(g::kOrderLine, l.orderLineId);
  out += muted(g::kLineObject, l.objectId);
  return out;
}

Rows paymentRows(const invoice::Document& d, const invoice::PaymentMeans& p) {
  // Without a payee the row gets an empty value and is dropped later. InvoiceHtml calls this once
  // for each payment means, so a payee is repeated beside every account.
  const bool payee = !d.payee.name.empty() || !d.payee.ids.empty();
  return {
      {g::kPayee, payee ? partyLine(d.payee) : std::string()},
      {g::kMandate, p.mandateId},
      {g::kDebitedAccount, p.debitedAccount},
  };
}

std::string payeeOnlyHtml(const invoice::Document& d) {
  if (d.payee.name.empty() && d.payee.ids.empty()) return {};
  return rowsHtml({{g::kPayee, partyLine(d.payee)}});
}

std::string noteHtml(std::string_view note) {
  const invoice::NoteParts parts = invoice::SplitNote(note);
  // Without a subject the note is printed whole, as it was given, and not from the split parts.
  if (parts.subject.empty()) return "<p>" + valueHtml(note) + "</p>";
  // Starts as the bare code, so a subject missing from kNoteSubjects is still shown, only without
  // words.
  std::string subject(parts.subject);
  for (const auto& s : g::kNoteSubjects) {
    if (parts.subject == s.code) {
      subject = fmt::format("{} ({})", s.name, s.code);
      break;
    }
  }
  return fmt::format("<p><b>{}:</b> {}</p>", e(subject), valueHtml(parts.text));
}

std::string sizeText(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format(fmt::runtime(g::kBytes), bytes);
  // Adding 512 before the division rounds to the nearest KB: 1535 bytes give 1, 1536 give 2.
  if (bytes < (1u << 20)) return fmt::format(fmt::runtime(g::kKiB), (bytes + 512) / 1024);
  // Tenths of a MB, written the Romanian way.
  const std::uint64_t tenths = (bytes * 10 + (1u << 19)) >> 20;
  // Traced for 1572864 bytes: ten times that plus half a MB is 16252928, and the shift by 20
  // leaves 15 tenths, written "1,5". Whole numbers throughout keep the comma independent of any
  // locale.
  return fmt::format(fmt::runtime(g::kMiB), fmt::format("{},{}", tenths / 10, tenths % 10));
}

std::string attachmentsHtml(const invoice::Document& d, bool onScreen) {
  if (d.attachments.empty()) return {};
  std::string out = fmt::format("<h3>{}</h3>", e(g::kAttachments));
  // The document's own count can exceed the entries kept in the list; the reader is told so before
  // the table.
  if (d.attachments.size() < d.attachmentCount) {
    out += "<p><b>" +
           e(fmt::format(fmt::runtime(g::kMoreAttachments), d.attachments.size(),
                         invoice::FormatDecimal(std::to_string(d.attachmentCount)))) +
           "</b></p>";
  }
  out += fmt::format(
      "<table width=\"100%\" border=\"1\" cellspacing=\"0\" cellpadding=\"3\" "
      "style=\"border-collapse: collapse; border-color: #9a9a9a;\">"
      "<tr><th>{}</th><th>{}</th><th>{}</th><th>{}</th><th>{}</th></tr>",
      e(g::kAttachmentId), e(g::kAttachmentDescription), e(g::kAttachmentFile),
      e(g::kAttachmentType), e(g::kAttachmentSize));
  bool embedded = false;
  for (const invoice::Attachment& a : d.attachments) {
    std::string file = valueHtml(a.filename);
    if (!a.uri.empty()) {
      // A link is only text: nothing in the view fetches or opens it.
      file += (file.empty() ? "" : "<br>") +
              e(fmt::format(fmt::runtime(g::kAttachmentLink), a.uri));
    }
    // Remembers whether at least one row had an embedded file, which decides on the hint under the
    // table.
    embedded = embedded || a.embedded;
    // Five cells, in the order of the headings above. The size is filled in only for an embedded
    // file; other rows leave the cell blank.
    out += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td align=\"right\">{}</td></tr>",
        valueHtml(a.id), valueHtml(a.description), file, valueHtml(a.mimeCode),
        a.embedded ? e(sizeText(a.size)) : "");
  }
  out += "</table>";
  if (embedded && onScreen) out += fmt::format("<p class=\"muted\">{}</p>", e(g::kAttachmentHint));
  return out;
}

}  // namespace kelvarin::app::groups

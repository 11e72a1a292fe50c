/*
 * Turns an invoice into one HTML page, and the details of an SPV message into another. InvoiceHtml
 * appends the sections to a single string in reading order: warnings, header, parties, lines, VAT,
 * totals, payment, notes, attachments, with the optional groups coming from the groups namespace.
 * The medium decides how lines are drawn, as a table on paper or as shaded paragraphs with limits
 * on screen. Helpers return either plain text or finished HTML, and plain text must be escaped
 * exactly once, by e, codeHtml, freeHtml or Pairs, before it reaches the page.
 */
#include "app/invoice/invoice_html.hpp"

#include <fmt/format.h>

#include <vector>

#include "app/invoice/invoice_groups_html.hpp"
#include "app/invoice/party_register.hpp"
#include "app/texts.hpp"
#include "invoice/format.hpp"
#include "invoice/totals_check.hpp"
#include "util/outside_text.hpp"

namespace kelvarin::app {

namespace t = texts::invoice_view;
using invoice::FormatDate;

std::string htmlEscape(std::string_view text) { return util::outside::EscapeMarkup(text); }

std::string AmountText(std::string_view value, std::string_view currency) {
  std::string out = invoice::FormatAmount(value, currency);
  // Text that is not a decimal stays visible with the mark after it. An empty value gets no mark,
  // because the mark alone would make an absent amount look like a filled row to Pairs.
  if (!value.empty() && !invoice::IsDecimal(value)) out += texts::figures::kNotANumber;
  return out;
}

namespace {

// A quantity or a rate the Romanian way; one that is not a decimal as
// written, marked as an amount is.
std::string FormatQuantity(std::string_view s) {
  // The namespace must be spelled out: the bare name would find this function itself and recurse
  // without end.
  std::string out = invoice::FormatQuantity(s);
  if (!s.empty() && !invoice::IsDecimal(s)) out += texts::figures::kNotANumber;
  return out;
}

std::string FormatPercent(std::string_view s) {
  std::string out = invoice::FormatPercent(s);
  if (!s.empty() && !invoice::IsDecimal(s)) out += texts::figures::kNotANumber;
  return out;
}

std::string e(std::string_view s) { return htmlEscape(s); }

namespace outside = util::outside;

// A value of the invoice, isolated from the program's words around it and
// escaped: a code (number, CIF, IBAN, identifier) or a free text (a name,
// a note), the whole of it.
std::string codeHtml(std::string_view s) { return outside::Html(s, outside::Kind::Code).text; }
std::string freeHtml(std::string_view s) {
  return outside::Html(s, outside::Kind::Free, outside::kWhole, /*lines=*/true).text;
}

// The document's look: small headings, tables with thin rules, amounts on
// the right. Kept to what QTextDocument draws the same on screen and paper.
constexpr const char* kHead =
    "<html><head><meta charset=\"utf-8\"><style>"
    "h2 { margin-bottom: 2px; } h3 { margin-top: 12px; margin-bottom: 4px; }"
    "p.l { margin-top: 0px; margin-bottom: 0px; padding-top: 3px; }"
    "p.n { margin-top: 0px; margin-bottom: 0px; padding-bottom: 3px; }"
    "th { background-color: #e8e8e8; font-weight: bold; }"
    ".muted { color: #555555; }"
    "</style></head><body>";

// A table of label: value rows, the rows with an empty value left out.
class Pairs {
 public:
  // Takes plain text and leaves the escaping to html(). Finished HTML passed here would show its
  // tags as text.
  void add(std::string label, std::string value) {
    if (!value.empty()) rows_.emplace_back(std::move(label), std::move(value));
  }
  // Value given as HTML already.
  void addHtml(std::string label, std::string html) {
    // The value must be escaped already, since html() writes it unchanged; the label is still
    // plain text and is escaped there. The test sees only truly empty strings, so tags around
    // nothing would count as a value.
    if (html.empty()) return;
    rows_.emplace_back(std::move(label), std::move(html));
    // add() does not touch raw_, so it may lag behind rows_. After two add() calls and one
    // addHtml() the resize fills in false, false, and the last entry is then set to true.
    raw_.resize(rows_.size(), false);
    raw_.back() = true;
  }
  bool empty() const { return rows_.empty(); }
  // Draws the table even when there are no rows, so a caller that wants nothing in that case asks
  // empty() first. rightValues lines up the value column on the right, as the totals need.
  std::string html(bool rightValues = false) const {
    std::string out = "<table cellspacing=\"0\" cellpadding=\"2\">";
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      // Rows added after the last addHtml() have no entry in raw_ and count as plain text.
      const bool raw = i < raw_.size() && raw_[i];
      out += fmt::format("<tr><td class=\"muted\">{}:&nbsp;</td><td{}>{}</td></tr>",
                         e(rows_[i].first), rightValues ? " align=\"right\"" : "",
                         raw ? rows_[i].second : freeHtml(rows_[i].second));
    }
    return out + "</table>";
  }

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
  // Flags the rows that hold finished HTML, by the same index as rows_; it may be shorter, and a
  // missing entry means plain.
  std::vector<bool> raw_;
};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    // Tests the text so far, not the position, so empty parts leave no stray separator: "", "x",
    // "y" give "x, y".
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string partyHtml(std::string_view title, const invoice::Party& p) {
  std::string out = fmt::format("<h3>{}</h3><b>{}</b>", e(title), freeHtml(p.name));
  if (!p.tradingName.empty()) {
    out += fmt::format(" <span class=\"muted\">({})</span>", freeHtml(p.tradingName));
  }
  Pairs rows;
  // Identifiers go in as finished HTML because codeHtml has already isolated them as codes;
  // through add() they would be escaped again and treated as free text.
  rows.addHtml(t::kTaxId, codeHtml(p.taxId));
  // The register number is worth a row only when it is not the tax id again.
  if (p.registration != p.taxId) rows.addHtml(t::kRegistration, codeHtml(p.registration));
  rows.add(texts::invoice_groups::kLegalForm, p.legalForm);
  rows.add(t::kAddress, invoice::FormatAddress(p.address));
  rows.add(t::kContact, join({p.contactName, p.phone, p.email}, ", "));
  return out + rows.html();
}

// Returns plain text with category and rate parted by a space, and no space when either is empty.
// Callers escape it, and TotalsWarning uses it to name a VAT row.
std::string vatText(std::string_view category, std::string_view percent) {
  std::string out(category);
  const std::string rate = FormatPercent(percent);
  if (!rate.empty()) out += (out.empty() ? "" : " ") + rate;
  return out;
}

std::string allowanceRows(const std::vector<invoice::AllowanceCharge>& list) {
  std::string out;
  for (const auto& a : list) {
    std::string reason = a.reason;
    // The code follows the reason in brackets: reason "Discount" with code "95" gives "Discount
    // (95)", and a code alone gives "(95)".
    if (!a.reasonCode.empty()) reason += (reason.empty() ? "" : " ") + ("(" + a.reasonCode + ")");
    // These six cells must keep the order of the headings that InvoiceHtml writes before calling
    // this: kind, reason, base, percent, VAT, amount.
    out += fmt::format(
        "<tr><td>{}</td><td>{}</td><td align=\"right\">{}</td><td align=\"right\">{}</td>"
        "<td>{}</td><td align=\"right\">{}</td></tr>",
        a.charge ? t::kCharge : t::kAllowance, freeHtml(reason), e(AmountText(a.baseAmount)),
        e(FormatPercent(a.percent)), e(vatText(a.vatCategory, a.vatPercent)),
        e(AmountText(a.amount)));
  }
  return out;
}

constexpr const char* kGrid =
    "<table width=\"100%\" border=\"1\" cellspacing=\"0\" cellpadding=\"3\" "
    "style=\"border-collapse: collapse; border-color: #9a9a9a;\">";

// What a line is beyond its name, one muted row each: the description,
// identifiers, period, allowances and charges, the groups it has, its note.
// The same on screen and on paper.
std::string lineDetails(const invoice::Line& l) {
  // Each piece opens with its own break, so the result can follow the name directly and a line
  // with no details adds nothing.
  std::string what;
  // A description that only repeats the name is left out.
  if (!l.description.empty() && l.description != l.name) what += "<br>" + freeHtml(l.description);
  if (!l.sellerItemId.empty()) {
    what += fmt::format("<br><span class=\"muted\">{}: {}</span>", t::kSellerItemId,
                        codeHtml(l.sellerItemId));
  }
  // One of the two dates is enough for the row to appear.
  if (!l.periodStart.empty() || !l.periodEnd.empty()) {
    what += fmt::format("<br><span class=\"muted\">{}: {} – {}</span>", t::kPeriod,
                        e(FormatDate(l.periodStart)), e(FormatDate(l.periodEnd)));
  }
  for (const auto& a : l.allowanceCharges) {
    what += fmt::format("<br><span class=\"muted\">{}{}: {}</span>",
                        a.charge ? t::kCharge : t::kAllowance,
                        a.reason.empty() ? std::string() : " (" + freeHtml(a.reason) + ")",
                        e(AmountText(a.amount)));
  }
  what += groups::lineGroupsHtml(l);
  if (!l.note.empty()) {
    what += fmt::format("<br><span class=\"muted\">{}: {}</span>", t::kLineNote, freeHtml(l.note));
  }
  return what;
}

std::string lineQuantity(const invoice::Line& l) {
  std::string quantity = FormatQuantity(l.quantity);
  if (!l.unitCode.empty()) quantity += " " + invoice::UnitName(l.unitCode);
  return quantity;
}

std::string linePrice(const invoice::Line& l) {
  std::string price = AmountText(l.unitPrice);
  // The comparison is made on the formatted text, so a base quantity that would be displayed as 1
  // adds nothing; 100 adds the "per" wording after the price.
  if (!l.baseQuantity.empty() && FormatQuantity(l.baseQuantity) != "1") {
    price += " " + fmt::format(fmt::runtime(t::kPer), FormatQuantity(l.baseQuantity));
  }
  return price;
}

// A line as two paragraphs, not a table row: what it is, then quantity,
// price, VAT and amount on the right, where the amounts line up. A table
// of thousands of rows costs QTextDocument seconds to build and lay out;
// paragraphs are laid out as they come into view.
void appendLine(std::string& out, const invoice::Line& l, bool shaded) {
  const char* bg = shaded ? " style=\"background-color: #f0f0f0;\"" : "";
  // The number and the name are escaped here, while lineDetails already returns HTML and must not
  // be escaped again.
  const std::string what =
      fmt::format("<b>{}. {}</b>", codeHtml(l.id), freeHtml(l.name)) + lineDetails(l);
  const std::string vat = vatText(l.vatCategory, l.vatPercent);
  out += fmt::format("<p class=\"l\"{}>{}</p>", bg, what);
  // The VAT label and its separators appear only when there is a category or a rate, so a line
  // without VAT shows no dangling label. The shading is repeated here because the two paragraphs
  // of a line must look like one block.
  out += fmt::format(
      "<p class=\"n\" align=\"right\"{}>{} × {}{}{} &nbsp; &nbsp; <b>{}</b></p>", bg,
      e(lineQuantity(l)), e(linePrice(l)),
      vat.empty() ? "" : " &nbsp; · &nbsp; " + std::string(t::kLineVat) + " ", e(vat),
      e(AmountText(l.amount)));
}

// The lines as one table, its heading row repeated at the top of every
// page it runs onto: what an accountant files. Each row is one line and is
// never split across pages (the page painter sees to that).
std::string linesTable(const invoice::Document& d) {
  namespace p = texts::print;
  std::string out = fmt::format(
      "<table width=\"100%\" border=\"1\" cellspacing=\"0\" cellpadding=\"3\" "
      "style=\"border-collapse: collapse; border-color: #9a9a9a;\"><thead><tr>"
      "<th>{}</th><th width=\"45%\">{}</th><th>{}</th><th>{}</th><th>{}</th><th>{}</th>"
      "</tr></thead>",
      p::kColNumber, p::kColName, p::kColQuantity, p::kColPrice, p::kColVat, p::kColAmount);
  // Every line is written: neither the firstLines limit nor the screen's size limit applies to
  // this table.
  for (const invoice::Line& l : d.lines) {
    out += fmt::format(
        "<tr><td>{}</td><td><b>{}</b>{}</td><td align=\"right\">{}</td>"
        "<td align=\"right\">{}</td><td>{}</td><td align=\"right\">{}</td></tr>",
        codeHtml(l.id), freeHtml(l.name), lineDetails(l), e(lineQuantity(l)), e(linePrice(l)),
        e(vatText(l.vatCategory, l.vatPercent)), e(AmountText(l.amount)));
  }
  return out + "</table>";
}

// Maps each list to its name for the reader. A list added to the enum needs a case here, or its
// notice would carry an empty name.
std::string_view listName(invoice::List list) {
  namespace lo = texts::left_out;
  switch (list) {
    case invoice::List::AllowanceCharges:
      return lo::kAllowanceCharges;
    case invoice::List::LineAllowanceCharges:
      return lo::kLineAllowanceCharges;
    case invoice::List::Vat:
      return lo::kVat;
    case invoice::List::PaymentMeans:
      return lo::kPaymentMeans;
    case invoice::List::PaymentTerms:
      return lo::kPaymentTerms;
    case invoice::List::Notes:
      return lo::kNotes;
    case invoice::List::PrecedingInvoices:
      return lo::kPrecedingInvoices;
    case invoice::List::ItemClassifications:
      return lo::kItemClassifications;
    case invoice::List::ItemProperties:
      return lo::kItemProperties;
  }
  return {};
}

}  // namespace

// Gives one sentence of plain text for each shortened list; InvoiceHtml escapes them.
std::vector<std::string> LeftOutLines(const invoice::Document& d) {
  std::vector<std::string> out;
  for (const invoice::LeftOut& l : d.leftOut) {
    // These three lists belong to a single invoice line, so their cap holds for each line and the
    // sentence has to say so.
    const bool perLine = l.list == invoice::List::LineAllowanceCharges ||
                         l.list == invoice::List::ItemClassifications ||
                         l.list == invoice::List::ItemProperties;
    // The arguments are the list's name, how many are kept at most, and the count recorded for it.
    // The format is read at run time, so placeholders that do not fit these arguments throw
    // instead of failing to compile.
    out.push_back(fmt::format(
        fmt::runtime(perLine ? texts::left_out::kLinePerLine : texts::left_out::kLine),
        listName(l.list), invoice::FormatDecimal(std::to_string(invoice::Cap(l.list))),
        invoice::FormatDecimal(std::to_string(l.count))));
  }
  return out;
}

// Returns one plain sentence that names every sum that does not agree, or an empty string when
// CheckTotals finds none. For each sum, "what" names the figure and "from" says what it was
// computed from.
std::string TotalsWarning(const invoice::Document& d) {
  namespace f = texts::figures;
  const auto mismatches = invoice::CheckTotals(d);
  if (mismatches.empty()) return {};
  std::string items;
  for (const invoice::Mismatch& m : mismatches) {
    std::string what, from;
    switch (m.sum) {
      case invoice::Sum::Lines:
        what = f::kSumLines, from = f::kSumLinesFrom;
        break;
      case invoice::Sum::Allowances:
        what = f::kSumAllowances, from = f::kSumAllowancesFrom;
        break;
      case invoice::Sum::Charges:
        what = f::kSumCharges, from = f::kSumChargesFrom;
        break;
      case invoice::Sum::WithoutVat:
        what = f::kSumWithoutVat, from = f::kSumWithoutVatFrom;
        break;
      case invoice::Sum::Vat:
        what = f::kSumVat, from = f::kSumVatFrom;
        break;
      case invoice::Sum::WithVat:
        what = f::kSumWithVat, from = f::kSumWithVatFrom;
        break;
      case invoice::Sum::Payable:
        // On a credit note the same figure is money to give back, so it is named as a refund, as
        // in the totals table.
        what = d.creditNote() ? f::kSumRefund : f::kSumPayable, from = f::kSumPayableFrom;
        break;
      case invoice::Sum::Taxable:
        what = f::kSumWithoutVat, from = f::kSumTaxableFrom;
        break;
      // The braces are needed: without them the later cases would jump past the initialisation of
      // row, which C++ rejects.
      case invoice::Sum::CategoryTaxable: {
        const std::string row = vatText(m.vatCategory, m.vatPercent);
        what = fmt::format(fmt::runtime(f::kSumCategoryTaxable), row);
        from = fmt::format(fmt::runtime(f::kSumCategoryTaxableFrom), row);
        break;
      }
      case invoice::Sum::CategoryVat:
        what = fmt::format(fmt::runtime(f::kSumCategoryVat), vatText(m.vatCategory, m.vatPercent));
        from = f::kSumCategoryVatFrom;
        break;
    }
    if (!items.empty()) items += f::kMismatchSeparator;
    // The order is the sum's name, the written figure, the computed one, its source and the
    // difference; kMismatchItem must place them accordingly.
    items += fmt::format(fmt::runtime(f::kMismatchItem), what,
                         invoice::FormatAmount(m.written.text(), m.currency),
                         invoice::FormatAmount(m.computed.text(), m.currency), from,
                         invoice::FormatAmount(m.difference().text(), m.currency));
  }
  return fmt::format(fmt::runtime(f::kTotalsMismatch), items);
}

// A null checks leaves out the register pieces under both parties. firstLines matters only on
// screen, where reaching it ends the page early; a value not below the number of lines shows the
// whole invoice.
std::string InvoiceHtml(const invoice::Document& d, std::size_t firstLines,
                        const PartyChecks* checks, Medium medium) {
  std::string out = kHead;
  // A guess at the final size, to save repeated copying as the string grows: 100 lines reserve
  // 74096 bytes. It sets no limit.
  out.reserve(4096 + d.lines.size() * 700);
  out += fmt::format("<h2>{} nr. {}</h2>", e(invoice::TypeLabel(d)), codeHtml(d.number));
  // What the reader must know before any figure: what is owed to whom,
  // sums that do not add up, characters that were hidden.
  if (d.creditNote()) out += "<p><b>" + e(texts::figures::kCreditNoteLine) + "</b></p>";
  if (const std::string warning = TotalsWarning(d); !warning.empty()) {
    out += "<p style=\"color: #b00000;\"><b>" + e(warning) + "</b></p>";
  }
  if (d.formatCharacters > 0) {
    out += "<p style=\"color: #b00000;\">" +
           e(fmt::format(fmt::runtime(texts::figures::kFormatCharacters),
                         invoice::FormatDecimal(std::to_string(d.formatCharacters)))) +
           "</p>";
  }

  // An identifier with right-to-left letters among its digits is shown in
  // the order it was written, and said, as hidden characters are.
  std::vector<std::string> mixed;
  const auto checkMixed = [&](std::string_view what, std::string_view value) {
    // Clean only answers whether directions are mixed; the text for the warning comes from Plain,
    // still unescaped, because the whole sentence is escaped once below.
    if (outside::Clean(value, outside::Kind::Code, outside::kWhole).mixedDirection) {
      mixed.push_back(fmt::format("{} {}", what, outside::Plain(value, outside::Kind::Code).text));
    }
  };
  checkMixed(texts::figures::kMixedNumber, d.number);
  checkMixed(texts::figures::kMixedTaxId, d.seller.taxId);
  checkMixed(texts::figures::kMixedTaxId, d.buyer.taxId);
  if (!mixed.empty()) {
    out += "<p style=\"color: #b00000;\">" +
           e(fmt::format(fmt::runtime(texts::figures::kMixedDirection), join(mixed, ", "))) +
           "</p>";
  }

  Pairs head;
  head.add(t::kIssueDate, FormatDate(d.issueDate));
  head.add(t::kDueDate, FormatDate(d.dueDate));
  head.add(t::kTaxPointDate, FormatDate(d.taxPointDate));
  head.add(t::kCurrency, d.currency);
  // A tax currency equal to the invoice's own would only repeat the row above.
  if (!d.taxCurrency.empty() && d.taxCurrency != d.currency) head.add(t::kTaxCurrency, d.taxCurrency);
  if (!d.periodStart.empty() || !d.periodEnd.empty()) {
    head.add(t::kPeriod, FormatDate(d.periodStart) + " – " + FormatDate(d.periodEnd));
  }
  for (const auto& r : d.precedingInvoices) {
    // Each corrected invoice gets its own row under the same label, the number first and the date
    // after a slash when there is one.
    head.add(t::kCorrects, r.issueDate.empty() ? r.id : r.id + " / " + FormatDate(r.issueDate));
  }
  head.add(t::kOrder, d.orderReference);
  head.add(t::kContract, d.contractReference);
  head.add(t::kBuyerReference, d.buyerReference);
  for (auto& [label, value] : groups::referenceRows(d)) head.add(label, value);
  out += head.html();
  // What a list left out is said first, where nobody misses it.
  for (const std::string& line : LeftOutLines(d)) out += "<p><b>" + e(line) + "</b></p>";

  // The two parties side by side, as on a paper invoice.
  out += "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\"><tr>"
         "<td width=\"50%\" valign=\"top\">" +
         partyHtml(t::kSeller, d.seller) +
         (checks ? PartyRegisterHtml(checks->seller) : std::string()) +
         groups::taxRepresentativeHtml(d) + "</td><td width=\"50%\" valign=\"top\">" +
         partyHtml(t::kBuyer, d.buyer) +
         (checks ? PartyRegisterHtml(checks->buyer) : std::string()) + "</td></tr></table>";
  out += groups::deliveryHtml(d);

  out += fmt::format("<h3>{}</h3>", t::kLines);
  if (const std::string notice = invoice::LinesNotice(d); !notice.empty()) {
    out += "<p><b>" + e(notice) + "</b></p>";
  }
  if (medium == Medium::Paper) out += linesTable(d);
  if (medium == Medium::Screen) out += fmt::format("<p class=\"muted\">{}</p>", t::kLinesLegend);
  bool shaded = false;
  // Marks where the lines begin, so that the size limit below counts only their HTML and not the
  // header and parties.
  const std::size_t linesFrom = out.size();
  // The medium is part of the condition, so on paper, where linesTable has done the work, the loop
  // does not run.
  for (std::size_t i = 0; i < d.lines.size() && medium == Medium::Screen; ++i) {
    // Tested before the line is added, so exactly firstLines lines are shown. With 500 lines and a
    // limit of 50, the loop stops at i = 50 and announces 450 more.
    if (i == firstLines) {
      out += "<p><i>" +
             e(fmt::format(fmt::runtime(t::kMoreLines),
                           invoice::FormatDecimal(std::to_string(d.lines.size() - i)))) +
             "</i></p>";
      // Leaves the function here, so a shortened page has no totals, payment, notes or attachments
      // and must close its own tags.
      return out + "</body></html>";
    }
    // Unlike the limit above, this one only ends the loop: the totals and the rest still follow.
    // The size is checked before each line, so the last one added may run past the limit, and i is
    // the number of lines shown.
    if (out.size() - linesFrom > kScreenLinesHtml) {
      out += "<p><b>" +
             e(fmt::format(fmt::runtime(texts::left_out::kScreenLines),
                           invoice::FormatDecimal(std::to_string(i)),
                           invoice::FormatDecimal(std::to_string(d.lines.size())))) +
             "</b></p>";
      break;
    }
    appendLine(out, d.lines[i], shaded);
    shaded = !shaded;
  }

  if (!d.allowanceCharges.empty()) {
    out += fmt::format(
        "<h3>{}</h3>{}<tr><th></th><th>{}</th><th>{}</th><th>{}</th><th>{}</th><th>{}</th></tr>",
        t::kAllowances, kGrid, t::kReason, t::kBase, t::kPercent, t::kLineVat, t::kLineAmount);
    out += allowanceRows(d.allowanceCharges) + "</table>";
  }

  if (!d.vat.empty()) {
    out += fmt::format(
        "<h3>{}</h3>{}<tr><th>{}</th><th>{}</th><th>{}</th><th>{}</th><th>{}</th></tr>",
        t::kVatBreakdown, kGrid, t::kVatCategory, t::kVatRate, t::kVatTaxable, t::kVatAmount,
        t::kVatExemption);
    for (const auto& v : d.vat) {
      std::string category = v.category;
      // The code is always kept; the name is added after a dash only when the category is a known
      // one.
      if (const auto name = invoice::VatCategoryName(v.category); !name.empty()) {
        category += " – " + std::string(name);
      }
      std::string exemption = v.exemptionReason;
      if (!v.exemptionReasonCode.empty()) {
        // The exemption code comes first and the reason after it; join leaves out the space when
        // there is no reason.
        exemption = join({v.exemptionReasonCode, exemption}, " ");
      }
      out += fmt::format(
          "<tr><td>{}</td><td align=\"right\">{}</td><td align=\"right\">{}</td>"
          "<td align=\"right\">{}</td><td>{}</td></tr>",
          e(category), e(FormatPercent(v.percent)), e(AmountText(v.taxable)),
          e(AmountText(v.tax)), freeHtml(exemption));
    }
    out += "</table>";
  }

  const invoice::Totals& s = d.totals;
  Pairs totals;
  totals.add(t::kTotalLines, AmountText(s.lineExtension));
  totals.add(t::kTotalAllowances, AmountText(s.allowances));
  totals.add(t::kTotalCharges, AmountText(s.charges));
  totals.add(t::kTotalWithoutVat, AmountText(s.taxExclusive));
  totals.add(t::kTotalVat, AmountText(d.vatTotal));
  if (!d.vatTotalInTaxCurrency.empty()) {
    // The currency is part of the label, so this VAT total is not mistaken for the one in the
    // invoice's currency above it.
    totals.add(fmt::format(fmt::runtime(t::kTotalVatIn), d.vatTotalInTaxCurrency.currency),
               AmountText(d.vatTotalInTaxCurrency));
  }
  totals.add(t::kTotalWithVat, AmountText(s.taxInclusive));
  totals.add(t::kTotalPrepaid, AmountText(s.prepaid));
  totals.add(t::kTotalRounding, AmountText(s.rounding));
  // The test is needed because of the bold tags: around an empty amount they would still be a
  // non-empty value, and addHtml would keep the row.
  if (!s.payable.empty()) {
    totals.addHtml(d.creditNote() ? texts::figures::kRefund : t::kTotalPayable,
                   "<b>" + e(AmountText(s.payable)) + "</b>");
  }
  if (!totals.empty()) {
    out += fmt::format("<h3>{}</h3>", t::kTotals) + totals.html(true);
  }

  if (!d.paymentMeans.empty() || !d.paymentTerms.empty() || !d.payee.name.empty()) {
    out += fmt::format("<h3>{}</h3>", t::kPayment);
    for (const auto& p : d.paymentMeans) {
      Pairs pay;
      std::string means(invoice::PaymentMeansName(p.code));
      // A known code reads as its name with the code in brackets, an unknown one as the code
      // alone, and a missing code leaves whatever name was found.
      if (!p.code.empty()) means = means.empty() ? p.code : means + " (" + p.code + ")";
      pay.add(t::kPaymentMeans, means);
      pay.addHtml(t::kIban, codeHtml(p.iban));
      for (auto& [label, value] : groups::paymentRows(d, p)) pay.add(label, value);
      pay.add(t::kAccountName, p.accountName);
      pay.add(t::kBank, p.bank);
      pay.add(t::kPaymentId, p.paymentId);
      // The due date in the header already covers a payment with the same date; only a different
      // one is worth a row.
      if (p.dueDate != d.dueDate) pay.add(t::kDueDate, FormatDate(p.dueDate));
      out += pay.html();
    }
    // With payment means present, paymentRows has already put the payee beside each account, so it
    // is written here only when there are none.
    if (d.paymentMeans.empty()) out += groups::payeeOnlyHtml(d);
    if (!d.paymentTerms.empty()) {
      out += fmt::format("<p><span class=\"muted\">{}:</span> ", t::kPaymentTerms);
      for (std::size_t i = 0; i < d.paymentTerms.size(); ++i) {
        // The break goes before every term but the first, so the paragraph does not end in an
        // empty line.
        out += (i ? "<br>" : "") + freeHtml(d.paymentTerms[i]);
      }
      out += "</p>";
    }
  }

  if (!d.notes.empty()) {
    out += fmt::format("<h3>{}</h3>", t::kNotes);
    for (const std::string& n : d.notes) out += groups::noteHtml(n);
  }
  // The medium is passed on so that the hint about opening files is left off paper.
  out += groups::attachmentsHtml(d, medium == Medium::Screen);
  return out + "</body></html>";
}

// Stands apart from InvoiceHtml but shares its style head and Pairs. firstLine, when given, is
// plain text shown in bold above the heading.
std::string DetailsHtml(const MessageDetails& m, std::string_view firstLine) {
  std::string out = kHead;
  if (!firstLine.empty()) out += "<p><b>" + e(firstLine) + "</b></p>";
  out += fmt::format("<h2>{} {}</h2>", t::kMessage, codeHtml(m.message.ID));
  Pairs rows;
  rows.add(t::kMetaTip, m.message.Tip);
  rows.add(t::kMetaCif, m.message.CIF);
  rows.add(t::kMetaDate, m.message.DataCreare);
  rows.add(t::kMetaId, m.message.ID);
  rows.add(t::kMetaRequest, m.message.IDSolicit);
  // Details may run over several lines, as SPV wrote them.
  std::string details = freeHtml(m.message.Detalii);
  // Runs after the escaping, or the inserted tags would be escaped too. The step of 4 is the
  // length of "<br>", so the search goes on just behind the tag it has put in.
  for (std::size_t at = 0; (at = details.find('\n', at)) != std::string::npos; at += 4) {
    details.replace(at, 1, "<br>");
  }
  // The details are finished HTML by now; add() would escape them a second time and show the
  // breaks as text.
  rows.addHtml(t::kMetaDetails, details);
  rows.add(t::kMetaFile, m.file);
  rows.add(t::kMetaForwarded, m.forwarded ? t::kYes : t::kNo);
  return out + rows.html() + "</body></html>";
}

}  // namespace kelvarin::app

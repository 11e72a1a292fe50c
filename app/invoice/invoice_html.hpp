// The invoice view's document: an e-Factura invoice, or a stored message's
// details, as the HTML that a QTextDocument shows, prints and writes as a
// PDF. Romanian labels; amounts, quantities and dates as a Romanian reader
// writes them. Qt-free: built on the thread that read the invoice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "anaf/message.hpp"
#include "invoice/document.hpp"
#include "app/texts.hpp"

namespace kelvarin::app {

// The text with &, <, >, " and ' written as HTML entities.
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
//
// On screen the lines are paragraphs, laid out as they come into view; on
// paper they are a table whose column headings repeat on every page.
enum class Medium { Screen, Paper };
// The lines' HTML on screen stops past this many bytes, with a line saying
// so: the window lays out what it shows on its own thread, and a document
// of this size takes it well under a tenth of a second at once. Paper has
// every line kept.
inline constexpr std::size_t kScreenLinesHtml = 120'000;
// With checks, each party is followed by its state in ANAF's register.
struct PartyChecks;
std::string InvoiceHtml(const invoice::Document& d, std::size_t firstLines = SIZE_MAX,
                        const PartyChecks* checks = nullptr, Medium medium = Medium::Screen);

// One line for each list of d cut at its cap, saying how many of its
// entries are shown and how many were left out; none when nothing was.
std::vector<std::string> LeftOutLines(const invoice::Document& d);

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

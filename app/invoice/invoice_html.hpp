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
#include "app/texts.hpp"

namespace kelvarin::app {

// The text with &, <, > and " written as HTML entities.
std::string htmlEscape(std::string_view text);

// The whole invoice: type and number, dates and currency, both parties, the
// lines, document-level allowances and charges, the VAT breakdown, the
// totals, payment and notes. Sections the document does not fill are left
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

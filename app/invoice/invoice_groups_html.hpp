// The parts of the invoice view that show what a document carries besides
// its parties, lines and sums, each in the place an accountant looks for
// it: the other documents it names (in the header), the seller's tax
// representative (under the seller), the delivery (under the parties),
// what identifies and describes an item (on its line), who is paid and a
// direct debit (beside the account), notes with their subject in words,
// and the attached documents (at the end). Qt-free, as invoice_html.hpp.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "invoice/document.hpp"

namespace kelvarin::app::groups {

// Label and value rows; a row with an empty value is left out by the table
// that shows them.
using Rows = std::vector<std::pair<std::string, std::string>>;

// The header's rows: when the VAT falls due, the buyer's accounting
// reference, the project, the sales order, the despatch and receiving
// advices, the tender and the invoiced object.
Rows referenceRows(const invoice::Document& d);

// The seller's tax representative: name, tax id and address; empty when
// the document names none.
std::string taxRepresentativeHtml(const invoice::Document& d);

// "Livrare": date, place (its code and address) and to whom; empty when
// the document says nothing of a delivery.
std::string deliveryHtml(const invoice::Document& d);

// A line's extra rows (each a muted "<br>" piece): the buyer's and the
// standard item codes, the classifications, the origin, the properties,
// the gross price and its discount, the accounting cost, the order line
// and the invoiced object.
std::string lineGroupsHtml(const invoice::Line& l);

// Rows beside a payment account: the payee when not the seller, and a
// direct debit's mandate and debited account.
Rows paymentRows(const invoice::Document& d, const invoice::PaymentMeans& p);

// The payee alone, for a document that names one but no payment means.
std::string payeeOnlyHtml(const invoice::Document& d);

// A note as a paragraph, its subject code (UNTDID 4451) in words first:
// "#AAK#…" → "Condiții de preț (AAK): …".
std::string noteHtml(std::string_view note);

// "Documente atașate": a table of each attachment's number, description,
// file name, type and size, a link shown as text; empty when none. On
// screen, a line under it says where embedded files are opened; paper has
// no button to point to.
std::string attachmentsHtml(const invoice::Document& d, bool onScreen = true);

// An attachment's size as a reader says it: "23 octeți", "45 KB", "1,5 MB".
std::string sizeText(std::uint64_t bytes);

}  // namespace kelvarin::app::groups

// The month's journals of one of the user's firms: "Jurnal de cumpărări"
// from its received invoices and "Jurnal de vânzări" from its sent ones,
// for a period of issue dates, read from the archive's index.
//
// One row per invoice or credit note (a credit note's amounts negative, as
// the inbox counts it), with the taxable base and VAT for each VAT rate the
// period's documents carry (never a fixed list of rates), the exempt and
// non-taxable amounts by VAT category, and totals per currency. Every
// amount is the document's own, in exact decimals: an invoice in another
// currency keeps its currency's amounts and shows the VAT in the VAT
// currency (BT-6, BT-111) only where the invoice itself gives it; nothing
// is converted at a guessed rate. An invoice that two messages hold (same
// supplier, number and date) keeps both rows, each marked with the other's
// message id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.hpp"
#include "invoice/decimal.hpp"
#include "journal/checks.hpp"
#include "report/xlsx.hpp"
#include "util/error.hpp"

namespace kelvarin::journal {

enum class Kind : std::uint8_t {
  Purchases,  // received invoices
  Sales,      // sent invoices
};
// "Jurnal de cumpărări", "Jurnal de vânzări".
std::string_view Title(Kind kind);

struct Request {
  Kind kind = Kind::Purchases;
  std::string firm;        // the user's firm (the message's CIF), with or without "RO"; empty: all
  archive::Period period;  // issue dates, inclusive
};

// A pair of amount columns: the taxable base and VAT of one VAT rate
// (category "S" and any other category with a rate), or the amount of an
// exempt or non-taxable category (E, AE, K, G, O, Z), whose VAT column is
// shown only when some document gives VAT there.
struct Column {
  std::string category;  // upper case, as the documents write it
  std::string rate;      // the rate's digits without trailing zeros ("19", "9.5"); empty for
                         // the exempt and non-taxable categories
  std::string baseTitle, vatTitle;  // "Bază 19%", "TVA 19%"; "Scutit (E)"...
  bool showVat = true;
};

struct Cell {
  invoice::Decimal base, vat;
  bool any = false;  // the document has this rate or category
};

struct Row {
  std::int64_t key = 0;   // the message's key in the index
  std::string messageId;  // SPV's id
  std::string firm;       // the message's CIF
  std::string date;       // issue date, YYYY-MM-DD
  std::string number;
  bool creditNote = false;
  std::string partnerName, partnerCif;
  std::string currency;
  invoice::Decimal total;             // with VAT (TaxInclusiveAmount, else PayableAmount), signed
  invoice::Decimal vat;               // the VAT total in the currency, signed
  std::vector<Cell> cells;            // one per Journal::columns
  std::string taxCurrency;            // BT-6, when the invoice gives its VAT in it
  invoice::Decimal vatInTaxCurrency;  // BT-111, signed; meaningful when taxCurrency is set
  std::vector<std::string> duplicateOf;  // the other messages' ids holding the same invoice
  std::string supplierCif;               // the supplier's CIF as the register is asked it (digits)
  std::vector<Finding> findings;
  // Amounts that were not decimals, left out of the sums (named here).
  std::vector<std::string> unreadable;
};

// The sums of one currency's rows: each column the sum of the rows.
struct Totals {
  std::string currency;
  std::size_t rows = 0;
  invoice::Decimal total, vat;
  std::vector<Cell> cells;
  // The VAT in the VAT currency, per VAT currency (BT-6), of the rows that
  // give it.
  std::vector<std::pair<std::string, invoice::Decimal>> vatInTaxCurrency;
};

struct Journal {
  Request request;
  std::vector<Column> columns;  // the rates by descending rate, then E, AE, K, G, O, Z, others
  std::vector<Row> rows;        // by issue date, number, key
  std::vector<Totals> totals;   // RON first, then by currency code
};

// Builds the journal from the index. reg answers the register's checks
// (empty: they say "necunoscut"). Errors: the index cannot be read.
util::Result<Journal> Build(archive::Reader& reader, const Request& request,
                            const Register& reg = {});
// The same from invoices already read (what Build does after reading).
Journal Make(const Request& request, std::vector<archive::InvoiceEntry> invoices,
             const Register& reg = {});

// The register's questions the checks had no answer for: each supplier's
// CIF and the invoice's date, once each, in the rows' order. The window
// asks the register these (agent::Firms) and builds the journal again.
std::vector<registry::Query> Unanswered(const Journal& j);

// The text of a row's remarks: "posibilă dublură (mesajul 123)" and what
// could not be read.
std::string Remarks(const Row& row);

// ------------------------------------------------------------------ tables

// How a table's amounts are written.
enum class Style {
  Plain,     // "-1234.50": tab-separated text for scripts, and the spreadsheet's cells
  Romanian,  // "-1234,50": a CSV a Romanian spreadsheet reads as numbers
};

// The header row and the rows of the journal, then one totals row per
// currency ("Total RON"...): the cells the CSV, the text output and the
// spreadsheet share.
std::vector<std::string> Header(const Journal& j);
std::vector<std::vector<std::string>> Table(const Journal& j, Style style);

// The journal as a spreadsheet's sheets, one per currency ("Cumpărări RON",
// "Cumpărări EUR"), each with its rows and its totals in bold: amounts as
// numbers, dates as dates.
std::vector<report::Sheet> ToSheets(const Journal& j);

}  // namespace kelvarin::journal

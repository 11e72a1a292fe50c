// The inbox's rows: each message's texts packed in one block with its sort
// keys, and the small text helpers the table, its filter and its export
// share. Qt-free.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "anaf/message.hpp"
#include "agent/inbox.hpp"
#include "archive/archive.hpp"
#include "invoice/decimal.hpp"

namespace kelvarin::app {

// What a message is to the user, as the quick filter names them: an
// invoice received or sent, SPV's errors about one the user sent, a
// buyer's message, or any other document.
using RowDirection = archive::Direction;
// From the message's type where SPV says it, else from the invoice (the
// side Summarize found for the inbox's CIF); anything else is Other.
RowDirection directionOf(std::string_view tip, bool invoice, invoice::Direction fromInvoice);

// One message's texts, back to back in one block, with its sort keys.
struct InboxRow {
  enum Field : std::uint8_t {
    Folder,  // the message folder, relative to the root when under it
    Kind,
    // From here on, what the search box looks in.
    Date,  // DataCreare as SPV gives it
    Cif,
    Tip,
    Id,
    Detalii,
    Number,
    IssueDate,
    Party,
    PartyTaxId,
    Amount,
    Currency,
    DueDate,
    FieldCount
  };
  static constexpr std::uint16_t kForwarded = 1,
                                 // not opened yet (the read-state store's word)
                                 kUnread = 2, kMetaComplete = 4, kInvoice = 8, kPending = 16,
                                 kCreditNote = 32,
                                 // the payable amount is a decimal, and counts
                                 kAmountNumber = 64,
                                 // ... and amountKey holds it exactly
                                 kAmountKey = 128,
                                 // stored by this run, not in the index yet
                                 kFresh = 256;

  std::unique_ptr<char[]> text;
  std::array<std::uint16_t, FieldCount + 1> off{};  // field f is [off[f], off[f+1] - 1)
  std::int64_t dateKey = 0;                         // yyyymmddhhmmss, 0 when unreadable
  // The payable as it counts, in hundredths, when that is exact
  // (kAmountKey): the sort compares integers for nearly every row, and
  // reads the text only for amounts of more decimals or digits.
  std::int64_t amountKey = 0;
  std::uint16_t flags = 0;
  RowDirection direction = RowDirection::Other;
  // The register's word on the partner at the invoice's date.
  archive::PartnerMark partnerMark = archive::PartnerMark::Unknown;
  // The index's own number of the message (a search's answer); 0 for a
  // row the index has not given yet.
  std::int64_t archiveKey = 0;

  std::string_view field(Field f) const {
    return {text.get() + off[f], static_cast<std::size_t>(off[f + 1] - off[f] - 1)};
  }
  bool has(std::uint16_t flag) const { return (flags & flag) != 0; }
  // The texts from the date to the due date (the invoice's number,
  // partner, amount as written...), with a NUL between them.
  std::string_view searchable() const {
    return {text.get() + off[Date], static_cast<std::size_t>(off[FieldCount] - off[Date])};
  }

  // A row from what the reader found; folder is the text kept for Folder.
  static InboxRow from(const agent::InboxMessage& m, std::string_view folder);
  // A row as the archive's index gives it.
  static InboxRow from(const archive::Row& r);
  // The same row with another summary.
  void setSummary(agent::SummaryState state, const invoice::Summary& s);
  // The flags that follow from the summary's state, its document type and
  // its amount.
  void summaryFlags(agent::SummaryState state, bool creditNote);
  // The identity of its message: raw CIF, Tip and ID, or the folder when
  // meta.txt could not tell them.
  std::string key() const;
};

// "dd.MM.yyyy HH:mm:ss" (SPV), "yyyyMMddHHmm[ss]" and "yyyy-MM-dd[ HH:mm[:ss]]"
// as yyyymmddhhmmss; 0 for anything else.
std::int64_t dateKey(std::string_view text);
// The payable amount as it counts, exactly: a credit note's is negative
// whichever sign it is written with (it takes money back), a negative
// invoice (a correction) keeps its sign. Nothing for a row without an
// amount or whose amount is not a decimal: such a row counts nowhere.
std::optional<invoice::Decimal> countedAmount(const InboxRow& r);
// The order of two rows by their payable amounts as they count: rows
// without an invoice first, then amounts that are not decimals, then by
// value. Reads the texts in place: a sort of 100,000 rows copies nothing.
int compareAmounts(const InboxRow& a, const InboxRow& b);
// The payable amount as the table shows it ("-1.234,50"; grouped false:
// "-1234,50", as a spreadsheet reads a number), with its currency when
// withCurrency; one that is not a decimal as written, marked so.
std::string shownAmount(const InboxRow& r, bool withCurrency = true, bool grouped = true);

// A cell's text as the table and the CSV show it, so that no invisible
// character can reorder it: a code's (CIF, ID, number, date, currency) with
// them taken out, a free text's (details, partner, type) with each shown as
// "[U+202E]".
std::string codeCell(std::string_view s);
std::string freeCell(std::string_view s);

// The date as the table shows it: "dd.MM.yyyy HH:mm", or the text as SPV
// gave it when it is not a date.
std::string shownDate(const InboxRow& r);
// "yyyy-MM-dd" as "dd.MM.yyyy"; anything else unchanged.
std::string shownIssueDate(std::string_view s);
// Byte order, except that two numbers of different lengths compare as numbers.
int compareText(std::string_view a, std::string_view b);
bool allDigits(std::string_view s);
char lowerAscii(char c);
// True when hay holds needle, ASCII letters compared without case; needle
// must be in lower case already.
bool containsFolded(std::string_view hay, std::string_view needle);
// The key of InboxRow::key() for a message known by its fields.
std::string messageKey(const anaf::Message& m);

}  // namespace kelvarin::app

/*
 * Turns a message, fresh from the store or from the archive's index, into a compact table row, and
 * gives the table the means to compare, search and show it. Both ways in copy the texts into one
 * block through pack, then derive a numeric date key, a direction, flags and, where possible, an
 * amount key. Sorting can then compare integers, and texts are formatted only when shown. The
 * flags and amount key are read back from the packed block, so they must be derived again whenever
 * its summary changes.
 */
#include "app/inbox/inbox_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "app/texts.hpp"
#include "util/outside_text.hpp"
#include "util/text.hpp"

namespace kelvarin::app {

using agent::SummaryState;

namespace {

// A cell never needs more; the block's 16-bit offsets rely on it.
constexpr std::size_t kMaxFieldBytes = 4000;

// The fourteen fields both from() overloads pass take at most 14 * 4001 = 56,014 bytes with their
// terminators, which a 16-bit offset can hold.
std::string_view clampField(std::string_view s) {
  if (s.size() <= kMaxFieldBytes) return s;
  // s[n] is the first byte cut off. If a two-byte character sits at 3999 and 4000, s[4000] is a
  // continuation byte, so n drops to 3999 and the character goes whole.
  std::size_t n = kMaxFieldBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // a whole character
  return s.substr(0, n);
}

// Gives -1 when the range passes the end or holds a non-digit; dateKey leaves it to its final
// range check to refuse that value.
int digitsAt(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Byte order, except that two numbers compare as numbers.
int compareText(std::string_view a, std::string_view b) {
  // Of two digit strings the shorter is the smaller number: "9" comes before "10", which byte
  // order would reverse. At equal length byte order and numeric order agree.
  if (allDigits(a) && allDigits(b) && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only hay is folded, so needle must already have its ASCII letters in lower case.
bool containsFolded(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (hay.size() < needle.size()) return false;
  const auto rest = [&](std::size_t i) {
    for (std::size_t k = 1; k < needle.size(); ++k) {
      if (lowerAscii(hay[i + k]) != needle[k]) return false;
    }
    return true;
  };
  // Candidates for the first character are found eight bytes at a time: a
  // letter is compared with its case bit set, so both cases (and a few
  // other bytes, checked one by one afterwards) show up.
  const auto first = static_cast<unsigned char>(needle[0]);
  const bool letter = first >= 'a' && first <= 'z';
  // Folding is for letters only: a needle starting with '[' (0x5B) would otherwise meet its own
  // match as 0x7B and miss it.
  const std::uint64_t fold = letter ? 0x2020202020202020ull : 0;
  const std::uint64_t pattern = 0x0101010101010101ull * first;
  const std::size_t last = hay.size() - needle.size();
  std::size_t i = 0;
  // All eight starts must be at or before last, so that rest() stays inside hay. With 20 bytes and
  // a needle of 3, last is 17: blocks run at 0 and 8, and the loop below tries 16 and 17.
  for (; i + 8 <= last + 1; i += 8) {
    std::uint64_t w;
    // Copied because the position need not be aligned for a 64-bit read. Byte order does not
    // matter, since a hit is located byte by byte.
    std::memcpy(&w, hay.data() + i, 8);
    const std::uint64_t x = (w | fold) ^ pattern;
    // A matching byte is zero in x, and this expression is nonzero exactly when some byte of x is
    // zero.
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (lowerAscii(hay[j]) == static_cast<char>(first) && rest(j)) return true;
    }
  }
  for (; i <= last; ++i) {
    if (lowerAscii(hay[i]) == static_cast<char>(first) && rest(i)) return true;
  }
  return false;
}

// The whole value (the CSV has it all; the table elides), on one line,
// cleaned by the one discipline for outside text. A cell is a paragraph of
// its own, so nothing in it reaches a neighbour's: no isolates needed.
std::string codeCell(std::string_view s) {
  return util::outside::Clean(s, util::outside::Kind::Code, util::outside::kWhole).text;
}
std::string freeCell(std::string_view s) {
  return util::outside::Clean(s, util::outside::Kind::Free, util::outside::kWhole).text;
}

std::string shownDate(const InboxRow& r) {
  const std::int64_t k = r.dateKey;
  if (k == 0) return std::string(r.field(InboxRow::Date));
  // Cuts two digits out of the key: 20240315093005 / 1000000 is 20240315, whose last two digits
  // are day 15. The whole shows as "15.03.2024 09:30", without the seconds.
  const auto part = [k](std::int64_t div) { return static_cast<int>((k / div) % 100); };
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}", part(1000000), part(100000000),
                     static_cast<int>(k / 10000000000), part(10000), part(100));
}

std::string shownIssueDate(std::string_view s) {
  // Checks only the shape and the digits, not the ranges; any other text is shown as written.
  if (s.size() == 10 && s[4] == '-' && s[7] == '-' && digitsAt(s, 0, 4) >= 0 &&
      digitsAt(s, 5, 2) >= 0 && digitsAt(s, 8, 2) >= 0) {
    return fmt::format("{}.{}.{}", s.substr(8, 2), s.substr(5, 2), s.substr(0, 4));
  }
  return std::string(s);
}

// ---- rows ------------------------------------------------------------------

RowDirection directionOf(std::string_view tip, bool invoice, invoice::Direction fromInvoice) {
  // The message's type decides first; the invoice's own direction counts only when the type says
  // nothing.
  if (const auto said = archive::DirectionOfType(tip)) return *said;
  if (invoice && fromInvoice == invoice::Direction::Received) return RowDirection::Received;
  if (invoice && fromInvoice == invoice::Direction::Sent) return RowDirection::Sent;
  return RowDirection::Other;
}

// Gives yyyymmddHHMMSS as one integer, so that numeric order is time order: "15.03.2024 09:30"
// becomes 20240315093000. A missing time counts as midnight, and 0 means the text is not a date in
// these forms.
std::int64_t dateKey(std::string_view t) {
  t = util::trimSpace(t);
  int y = -1, mo = -1, d = -1, h = 0, mi = 0, s = 0;
  std::size_t timeAt = std::string_view::npos;
  if (t.size() >= 10 && t[2] == '.' && t[5] == '.') {  // dd.MM.yyyy HH:mm:ss
    d = digitsAt(t, 0, 2), mo = digitsAt(t, 3, 2), y = digitsAt(t, 6, 4);
    timeAt = 11;
  } else if (t.size() >= 10 && t[4] == '-' && t[7] == '-') {  // yyyy-MM-dd[ HH:mm:ss]
    y = digitsAt(t, 0, 4), mo = digitsAt(t, 5, 2), d = digitsAt(t, 8, 2);
    timeAt = 11;
  } else if (allDigits(t) && (t.size() == 8 || t.size() == 12 || t.size() == 14)) {
    y = digitsAt(t, 0, 4), mo = digitsAt(t, 4, 2), d = digitsAt(t, 6, 2);
    if (t.size() >= 12) h = digitsAt(t, 8, 2), mi = digitsAt(t, 10, 2);
    if (t.size() == 14) s = digitsAt(t, 12, 2);
  } else {
    return 0;
  }
  if (timeAt != std::string_view::npos && t.size() > 10) {
    // Anything after a ten-character date must be a full time, or the whole text is refused:
    // "2024-03-15 9:30" has 15 characters and gives 0.
    if (t.size() < 16 || (t[10] != ' ' && t[10] != 'T') || t[13] != ':') return 0;
    h = digitsAt(t, timeAt, 2), mi = digitsAt(t, timeAt + 3, 2);
    if (t.size() >= 19 && t[16] == ':') s = digitsAt(t, 17, 2);
  }
  if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 60) {
    return 0;
  }
  return ((((static_cast<std::int64_t>(y) * 100 + mo) * 100 + d) * 100 + h) * 100 + mi) * 100 + s;
}

namespace {

// Lays the fields end to end, each with a closing NUL. off[i] is where a field starts and the last
// offset is the block's end, so a length is off[i + 1] - off[i] - 1: "ab" followed by an empty
// field gives offsets 0, 3 and 4.
InboxRow pack(const std::array<std::string_view, InboxRow::FieldCount>& fields) {
  InboxRow r;
  std::size_t total = 0;
  // Must clamp exactly as the copying loop does, or the block would not fit what is written.
  for (std::string_view f : fields) total += clampField(f).size() + 1;
  r.text = std::make_unique<char[]>(total);
  std::size_t at = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view f = clampField(fields[i]);
    r.off[i] = static_cast<std::uint16_t>(at);
    std::memcpy(r.text.get() + at, f.data(), f.size());
    at += f.size();
    r.text[at++] = '\0';  // keeps the searchable fields apart
  }
  r.off[InboxRow::FieldCount] = static_cast<std::uint16_t>(at);
  return r;
}

}  // namespace

InboxRow InboxRow::from(const agent::InboxMessage& m, std::string_view folder) {
  const anaf::Message& msg = m.stored.message;
  const bool invoice = m.summaryState == SummaryState::Invoice;
  // Stands in when the message is not an invoice, so that nothing of its summary reaches the row.
  const invoice::Summary empty;
  const invoice::Summary& s = invoice ? m.summary : empty;
  InboxRow r = pack({folder, m.stored.kind, msg.DataCreare, msg.CIF, msg.Tip, msg.ID, msg.Detalii,
                     s.number, s.issueDate, s.partyName, s.partyTaxId, s.amount, s.currency,
                     s.dueDate});
  r.direction = directionOf(msg.Tip, invoice, s.direction);
  r.dateKey = app::dateKey(msg.DataCreare);
  if (m.stored.forwarded) r.flags |= kForwarded;
  if (m.stored.metaComplete) r.flags |= kMetaComplete;
  r.summaryFlags(m.summaryState, invoice && s.type == "CreditNote");
  return r;
}

InboxRow InboxRow::from(const archive::Row& a) {
  const bool invoice = a.invoice;
  InboxRow r = pack({a.under, a.kind, a.dataCreare, a.cif, a.tip, a.id, a.detalii, a.number,
                     a.issueDate, a.partnerName, a.partnerCif, a.payable, a.currency, a.dueDate});
  r.dateKey = app::dateKey(a.dataCreare);
  if (a.forwarded) r.flags |= kForwarded;
  if (a.metaComplete) r.flags |= kMetaComplete;
  r.summaryFlags(invoice ? SummaryState::Invoice : SummaryState::None, invoice && a.creditNote);
  // The index supplies direction, partner mark and key ready made; only the date key and the
  // amount are worked out from the texts.
  r.direction = a.direction;
  r.partnerMark = a.partnerMark;
  r.archiveKey = a.key;
  return r;
}

namespace {
std::optional<invoice::DecimalView> countedView(const InboxRow& r);
}  // namespace

void InboxRow::summaryFlags(SummaryState state, bool creditNote) {
  const bool invoice = state == SummaryState::Invoice;
  // Keeps the four flags that do not depend on the summary and drops the others, including both
  // amount flags, which are set again below from the current text.
  flags = (flags & (kForwarded | kUnread | kMetaComplete | kFresh)) | (invoice ? kInvoice : 0) |
          (state == SummaryState::Pending ? kPending : 0) |
          (invoice && creditNote ? kCreditNote : 0);
  amountKey = 0;
  // Must come before countedView, which gives nothing without kAmountNumber.
  if (invoice && invoice::DecimalView::Read(field(Amount))) flags |= kAmountNumber;
  if (const auto v = countedView(*this)) {
    // When scaled(2) gives no value the row stays a number without a key, and compareAmounts falls
    // back to the decimals. The flag also tells a real key of 0 from none.
    if (const auto key = v->scaled(2)) {
      amountKey = *key;
      flags |= kAmountKey;
    }
  }
}

namespace {

// The amount's text read in place, with the sign it counts with.
std::optional<invoice::DecimalView> countedView(const InboxRow& r) {
  // For a credit note both "100.00" and "-100.00" count as -100.00, while zero gets no minus sign.
  if (!r.has(InboxRow::kAmountNumber)) return std::nullopt;
  auto v = invoice::DecimalView::Read(r.field(InboxRow::Amount));
  // A credit note takes money back whichever sign it is written with.
  if (v && r.has(InboxRow::kCreditNote)) v->negative = !v->isZero();
  return v;
}

}  // namespace

std::optional<invoice::Decimal> countedAmount(const InboxRow& r) {
  const auto v = countedView(r);
  if (!v) return std::nullopt;
  return invoice::Decimal(*v);
}

int compareAmounts(const InboxRow& a, const InboxRow& b) {
  // Ascending, rows that are not invoices come first, then invoices whose amount is not a number,
  // then the numbers. Rows within either of the first two groups tie, and currency plays no part.
  const auto rank = [](const InboxRow& r) {
    return !r.has(InboxRow::kInvoice) ? 0 : !r.has(InboxRow::kAmountNumber) ? 1 : 2;
  };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra < 2) return 0;
  if (a.has(InboxRow::kAmountKey) && b.has(InboxRow::kAmountKey)) {
    return a.amountKey < b.amountKey ? -1 : a.amountKey > b.amountKey ? 1 : 0;
  }
  // Both views exist here: rank 2 means kAmountNumber is set, and that happens only after the same
  // text was read successfully.
  return invoice::Compare(*countedView(a), *countedView(b));
}

std::string shownAmount(const InboxRow& r, bool withCurrency, bool grouped) {
  const std::string_view written = r.field(InboxRow::Amount);
  if (written.empty()) return {};
  const std::string_view currency = r.field(InboxRow::Currency);
  const auto counted = countedAmount(r);
  // A readable amount shows the sign it counts with, so a credit note appears negative; an
  // unreadable one keeps its own text and gets the note at the end.
  std::string out = counted ? counted->romanian(2, grouped) : codeCell(written);
  if (withCurrency && !currency.empty()) {
    out += ' ';
    out += codeCell(currency);
  }
  if (!counted) out += texts::figures::kNotANumber;
  return out;
}

// Replaces the summary fields and what follows from them; the message's own texts, date key,
// archive key and partner mark stay.
void InboxRow::setSummary(SummaryState state, const invoice::Summary& s) {
  const std::string copy(text.get(), off[FieldCount]);  // the block is rebuilt below
  auto old = [&](Field f) {
    return std::string_view(copy).substr(off[f], static_cast<std::size_t>(off[f + 1] - off[f] - 1));
  };
  const bool invoice = state == SummaryState::Invoice;
  InboxRow r =
      pack({old(Folder), old(Kind), old(Date), old(Cif), old(Tip), old(Id), old(Detalii),
            invoice ? s.number : "", invoice ? s.issueDate : "", invoice ? s.partyName : "",
            invoice ? s.partyTaxId : "", invoice ? s.amount : "", invoice ? s.currency : "",
            invoice ? s.dueDate : ""});
  direction = directionOf(old(Tip), invoice, s.direction);  // old() reads the offsets in off
  text = std::move(r.text);
  off = r.off;
  // Reads the amount through text and off, so it must run after both are replaced.
  summaryFlags(state, invoice && s.type == "CreditNote");
}

std::string InboxRow::key() const {
  // Without complete metadata the row is identified by its folder; the leading control character
  // marks this form of key.
  if (!has(kMetaComplete)) return "\x1e" + std::string(field(Folder));
  // The separators keep neighbouring fields from running together, so "12" and "3" differ from "1"
  // and "23".
  return fmt::format("{}\x1f{}\x1f{}", field(Cif), field(Tip), field(Id));
}

// Uses the same layout as InboxRow::key() for complete rows, so a message can be matched to its
// row; the two must change together.
std::string messageKey(const anaf::Message& m) {
  return fmt::format("{}\x1f{}\x1f{}", m.CIF, m.Tip, m.ID);
}

}  // namespace kelvarin::app

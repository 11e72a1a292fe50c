// The archive's rules that need no database: directions, periods, the
// index file's name.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include "archive/archive.hpp"
#include "archive/text.hpp"
#include "invoice/invoice.hpp"
#include "util/text.hpp"

namespace kelvarin::archive {

namespace fs = std::filesystem;

// The index folds these labels into each message's searchable body, so changing one changes which
// words find messages built from then on.
std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::Received:
      return "Primite";
    case Direction::Sent:
      return "Trimise";
    case Direction::SpvError:
      return "Erori SPV";
    case Direction::BuyerMessage:
      return "Mesaje cumpărător";
    case Direction::Other:
      break;
  }
  return "Alte documente";
}

namespace {

// Only ASCII letters are raised; the bytes of a letter with a diacritic pass unchanged, so
// "cumpărător" does not match the plain "CUMPARATOR" below.
std::string upperTrimmed(std::string_view s) {
  s = util::trimSpace(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// Expects cif already normalised and not empty, since each id is normalised before the comparison.
bool anyIdIs(const invoice::Party& p, const std::string& cif) {
  if (!p.taxId.empty() && invoice::normalTaxId(p.taxId) == cif) return true;
  return std::any_of(p.ids.begin(), p.ids.end(),
                     [&](const std::string& id) { return invoice::normalTaxId(id) == cif; });
}

}  // namespace

// Three types must match whole, while a buyer's message matches by its beginning. No value means
// the type alone does not settle it, and DirectionOf goes on to the invoice.
std::optional<Direction> DirectionOfType(std::string_view tip) {
  const std::string t = upperTrimmed(tip);
  if (t == "FACTURA PRIMITA") return Direction::Received;
  if (t == "FACTURA TRIMISA") return Direction::Sent;
  if (t == "ERORI FACTURA") return Direction::SpvError;
  if (t.rfind("MESAJ CUMPARATOR", 0) == 0) return Direction::BuyerMessage;
  return std::nullopt;
}

// The type decides first, then the invoice's parties, and last the "FACTURA" prefix. A null doc
// skips the last two steps, so an unknown type without a readable invoice gives Other.
Direction DirectionOf(std::string_view tip, std::string_view cif, const invoice::Document* doc) {
  if (const auto d = DirectionOfType(tip)) return *d;
  if (doc == nullptr) return Direction::Other;
  const std::string own = invoice::normalTaxId(cif);
  if (!own.empty()) {
    const bool seller = anyIdIs(doc->seller, own), buyer = anyIdIs(doc->buyer, own);
    // A firm that invoices itself: as SPV files it, a copy it received.
    if (seller && !buyer) return Direction::Sent;
    if (buyer) return Direction::Received;
  }
  // An invoice that does not name the firm: in its SPV inbox, it came in.
  return upperTrimmed(tip).rfind("FACTURA", 0) == 0 ? Direction::Received : Direction::Other;
}

// Both ends are inclusive. A day that is not ISO gives an empty period, which IsEmpty counts as no
// filter.
Period PeriodOf(PeriodKind kind, std::string_view today) {
  if (!text::IsIsoDay(today)) return {};
  const int y = std::stoi(std::string(today.substr(0, 4)));
  const int m = std::stoi(std::string(today.substr(5, 2)));
  auto days = [](int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
  };
  auto span = [&](int y1, int m1, int y2, int m2) {
    return Period{fmt::format("{:04}-{:02}-01", y1, m1),
                  fmt::format("{:04}-{:02}-{:02}", y2, m2, days(y2, m2))};
  };
  switch (kind) {
    case PeriodKind::ThisMonth:
      return span(y, m, y, m);
    case PeriodKind::LastMonth:
      // January has no earlier month in its year: for 2024-01-15 this gives 2023-12-01 to
      // 2023-12-31.
      return m == 1 ? span(y - 1, 12, y - 1, 12) : span(y, m - 1, y, m - 1);
    case PeriodKind::ThisQuarter: {
      // Integer division finds the quarter's first month: for August, (8 - 1) / 3 * 3 + 1 = 7, so
      // July to September.
      const int first = (m - 1) / 3 * 3 + 1;
      return span(y, first, y, first + 2);
    }
    case PeriodKind::ThisYear:
      break;
  }
  return span(y, 1, y, 12);
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The text is judged by the search query it makes, so text that yields no search terms counts as
// empty even if characters were typed.
bool IsEmpty(const Query& q) {
  return text::FtsQuery(q.text).empty() && !q.direction && q.firm.empty() &&
         q.period.from.empty() && q.period.to.empty() && q.partner.empty() && !q.onlyUnread;
}

namespace {

// 64-bit FNV-1a rather than std::hash, whose values may differ between builds; the index must be
// found under the same name on the next start.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

}  // namespace

fs::path AbsoluteRoot(const fs::path& root) {
  std::error_code ec;
  const fs::path abs = fs::absolute(root, ec);
  fs::path p = (ec ? root : abs).lexically_normal();
  // A trailing slash leaves an empty last part: "/a/b/" becomes "/a/b", so both spellings reach
  // one index. The root "/" has no relative path and stays as it is.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

fs::path IndexPath(const fs::path& cacheFolder, const fs::path& root) {
  return cacheFolder / fmt::format("arhiva-{:016x}.sqlite", fnv1a(AbsoluteRoot(root).native()));
}

std::size_t RemoveOldInboxCaches(const fs::path& cacheFolder) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(cacheFolder, ec);
  if (ec) return 0;
  // Names are gathered first and removed after the walk, because whether an iterator sees changes
  // made to its folder meanwhile is unspecified.
  std::vector<fs::path> old;
  for (const fs::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    // "inbox-<hash>.bin" and what an interrupted atomic write left of one.
    const bool ours = name.rfind("inbox-", 0) == 0 || name.rfind(".tmp-inbox-", 0) == 0;
    if (!ours || name.find(".bin") == std::string::npos) continue;
    // A symbolic link qualifies by itself, and fs::remove takes away the link and not its target.
    if (e.is_symlink(ec) || e.is_regular_file(ec)) old.push_back(e.path());
  }
  for (const fs::path& p : old) {
    if (fs::remove(p, ec)) ++removed;
  }
  return removed;
}

}  // namespace kelvarin::archive

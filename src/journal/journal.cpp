/*
 * Turns a period's archived invoices into a purchase or sales journal and lays it out as text
 * tables and spreadsheet sheets. Build collects the entries and hands them to Make, which must
 * know every VAT column before it fills the first row, because each row's cells run parallel to
 * the columns. Make then links duplicates and sums the rows by currency. Header, Table and
 * ToSheets only read the finished Journal and depend on each other's column and row order.
 * Unanswered lists the register questions still open, for a caller that wants to ask them and
 * build again.
 */
#include "journal/journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "archive/text.hpp"

namespace kelvarin::journal {

namespace {

using invoice::Decimal;

// The exempt and non-taxable categories, in the order their columns come,
// and their titles.
struct Exempt {
  std::string_view category, title;
};
// The position here is the column order used by columnBefore, and membership decides that a
// category has no rate in its key. Moving or adding an entry changes both.
constexpr Exempt kExempt[] = {
    {"E", "Scutit (E)"}, {"AE", "Taxare inversă (AE)"}, {"K", "Livrare intracomunitară (K)"},
    {"G", "Export (G)"}, {"O", "Neimpozabil (O)"},      {"Z", "Cotă zero (Z)"},
};

int exemptPlace(std::string_view category) {
  for (std::size_t i = 0; i < std::size(kExempt); ++i) {
    if (kExempt[i].category == category) return static_cast<int>(i);
  }
  return -1;
}

// Drops spaces and raises ASCII letters only; other bytes, such as those of UTF-8 letters, pass
// unchanged. It makes "ron" and " RON " the same currency, and likewise for categories and names.
std::string upper(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// A rate as one spelling for "19", "19.00" and "019.0": digits without
// trailing zeros; "0" when the document writes none or no decimal.
std::string rateKey(std::string_view percent) {
  auto d = Decimal::Parse(percent);
  if (!d) return "0";
  std::string t = d->text();
  // Zeros are cut only after a decimal point, so "100" stays whole. The loop stops at the point
  // itself: "20.00" becomes "20." and then "20", not "2". "-0.00" ends as "-0", which the return
  // folds into "0".
  if (t.find('.') != std::string::npos) {
    while (!t.empty() && t.back() == '0') t.pop_back();
    if (!t.empty() && t.back() == '.') t.pop_back();
  }
  return t.empty() || t == "-0" ? "0" : t;
}

std::string rateTitle(std::string_view rate) {
  std::string t(rate);
  std::replace(t.begin(), t.end(), '.', ',');
  return t + "%";
}

// A column's key: the category, and the rate for those with one.
struct Key {
  std::string category, rate;
  bool operator==(const Key&) const = default;
};

// Exempt categories leave the rate empty, so an "E" row with percent "0" and one with no percent
// share a column. Other categories, the empty one included, are told apart by rate.
Key keyOf(const archive::VatRow& v) {
  Key k{upper(v.category), {}};
  if (exemptPlace(k.category) < 0) k.rate = rateKey(v.percent);
  return k;
}

Column columnOf(const Key& k) {
  Column c;
  c.category = k.category;
  c.rate = k.rate;
  if (const int p = exemptPlace(k.category); p >= 0) {
    c.baseTitle = std::string(kExempt[p].title);
    c.vatTitle = fmt::format("TVA ({})", k.category);
    // The VAT column of an exempt category starts hidden; Make shows it if a row turns out to
    // carry VAT there.
    c.showVat = false;
  } else if (k.category == "S") {
    c.baseTitle = "Bază " + rateTitle(k.rate);
    c.vatTitle = "TVA " + rateTitle(k.rate);
  } else {
    const std::string cat = k.category.empty() ? std::string("fără categorie") : k.category;
    c.baseTitle = fmt::format("Bază {} ({})", rateTitle(k.rate), cat);
    c.vatTitle = fmt::format("TVA {} ({})", rateTitle(k.rate), cat);
  }
  return c;
}

// Rates by descending value, then the exempt categories in their order,
// then any other category.
bool columnBefore(const Column& a, const Column& b) {
  auto group = [](const Column& c) {
    if (exemptPlace(c.category) >= 0) return 1;
    return c.category == "S" ? 0 : 2;
  };
  // Within the exempt group the table's order decides. In the other two the higher rate comes
  // first, compared as numbers, so 19 precedes 9 although "9" is the greater text; equal rates
  // fall back to the category.
  if (group(a) != group(b)) return group(a) < group(b);
  if (group(a) == 1) return exemptPlace(a.category) < exemptPlace(b.category);
  const auto ra = Decimal::Parse(a.rate), rb = Decimal::Parse(b.rate);
  if (ra && rb && *ra != *rb) return *ra > *rb;
  return a.category < b.category;
}

// Two messages hold the same invoice when supplier, number and date all agree. The normalised CIF
// identifies the supplier, and without one the name does, ignoring spaces and ASCII case. The
// separator keeps the fields from running together: number "1" must not join with its neighbour
// into another invoice's key.
std::string duplicateKey(const archive::InvoiceEntry& e) {
  std::string supplier = archive::text::NormalCif(e.sellerCif);
  if (supplier.empty()) supplier = upper(e.sellerName);
  return supplier + '\x1f' + e.row.number + '\x1f' + e.row.issueDate;
}

// Both vectors must be as long as the journal's columns, since cells are matched by position. A
// cell the source row never filled is skipped, so a total stays blank where none of its rows has
// that column.
void addCells(std::vector<Cell>& to, const std::vector<Cell>& from) {
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (!from[i].any) continue;
    to[i].base += from[i].base;
    to[i].vat += from[i].vat;
    to[i].any = true;
  }
}

}  // namespace

std::string_view Title(Kind kind) {
  return kind == Kind::Purchases ? "Jurnal de cumpărări" : "Jurnal de vânzări";
}

Journal Make(const Request& request, std::vector<archive::InvoiceEntry> invoices,
             const Register& reg) {
  Journal j;
  j.request = request;
  // The message key breaks ties between equal dates and numbers, which keeps duplicates in a
  // stable order from one build to the next. ISO dates sort correctly as text.
  std::sort(invoices.begin(), invoices.end(),
            [](const archive::InvoiceEntry& a, const archive::InvoiceEntry& b) {
              if (a.row.issueDate != b.row.issueDate) return a.row.issueDate < b.row.issueDate;
              if (a.row.number != b.row.number) return a.row.number < b.row.number;
              return a.row.key < b.row.key;
            });

  // The columns: every rate and category the period's documents carry.
  // The few spellings of category and rate a period has are read once.
  std::unordered_map<std::string, Key> spelled;
  std::vector<Key> keys;
  std::string spelling;
  // Caches keyOf by the exact spelling, so each distinct pair is parsed once. "19" and "19.00" are
  // two entries holding equal keys. The returned reference stays valid as the map grows, because
  // unordered_map does not move its elements on rehash.
  auto keyFor = [&](const archive::VatRow& v) -> const Key& {
    spelling.assign(v.category).append(1, '\x1f').append(v.percent);
    auto it = spelled.find(spelling);
    if (it == spelled.end()) it = spelled.emplace(spelling, keyOf(v)).first;
    return it->second;
  };
  for (const archive::InvoiceEntry& e : invoices) {
    for (const archive::VatRow& v : e.vat) {
      const Key& k = keyFor(v);
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
  }
  for (const Key& k : keys) j.columns.push_back(columnOf(k));
  // Sorting comes before any cell is filled; from here on the positions must not change. That is
  // why a column is looked up by its key afterwards and not by its place in keys.
  std::sort(j.columns.begin(), j.columns.end(), columnBefore);
  auto columnIndex = [&](const Key& k) {
    for (std::size_t i = 0; i < j.columns.size(); ++i) {
      if (j.columns[i].category == k.category && j.columns[i].rate == k.rate) return i;
    }
    return j.columns.size();  // never: every key made a column
  };

  std::unordered_map<std::string, std::vector<std::size_t>> byInvoice;
  j.rows.reserve(invoices.size());
  for (archive::InvoiceEntry& e : invoices) {
    Row r;
    r.key = e.row.key;
    r.messageId = e.row.id;
    r.firm = e.row.cif;
    r.date = e.row.issueDate;
    r.number = e.row.number;
    r.creditNote = e.row.creditNote;
    r.partnerName = e.row.partnerName;
    r.partnerCif = e.row.partnerCif;
    r.currency = upper(e.row.currency);
    r.cells.resize(j.columns.size());

    auto read = [&](std::string_view text, std::string_view what) -> std::optional<Decimal> {
      // An absent amount is not an error and leaves no remark. Text that is present but not a
      // number is recorded with its label for Remarks and adds nothing to the sums.
      if (text.empty()) return std::nullopt;
      auto d = Decimal::Parse(text);
      if (!d) r.unreadable.push_back(fmt::format("{} „{}”", what, text));
      return d;
    };
    std::optional<Decimal> total = read(e.taxInclusive, "totalul");
    // The payable amount stands in only when the tax-inclusive total is absent. If that total is
    // written but unreadable, the row's total is left unset and the remark explains it, so no
    // different figure slips in.
    if (!total && e.taxInclusive.empty()) total = read(e.row.payable, "totalul de plată");
    // A credit note takes money back: its amounts count negative, as the
    // inbox counts them, unless the document already writes them so.
    const bool negate = r.creditNote && (!total || !total->negative());
    auto sign = [&](const Decimal& d) { return negate ? -d : d; };
    if (total) r.total = sign(*total);
    if (auto v = read(e.row.vatTotal, "TVA")) r.vat = sign(*v);
    for (const archive::VatRow& v : e.vat) {
      Cell& c = r.cells[columnIndex(keyFor(v))];
      // The row's presence marks the cell, even if its amounts are missing or unreadable; the cell
      // then prints a number and not a blank. Amounts are added because several breakdown rows can
      // share a column.
      c.any = true;
      if (auto b = read(v.taxable, "baza")) c.base += sign(*b);
      if (auto t = read(v.tax, "TVA")) c.vat += sign(*t);
    }
    // The VAT currency is set only together with a readable amount, so a non-empty taxCurrency
    // tells later code that vatInTaxCurrency holds a value.
    if (!e.taxCurrency.empty() && !e.vatTotalTax.empty()) {
      if (auto t = read(e.vatTotalTax, "TVA în moneda TVA")) {
        r.taxCurrency = upper(e.taxCurrency);
        r.vatInTaxCurrency = sign(*t);
      }
    }
    r.supplierCif = archive::text::NormalCif(e.sellerCif);
    r.findings = CheckInvoice(FactsOf(e), reg);
    // The index is taken before the push, when the size equals the place this row is about to get.
    byInvoice[duplicateKey(e)].push_back(j.rows.size());
    j.rows.push_back(std::move(r));
  }

  // The same invoice in two messages: both rows kept, each naming the other.
  for (const auto& [key, at] : byInvoice) {
    if (at.size() < 2) continue;
    // With three messages of one invoice each row lists the other two. Nothing is removed, so
    // duplicates still count in the totals.
    for (std::size_t i : at) {
      for (std::size_t other : at) {
        if (other != i) j.rows[i].duplicateOf.push_back(j.rows[other].messageId);
      }
    }
  }

  // Each currency's sums: exactly the sum of its rows.
  for (const Row& r : j.rows) {
    auto t = std::find_if(j.totals.begin(), j.totals.end(),
                          [&](const Totals& x) { return x.currency == r.currency; });
    if (t == j.totals.end()) {
      // Currencies are never converted or mixed: each gets its own entry, with cells for every
      // column. The push may reallocate the vector, so the iterator is taken anew.
      j.totals.push_back({r.currency, 0, {}, {}, std::vector<Cell>(j.columns.size()), {}});
      t = j.totals.end() - 1;
    }
    ++t->rows;
    t->total += r.total;
    t->vat += r.vat;
    addCells(t->cells, r.cells);
    if (!r.taxCurrency.empty()) {
      auto v = std::find_if(t->vatInTaxCurrency.begin(), t->vatInTaxCurrency.end(),
                            [&](const auto& p) { return p.first == r.taxCurrency; });
      if (v == t->vatInTaxCurrency.end()) {
        t->vatInTaxCurrency.emplace_back(r.taxCurrency, Decimal{});
        v = t->vatInTaxCurrency.end() - 1;
      }
      v->second += r.vatInTaxCurrency;
    }
  }
  // RON comes first and the rest follow by code: EUR, RON, USD becomes RON, EUR, USD. Table and
  // ToSheets both rely on this order.
  std::sort(j.totals.begin(), j.totals.end(), [](const Totals& a, const Totals& b) {
    if ((a.currency == "RON") != (b.currency == "RON")) return a.currency == "RON";
    return a.currency < b.currency;
  });
  // A column shows its VAT where some document gives VAT in it.
  for (std::size_t i = 0; i < j.columns.size(); ++i) {
    for (const Row& r : j.rows) {
      // The rows are tested and not the totals, since VAT of 5 and -5 would cancel in a sum and
      // hide the column. This only ever turns a column on.
      if (r.cells[i].any && !r.cells[i].vat.isZero()) j.columns[i].showVat = true;
    }
  }
  return j;
}

util::Result<Journal> Build(archive::Reader& reader, const Request& request, const Register& reg) {
  archive::InvoiceQuery q;
  q.direction =
      request.kind == Kind::Purchases ? archive::Direction::Received : archive::Direction::Sent;
  q.firm = request.firm;
  q.period = request.period;
  std::vector<archive::InvoiceEntry> invoices;
  auto n = reader.invoices(q, [&](archive::InvoiceEntry&& e) {
    invoices.push_back(std::move(e));
    return true;
  });
  // A failed read returns its error and drops the entries gathered so far, so a partial journal is
  // never built.
  if (!n) return std::move(n).takeError();
  return Make(request, std::move(invoices), reg);
}

std::vector<registry::Query> Unanswered(const Journal& j) {
  std::vector<registry::Query> out;
  std::unordered_set<std::string> seen;
  for (const Row& r : j.rows) {
    bool silent = false;
    for (const Finding& f : r.findings) {
      // The inactive check speaks for all three register checks, which share one question and one
      // source when no answer came. Unknowns caused by the invoice itself carry another source and
      // are passed over, so each query has a CIF of digits and a valid day.
      silent = silent || (f.check == Check::SupplierInactive && f.verdict == Verdict::Unknown &&
                          f.source == kRegisterSilent);
    }
    // The pair is recorded only for silent rows. Ten invoices from one supplier on one day make
    // one query, while another day makes a second, as the answer depends on the date.
    if (!silent || !seen.insert(r.supplierCif + ' ' + r.date).second) continue;
    out.push_back({r.supplierCif, r.date});
  }
  return out;
}

std::string Remarks(const Row& row) {
  std::string out;
  if (!row.duplicateOf.empty()) {
    std::string ids;
    for (const std::string& id : row.duplicateOf) {
      if (!ids.empty()) ids += ", ";
      ids += id;
    }
    out = fmt::format("posibilă dublură ({} {})",
                      row.duplicateOf.size() == 1 ? "mesajul" : "mesajele", ids);
  }
  if (!row.unreadable.empty()) {
    std::string what;
    for (const std::string& u : row.unreadable) {
      if (!what.empty()) what += ", ";
      what += u;
    }
    if (!out.empty()) out += "; ";
    out += "sume care nu sunt numere, lăsate în afara totalurilor: " + what;
  }
  return out;
}

// ------------------------------------------------------------------ tables

namespace {

// Whether the journal shows a VAT currency's columns at all.
bool anyTaxCurrency(const Journal& j) {
  // Header and Table both ask this, so the two optional columns appear in both or in neither.
  for (const Row& r : j.rows) {
    if (!r.taxCurrency.empty()) return true;
  }
  return false;
}

std::string amount(const Decimal& d, Style style) {
  // The plain style keeps further decimals: the scale asked for is the greater of the number's own
  // and 2, so 1.2345 is not cut. The Romanian style asks for two.
  return style == Style::Plain ? d.roundedHalfUp(std::max(d.scale(), 2)).text()
                               : d.romanian(2, false);
}

std::string romanianDay(std::string_view iso) {
  if (!archive::text::IsIsoDay(iso)) return std::string(iso);
  return fmt::format("{}.{}.{}", iso.substr(8, 2), iso.substr(5, 2), iso.substr(0, 4));
}

}  // namespace

// Table pushes its cells in this same order and under the same three conditions: no single firm
// chosen, a column's showVat, and a VAT currency present. A change here must be made there for
// both rows and totals, and ToSheets recognises the titles by their text.
std::vector<std::string> Header(const Journal& j) {
  const bool sales = j.request.kind == Kind::Sales;
  std::vector<std::string> h = {"Nr.", "Data", "Număr", "Document"};
  if (j.request.firm.empty()) h.push_back("Firma");
  h.push_back(sales ? "Client" : "Furnizor");
  h.push_back(sales ? "CIF client" : "CIF furnizor");
  h.push_back("Monedă");
  h.push_back("Total");
  for (const Column& c : j.columns) {
    h.push_back(c.baseTitle);
    if (c.showVat) h.push_back(c.vatTitle);
  }
  h.push_back("Total TVA");
  if (anyTaxCurrency(j)) {
    h.push_back("Monedă TVA");
    h.push_back("TVA în moneda TVA");
  }
  h.push_back("Verificări");
  h.push_back("Observații");
  h.push_back("ID mesaj");
  return h;
}

std::vector<std::vector<std::string>> Table(const Journal& j, Style style) {
  std::vector<std::vector<std::string>> out;
  out.reserve(j.rows.size() + j.totals.size() + 1);
  out.push_back(Header(j));
  const bool allFirms = j.request.firm.empty();
  const bool taxCurrency = anyTaxCurrency(j);
  const std::size_t width = out.front().size();
  std::size_t n = 0;
  for (const Row& r : j.rows) {
    std::vector<std::string> row;
    row.reserve(width);
    // Rows are numbered across currencies here; ToSheets numbers them afresh.
    row.push_back(std::to_string(++n));
    row.push_back(style == Style::Romanian ? romanianDay(r.date) : r.date);
    row.push_back(r.number);
    row.push_back(r.creditNote ? "Notă de credit" : "Factură");
    if (allFirms) row.push_back(r.firm);
    row.push_back(r.partnerName);
    row.push_back(r.partnerCif);
    row.push_back(r.currency);
    row.push_back(amount(r.total, style));
    for (std::size_t i = 0; i < j.columns.size(); ++i) {
      const Cell& c = r.cells[i];
      row.push_back(c.any ? amount(c.base, style) : std::string());
      if (j.columns[i].showVat) row.push_back(c.any ? amount(c.vat, style) : std::string());
    }
    row.push_back(amount(r.vat, style));
    if (taxCurrency) {
      row.push_back(r.taxCurrency);
      row.push_back(r.taxCurrency.empty() ? std::string() : amount(r.vatInTaxCurrency, style));
    }
    row.push_back(Summary(r.findings));
    row.push_back(Remarks(r));
    row.push_back(r.messageId);
    out.push_back(std::move(row));
  }
  for (const Totals& t : j.totals) {
    std::vector<std::string> row;
    row.reserve(width);
    row.push_back(fmt::format("Total {}", t.currency));
    // The empty cells hold the places of columns that have no total, so the sums stay under their
    // titles.
    row.push_back({});
    row.push_back(fmt::format("{} documente", t.rows));
    row.push_back({});
    if (allFirms) row.push_back({});
    row.push_back({});
    row.push_back({});
    row.push_back(t.currency);
    row.push_back(amount(t.total, style));
    for (std::size_t i = 0; i < j.columns.size(); ++i) {
      const Cell& c = t.cells[i];
      row.push_back(c.any ? amount(c.base, style) : std::string());
      if (j.columns[i].showVat) row.push_back(c.any ? amount(c.vat, style) : std::string());
    }
    row.push_back(amount(t.vat, style));
    if (taxCurrency) {
      std::string cur, sum;
      // One document currency may come with several VAT currencies. Their codes and sums are
      // joined in the same order, "EUR, RON" beside "20.00, 100.00", so each sum can be matched to
      // its code.
      for (const auto& [c, v] : t.vatInTaxCurrency) {
        if (!cur.empty()) {
          cur += ", ";
          sum += ", ";
        }
        cur += c;
        sum += amount(v, style);
      }
      row.push_back(cur);
      row.push_back(sum);
    }
    row.push_back({});
    row.push_back({});
    row.push_back({});
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<report::Sheet> ToSheets(const Journal& j) {
  const std::vector<std::string> header = Header(j);
  std::vector<report::Column> columns;
  columns.reserve(header.size());
  for (const std::string& title : header) {
    // Types follow from the titles. "Bază" and "TVA " with its space catch the rate columns and
    // the exempt VAT ones, while a title such as "Export (G)" reaches the last branch by not being
    // a known text column. A new text column in Header must therefore be named there, or it
    // becomes an amount.
    report::ColumnType type = report::ColumnType::Text;
    if (title == "Data") {
      type = report::ColumnType::Date;
    } else if (title == "Nr.") {
      type = report::ColumnType::Number;
    } else if (title == "Total" || title == "Total TVA" || title == "TVA în moneda TVA" ||
               title.rfind("Bază", 0) == 0 || title.rfind("TVA ", 0) == 0) {
      type = report::ColumnType::Amount;
    } else if (title != "Monedă" && title != "Monedă TVA" && title != "Număr" &&
               title != "Document" && title != "Firma" && title.rfind("CIF", 0) != 0 &&
               title != "Furnizor" && title != "Client" && title != "Verificări" &&
               title != "Observații" && title != "ID mesaj") {
      type = report::ColumnType::Amount;  // an exempt or non-taxable category's amount
    }
    columns.push_back({title, type, 0});
  }
  const std::string_view name = j.request.kind == Kind::Purchases ? "Cumpărări" : "Vânzări";
  const std::vector<std::vector<std::string>> table = Table(j, Style::Plain);
  std::vector<report::Sheet> sheets;
  // One sheet per currency: its rows in order, its totals in bold.
  for (std::size_t t = 0; t < j.totals.size(); ++t) {
    report::Sheet s;
    s.name = fmt::format("{} {}", name, j.totals[t].currency);
    s.columns = columns;
    std::size_t n = 0;
    for (std::size_t i = 0; i < j.rows.size(); ++i) {
      if (j.rows[i].currency != j.totals[t].currency) continue;
      // The table holds the header at 0, then the rows, then the totals. With 3 rows the first
      // total is at 4 and the second at 5. Since the rows span currencies, the copy's number is
      // replaced: rows 1 and 3 of the journal become 1 and 2 on their sheet.
      s.rows.push_back(table[1 + i]);
      s.rows.back()[0] = std::to_string(++n);
    }
    s.totals = table[1 + j.rows.size() + t];
    sheets.push_back(std::move(s));
  }
  // A period without invoices still gives one sheet with its headings, named without a currency.
  if (sheets.empty()) sheets.push_back({std::string(name), columns, {}, {}});
  return sheets;
}

}  // namespace kelvarin::journal

#include "invoice/totals_check.hpp"

#include <optional>

namespace kelvarin::invoice {

namespace {

// An amount's value: zero when the document leaves it out, nothing when it
// is written but is no decimal (the sums it takes part in are not checked).
std::optional<Decimal> valueOr0(const Amount& a) {
  if (a.empty()) return Decimal();
  return Decimal::Parse(a.value);
}

std::optional<Decimal> valueOf(const Amount& a) {
  if (a.empty()) return std::nullopt;
  return Decimal::Parse(a.value);
}

class Checker {
 public:
  explicit Checker(const Document& d) : d_(d) {}

  // Compares a written total with what its parts come to, rounded to two
  // decimals; a mismatch is kept.
  void check(Sum sum, std::string_view rule, const Amount& total, std::optional<Decimal> written,
             std::optional<Decimal> computed, std::string category = {}, std::string percent = {}) {
    if (!written || !computed) return;
    const Decimal rounded = computed->roundedHalfUp(2);
    if (*written == rounded) return;
    out_.push_back({sum, rule, *written, rounded,
                    total.currency.empty() ? d_.currency : total.currency, std::move(category),
                    std::move(percent)});
  }

  std::vector<Mismatch> take() { return std::move(out_); }

 private:
  const Document& d_;
  std::vector<Mismatch> out_;
};

// Σ of the document's allowances (charge false) or charges (true); nothing
// when one of them is no decimal.
std::optional<Decimal> documentLevel(const Document& d, bool charge, bool* any) {
  Decimal sum;
  for (const AllowanceCharge& a : d.allowanceCharges) {
    if (a.charge != charge) continue;
    *any = true;
    const auto v = valueOf(a.amount);
    if (!v) return std::nullopt;
    sum += *v;
  }
  return sum;
}

// The rule that sums the lines of one VAT category (UNCL 5305 code).
std::string_view categoryRule(std::string_view category) {
  struct Entry {
    std::string_view category, rule;
  };
  static constexpr Entry kRules[] = {
      {"S", "BR-S-08"},   {"Z", "BR-Z-08"},   {"E", "BR-E-08"},  {"AE", "BR-AE-08"},
      {"K", "BR-IC-08"},  {"G", "BR-G-08"},   {"O", "BR-O-08"},  {"L", "BR-IG-08"},
      {"M", "BR-IP-08"},
  };
  for (const Entry& e : kRules) {
    if (e.category == category) return e.rule;
  }
  return "BR-xx-08";
}

bool sameRate(std::string_view a, std::string_view b) {
  return Decimal::Parse(a).value_or(Decimal()) == Decimal::Parse(b).value_or(Decimal());
}

}  // namespace

std::vector<Mismatch> CheckTotals(const Document& d) {
  Checker c(d);
  const Totals& t = d.totals;

  if (d.lineSums.allNumbers) {
    c.check(Sum::Lines, "BR-CO-10", t.lineExtension, valueOf(t.lineExtension), d.lineSums.net);
  }

  bool anyAllowance = false, anyCharge = false;
  const auto allowances = documentLevel(d, false, &anyAllowance);
  const auto charges = documentLevel(d, true, &anyCharge);
  // A total of none needs no total; one left out while there are some is
  // a zero that does not add up.
  if (!t.allowances.empty() || anyAllowance) {
    c.check(Sum::Allowances, "BR-CO-11", t.allowances, valueOr0(t.allowances), allowances);
  }
  if (!t.charges.empty() || anyCharge) {
    c.check(Sum::Charges, "BR-CO-12", t.charges, valueOr0(t.charges), charges);
  }

  // Each step from the totals written before it, so that one wrong figure
  // is reported once, where it is.
  {
    const auto lines = valueOf(t.lineExtension);
    const auto less = valueOr0(t.allowances);
    const auto more = valueOr0(t.charges);
    if (lines && less && more) {
      c.check(Sum::WithoutVat, "BR-CO-13", t.taxExclusive, valueOf(t.taxExclusive),
              *lines - *less + *more);
    }
  }
  if (!d.vat.empty()) {
    std::optional<Decimal> sum = Decimal();
    for (const VatSubtotal& v : d.vat) {
      const auto tax = valueOf(v.tax);
      sum = sum && tax ? std::optional<Decimal>(*sum + *tax) : std::nullopt;
    }
    c.check(Sum::Vat, "BR-CO-14", d.vatTotal, valueOf(d.vatTotal), sum);
  }
  {
    const auto without = valueOf(t.taxExclusive);
    const auto vat = valueOr0(d.vatTotal);
    if (without && vat) {
      c.check(Sum::WithVat, "BR-CO-15", t.taxInclusive, valueOf(t.taxInclusive), *without + *vat);
    }
  }
  {
    const auto with = valueOf(t.taxInclusive);
    const auto prepaid = valueOr0(t.prepaid);
    const auto rounding = valueOr0(t.rounding);
    if (with && prepaid && rounding) {
      c.check(Sum::Payable, "BR-CO-16", t.payable, valueOf(t.payable),
              *with - *prepaid + *rounding);
    }
  }

  if (!d.vat.empty()) {
    std::optional<Decimal> taxable = Decimal();
    for (const VatSubtotal& v : d.vat) {
      const auto x = valueOf(v.taxable);
      taxable = taxable && x ? std::optional<Decimal>(*taxable + *x) : std::nullopt;
    }
    c.check(Sum::Taxable, "BR-xx-08", t.taxExclusive, valueOf(t.taxExclusive), taxable);
  }

  for (const VatSubtotal& v : d.vat) {
    // The lines, allowances and charges of the row's category and rate.
    if (d.lineSums.allNumbers && d.lineSums.byVatComplete) {
      std::optional<Decimal> parts = Decimal();
      for (const LineSums::ByVat& g : d.lineSums.byVat) {
        if (g.category == v.category && sameRate(g.percent, v.percent)) *parts += g.net;
      }
      for (const AllowanceCharge& a : d.allowanceCharges) {
        if (!parts || a.vatCategory != v.category || !sameRate(a.vatPercent, v.percent)) continue;
        const auto x = valueOf(a.amount);
        parts = x ? std::optional<Decimal>(a.charge ? *parts + *x : *parts - *x) : std::nullopt;
      }
      c.check(Sum::CategoryTaxable, categoryRule(v.category), v.taxable, valueOf(v.taxable), parts,
              v.category, v.percent);
    }
    // The row's VAT from its taxable amount and rate; a row without a rate
    // (outside the scope of VAT) has none to check.
    if (const auto rate = Decimal::Parse(v.percent)) {
      const auto taxable = valueOf(v.taxable);
      c.check(Sum::CategoryVat, "BR-CO-17", v.tax, valueOf(v.tax),
              taxable ? std::optional<Decimal>((*taxable * *rate).shifted(-2)) : std::nullopt,
              v.category, v.percent);
    }
  }
  return c.take();
}

}  // namespace kelvarin::invoice

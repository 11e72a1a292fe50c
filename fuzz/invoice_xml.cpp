// Any bytes read as an invoice: either one plain line saying why it cannot
// be shown, or a document whose every text is valid UTF-8 within its cap,
// holds no invisible format character in a number, code or amount, whose
// lines are bounded, and whose summary, Romanian figures and totals check
// are made without fault.
#include <string>

#include "fuzz.hpp"
#include "invoice/format.hpp"
#include "invoice/invoice.hpp"
#include "invoice/totals_check.hpp"
#include "util/text.hpp"

using namespace kelvarin;

namespace {

void checkText(const std::string& s, std::size_t cap = invoice::kMaxText) {
  KELVARIN_CHECK(fuzz::validUtf8(s), s);
  KELVARIN_CHECK(s.size() <= cap, s);
  KELVARIN_CHECK(s.find_first_of("\n\r\t") == std::string::npos, s);
  KELVARIN_CHECK(s.empty() || (s.front() != ' ' && s.back() != ' '), s);
}

// A number, code or amount: nothing in it can reorder what is shown.
void checkCode(const std::string& s) {
  checkText(s);
  KELVARIN_CHECK(!util::hasFormatControls(s), s);
}

void checkAmount(const invoice::Amount& a) {
  checkCode(a.value);
  checkText(a.currency);
  checkText(invoice::FormatAmount(a), 4 * invoice::kMaxText);
}

void checkParty(const invoice::Party& p) {
  for (const std::string* s : {&p.name, &p.tradingName, &p.taxId, &p.vatId, &p.registration,
                               &p.address.street, &p.address.city, &p.address.county}) {
    checkText(*s);
  }
  for (const std::string& id : p.ids) checkText(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  invoice::ReadOptions options;
  options.maxLines = 8;
  auto d = invoice::ParseXml(fuzz::asText(data, size), options);
  if (!d) {
    const std::string& text = d.error().text();
    KELVARIN_CHECK(fuzz::startsWith(text, "Factura nu poate fi afișată: "), text);
    KELVARIN_CHECK(text.find('\n') == std::string::npos, text);
    KELVARIN_CHECK(!d.error().kind().empty(), text);
    return 0;
  }
  checkCode(d->number);
  checkText(d->typeName);
  checkText(invoice::FormatDate(d->issueDate));
  checkParty(d->seller);
  checkParty(d->buyer);
  KELVARIN_CHECK(d->lines.size() <= options.maxLines, d->number);
  KELVARIN_CHECK(d->lines.size() <= d->lineCount, d->number);
  for (const invoice::Line& l : d->lines) {
    checkText(l.name);
    checkText(l.description);
    checkAmount(l.amount);
    checkAmount(l.unitPrice);
    checkText(invoice::FormatQuantity(l.quantity), 2 * invoice::kMaxText);
  }
  for (const invoice::VatSubtotal& v : d->vat) checkAmount(v.tax);
  checkAmount(d->totals.payable);
  checkText(invoice::LinesNotice(*d));
  for (const invoice::Mismatch& m : invoice::CheckTotals(*d)) {
    KELVARIN_CHECK(m.written != m.computed, d->number);
    KELVARIN_CHECK(m.computed.scale() == 2, d->number);
  }
  const invoice::Summary s = invoice::Summarize(*d, {.cif = "RO123", .type = "FACTURA"});
  for (const std::string* f : {&s.number, &s.partyName, &s.partyTaxId, &s.amount, &s.currency}) {
    checkText(*f, 256);
  }
  return 0;
}

// The invoice module on large and many documents:
// - reading a 3 MB invoice of 2,000 lines from its stored ZIP, as the
//   invoice view does after a click (and from the XML in memory, the parse
//   alone), with the lines kept and the peak memory it took;
// - summarising 1,000 e-Factura ZIPs of some 50 KB each (40 lines and an
//   attached PDF), as the inbox does on its first start after they were
//   stored, without the store's walk and cache around it.
// The files are made once under the temporary folder and kept for later
// runs (kelvarin-invoice-bench-*).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "invoice/document.hpp"
#include "invoice/invoice.hpp"
#include "invoice/samples.hpp"
#include "invoice/ubl.hpp"

namespace fs = std::filesystem;
using namespace kelvarin;

namespace {

constexpr int kLargeLines = 2000;
constexpr int kZips = 1000;

// One line as a detailed invoice writes it: a long description, a note, an
// item code, a line discount; some 1.5 KB.
std::string largeLine(int i) {
  std::string description;
  while (description.size() < 650) {
    description += fmt::format(
        "Componenta {} pentru ansamblul {}-{}, conform specificatiei "
        "tehnice anexate; ",
        description.size() / 80, i, i % 17);
  }
  return fmt::format(
      " <cac:InvoiceLine>\n"
      "  <cbc:ID>{0}</cbc:ID>\n"
      "  <cbc:Note>Livrare partiala {0} din comanda CMD-4471</cbc:Note>\n"
      "  <cbc:InvoicedQuantity unitCode=\"H87\">{1}.000</cbc:InvoicedQuantity>\n"
      "  <cbc:LineExtensionAmount currencyID=\"EUR\">{2}.00</cbc:LineExtensionAmount>\n"
      "  <cac:AllowanceCharge><cbc:ChargeIndicator>false</cbc:ChargeIndicator>"
      "<cbc:AllowanceChargeReason>Discount</cbc:AllowanceChargeReason>"
      "<cbc:Amount currencyID=\"EUR\">1.00</cbc:Amount></cac:AllowanceCharge>\n"
      "  <cac:Item>\n"
      "   <cbc:Description>{3}</cbc:Description>\n"
      "   <cbc:Name>Piesa de schimb cod {0:05d}, ambalata individual</cbc:Name>\n"
      "   <cac:SellersItemIdentification><cbc:ID>PS-{0:05d}</cbc:ID>"
      "</cac:SellersItemIdentification>\n"
      "   <cac:ClassifiedTaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>19</cbc:Percent>"
      "<cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:ClassifiedTaxCategory>\n"
      "  </cac:Item>\n"
      "  <cac:Price><cbc:PriceAmount currencyID=\"EUR\">10.5000</cbc:PriceAmount>"
      "<cbc:BaseQuantity unitCode=\"H87\">1</cbc:BaseQuantity></cac:Price>\n"
      " </cac:InvoiceLine>\n",
      i, 1 + i % 9, (1 + i % 9) * 10, description);
}

const std::string& largeXml() {
  static const std::string xml = [] {
    const std::string sample(invoice::test::kForeignInvoice);
    std::string x = sample.substr(0, sample.find(" <cac:InvoiceLine>"));
    for (int i = 1; i <= kLargeLines; ++i) x += largeLine(i);
    return x + "</Invoice>\n";
  }();
  return xml;
}

const fs::path& largeZip() {
  static const fs::path zip = [] {
    const fs::path dir = fs::temp_directory_path() / "kelvarin-invoice-bench-large";
    fs::create_directories(dir);
    const fs::path p = dir / "mesaj.zip";
    invoice::test::writeEfactura(p, largeXml());
    return p;
  }();
  return zip;
}

void BM_ReadLargeInvoiceZip(benchmark::State& state) {
  const fs::path& zip = largeZip();
  std::size_t lines = 0;
  for (auto _ : state) {
    auto d = invoice::ReadZip(zip);
    if (!d) {
      state.SkipWithError(d.error().text().c_str());
      return;
    }
    lines = d->lines.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["xml_MB"] = static_cast<double>(largeXml().size()) / (1 << 20);
  state.counters["zip_KB"] = static_cast<double>(fs::file_size(zip)) / 1024;
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ReadLargeInvoiceZip)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ParseLargeInvoiceXml(benchmark::State& state) {
  const std::string& xml = largeXml();
  std::size_t bytesKept = 0;
  for (auto _ : state) {
    auto d = invoice::ParseXml(xml);
    if (!d) {
      state.SkipWithError(d.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(d);
    state.PauseTiming();
    // What the document keeps of its lines' texts, for the memory figure.
    bytesKept = 0;
    for (const invoice::Line& l : d->lines) {
      bytesKept += sizeof l + l.name.size() + l.description.size() + l.note.size();
    }
    state.ResumeTiming();
  }
  state.counters["lines_kept_MB"] = static_cast<double>(bytesKept) / (1 << 20);
}
BENCHMARK(BM_ParseLargeInvoiceXml)->Unit(benchmark::kMillisecond)->MinTime(2);

// An invoice of some 50 KB zipped: 40 lines and an attached PDF (the
// inbox benchmark's shape).
std::string smallInvoiceXml(int i) {
  invoice::test::Ubl u;
  u.number = fmt::format("FCT-{}", i);
  u.lines = 40;
  u.attachmentBytes = 46000;
  return invoice::test::ublXml(u);
}

const fs::path& zipFolder() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / "kelvarin-invoice-bench-zips";
    if (!fs::exists(d / ".complete")) {
      fs::remove_all(d);
      fs::create_directories(d);
      for (int i = 0; i < kZips; ++i) {
        invoice::test::writeEfactura(d / fmt::format("{}.zip", i), smallInvoiceXml(i));
      }
      std::ofstream(d / ".complete") << "ok\n";
    }
    return d;
  }();
  return dir;
}

void BM_Summarize1000Zips(benchmark::State& state) {
  const fs::path& dir = zipFolder();
  int invoices = 0;
  for (auto _ : state) {
    invoices = 0;
    for (int i = 0; i < kZips; ++i) {
      auto s = invoice::SummarizeZip(dir / fmt::format("{}.zip", i),
                                     {.cif = "36710483", .type = "FACTURA PRIMITA"});
      invoices += s.has_value();
    }
  }
  state.counters["invoices"] = invoices;
}
BENCHMARK(BM_Summarize1000Zips)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

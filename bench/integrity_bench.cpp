// The archive check's throughput against sha256sum over the same files.
//
// A store of many messages is generated once (KELVARIN_BENCH_INTEGRITY_MB,
// default 2048 MB, in files of 2 KB to 1 MB as e-Factura ZIPs and PDFs come,
// each with its meta.txt) and recorded; then each benchmark reads all of it:
//   BM_Verify/threads    the check (Fingerprints::verify), by hashing threads (0: default)
//   BM_Sha256sum         `sha256sum` over the same files (one process, xargs)
// Both read from the page cache after the first pass (the store fits in
// memory): what is compared is hashing and reading, not the disk. Report
// bytes_per_second of each; the goal is the check at ≥ 0.8× sha256sum's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/integrity.hpp"

namespace fs = std::filesystem;

namespace {

struct Generated {
  fs::path top, root, data, list;
  std::uint64_t bytes = 0;
  std::size_t files = 0;
  std::unique_ptr<kelvarin::archive::Fingerprints> fp;

  Generated() {
    std::string tmpl = (fs::temp_directory_path() / "kelvarin-integrity-bench-XXXXXX").string();
    top = ::mkdtemp(tmpl.data());
    root = top / "arhiva";
    data = top / "date";
    list = top / "files.txt";
    std::uint64_t want = 2048;
    if (const char* mb = std::getenv("KELVARIN_BENCH_INTEGRITY_MB")) want = std::strtoull(mb, nullptr, 10);
    want <<= 20;

    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    std::vector<char> buf(1 << 20);
    std::ofstream names(list);
    for (std::size_t i = 0; bytes < want; ++i) {
      const std::string id = std::to_string(4000000000ull + i);
      const std::string cif = "RO" + std::to_string(1000 + i % 40);
      const fs::path folder = root / cif / (i % 3 ? "FACTURA_PRIMITA" : "FACTURA_TRIMISA") / id;
      fs::create_directories(folder);
      // Mostly small invoices, some with large attachments.
      const std::uint64_t r = next();
      const std::size_t size = r % 10 == 0 ? 256 * 1024 + r % (768 * 1024) : 2048 + r % (96 * 1024);
      for (std::size_t at = 0; at < size; at += 8) {
        const std::uint64_t v = next();
        std::memcpy(buf.data() + at, &v, std::min<std::size_t>(8, size - at));
      }
      const fs::path file = folder / (i % 7 ? "mesaj.zip" : "mesaj.pdf");
      std::ofstream(file, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(size));
      const std::string meta = "id=" + id + "\ntip=FACTURA PRIMITA\ncif=" + cif +
                               "\ndata_creare=202612011030\nid_solicitare=\ndetalii=Factura " +
                               id + "\n";
      std::ofstream(folder / "meta.txt", std::ios::binary) << meta;
      names << file.string() << '\n' << (folder / "meta.txt").string() << '\n';
      bytes += size + meta.size();
      files += 2;
    }
    names.close();
    auto opened = kelvarin::archive::Fingerprints::Open(data, root);
    if (!opened) std::abort();
    fp = std::move(opened.value());
    auto recorded = fp->recordStore();
    if (!recorded || recorded->newlyRecorded != files) std::abort();
  }
  ~Generated() {
    fp.reset();
    std::error_code ec;
    fs::remove_all(top, ec);
  }
};

Generated& store() {
  static Generated g;
  return g;
}

void BM_Verify(benchmark::State& state) {
  Generated& g = store();
  kelvarin::archive::VerifyOptions o;
  o.threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    auto r = g.fp->verify(o);
    if (!r || !r->intact() || r->bytes != g.bytes) {
      static std::string why;
      why = !r ? r.error().text()
               : fmt::format("the check read {} of {} bytes, {} findings{}{}, {} unreadable folders",
                             r->bytes, g.bytes, r->findings.size(),
                             r->findings.empty() ? "" : ", the first: ",
                             r->findings.empty() ? "" : r->findings[0].under,
                             r->unreadableFolders);
      state.SkipWithError(why.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.bytes));
  state.counters["files"] = static_cast<double>(g.files);
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sha256sum(benchmark::State& state) {
  Generated& g = store();
  const std::string cmd = "xargs -d '\\n' -a '" + g.list.string() + "' sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.bytes));
  state.counters["files"] = static_cast<double>(g.files);
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

// A gateway and an ingest endpoint that fight back: answers built to exhaust
// memory (a gzip bomb, an endless body, a list of millions), redirects that
// lead away from SPV, and a message larger than any real one. Each pass runs
// in kelvarin-pass-child, so its peak memory is its own; the stand-ins live
// here. Every case ends in one clear error line, nothing stored or marked,
// and a peak far below what the answer would have cost unbounded.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "child.hpp"
#include "fixtures/ingest_standin.hpp"
#include "fixtures/pki.hpp"
#include "fixtures/spv_standin.hpp"
#include "net/limits.hpp"

namespace fs = std::filesystem;
using kelvarin::soak::Child;
using kelvarin::testing::IngestStandin;
using kelvarin::testing::SpvAnswer;
using kelvarin::testing::SpvStandin;
using kelvarin::testing::SpvStandinOptions;
using kelvarin::testing::TempDir;

// Under AddressSanitizer, freed memory waits in a quarantine and every block
// is padded: the peaks then say nothing about the program's own, so the
// memory bounds are checked in plain builds only (the errors and "nothing
// stored" are checked in every build).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryBoundsHold = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryBoundsHold = false;
#else
constexpr bool kMemoryBoundsHold = true;
#endif
#else
constexpr bool kMemoryBoundsHold = true;
#endif
using kelvarin::testing::TestPki;
namespace limits = kelvarin::net::limits;

namespace {

constexpr std::size_t kMiB = limits::kMiB;

kelvarin::anaf::Message message() {
  kelvarin::anaf::Message m;
  m.DataCreare = "16.12.2026 10:00:00";
  m.CIF = "123";
  m.Tip = "FACTURA";
  m.ID = "1";
  return m;
}

// One gzip member of `n` zero bytes: a few KiB standing for n.
std::string gzipZeros(std::size_t n) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[65536];
  for (std::size_t done = 0; done < n;) {
    const std::size_t take = std::min(zeros.size(), n - done);
    done += take;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(take);
    const int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

// A body of `total` bytes beginning with `head`, made piece by piece
// (total 0: without end).
std::function<bool(std::string&)> bytes(std::string head, std::size_t total, char fill = 'A') {
  auto sent = std::make_shared<std::size_t>(0);
  return [=](std::string& piece) {
    const std::size_t left = total == 0 ? kMiB : total - *sent;
    const std::size_t n = std::min<std::size_t>(kMiB, left);
    piece.assign(n, fill);
    if (*sent == 0) piece.replace(0, std::min(head.size(), n), head.substr(0, n));
    *sent += n;
    return total == 0 || *sent < total;
  };
}

struct Outcome {
  std::vector<std::string> log;
  std::string pass;  // "pass <total> <downloaded> <skipped> <errors>"
  long rssKiB = 0;
};

// One pass of the child against the stand-ins; the log is its file.
Outcome runPass(const TempDir& dir, const SpvStandin& spv, const std::string& ingestUrl,
                const fs::path& out) {
  const auto cert = TestPki::shared().client("Firma Ostila SRL");
  kelvarin::testing::writeFile(dir.file("cert.pem"), cert.pem());
  kelvarin::testing::writeFile(dir.file("key.pem"), cert.keyPem());
  const fs::path logFile = fs::path(dir.path()) / "child.log";
  fs::remove(logFile);
  Child child({"--mode=passes", "--spv=" + spv.baseUrl(), "--ca=" + TestPki::shared().caFile,
               "--cert=" + dir.file("cert.pem"), "--key=" + dir.file("key.pem"),
               "--out=" + out.string(), "--ingest=" + ingestUrl, "--cifs=123",
               "--timeout-ms=120000", "--passes=1", "--log=" + logFile.string()});
  Outcome o;
  while (auto l = child.line(std::chrono::seconds(180))) {
    if (l->rfind("pass ", 0) == 0) o.pass = *l;
    if (l->rfind("rss ", 0) == 0) o.rssKiB = std::stol(l->substr(4));
  }
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::ifstream in(logFile);
  for (std::string line; std::getline(in, line);) o.log.push_back(line);
  return o;
}

bool logHas(const Outcome& o, const std::string& text) {
  for (const auto& l : o.log)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string joined(const Outcome& o) {
  std::string s;
  for (const auto& l : o.log) s += l + "\n";
  return s;
}

// Regular files under the root, the run's lock file aside.
std::vector<std::string> filesUnder(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename() != ".kelvarin.lock") {
      out.push_back(fs::relative(e.path(), root).string());
    }
  }
  return out;
}

}  // namespace

TEST(Hostile, AnswersBuiltToExhaustOrMisleadEndInOneErrorLine) {
  const std::string list = "/SPVWS2/rest/listaMesaje?cif=123&zile=30";
  const std::string download = "/SPVWS2/rest/descarcare?id=1";
  // Another TLS host (by name) and a plain http place: neither may be asked.
  SpvStandinOptions plainOpts;
  plainOpts.mode = SpvStandinOptions::Mode::plain;
  SpvStandin elsewhere(plainOpts);
  const std::string elsewhereUrl = "https://localhost:" + std::to_string(elsewhere.port()) +
                                   "/SPVWS2/rest/listaMesaje?cif=123&zile=30";

  struct Case {
    const char* name;
    std::function<void(SpvStandin&)> script;
    std::string error;  // a part of the one error line
    long maxRssMiB;
  };
  const std::string bombMember = gzipZeros(64 * kMiB);
  const std::vector<Case> cases = {
      {"gzip bomb: 3 GiB of zeros in a few MiB",
       [&](SpvStandin& s) {
         SpvAnswer a;
         a.contentType = "application/pdf";
         a.headers = {"Content-Encoding: gzip"};
         auto members = std::make_shared<int>(0);
         a.stream = [&bombMember, members](std::string& piece) {
           piece = bombMember;
           return ++*members < 48;
         };
         s.answer(download, a);
       },
       "✗ id=1: GET /descarcare?id=1: reading body: answer body larger than the 256 MiB cap",
       256 + 160},
      // Held near its cap, not near twice the cap as a doubling buffer would be.
      {"endless chunked download",
       [&](SpvStandin& s) {
         SpvAnswer a;
         a.contentType = "application/pdf";
         a.stream = bytes("%PDF-1.7\n", 0);
         s.answer(download, a);
       },
       "✗ id=1: GET /descarcare?id=1: reading body: answer body larger than the 256 MiB cap",
       256 + 160},
      {"endless chunked list",
       [&](SpvStandin& s) {
         SpvAnswer a;
         a.stream = bytes("{\"mesaje\":[", 0, ' ');
         s.answer(list, a);
       },
       "✗ 123: GET /listaMesaje?cif=123&zile=30: reading body: answer body larger than the 64 "
       "MiB cap",
       64 + 160},
      {"a list of more than a million messages",
       [&](SpvStandin& s) {
         SpvAnswer a;
         auto sent = std::make_shared<std::size_t>(0);
         a.stream = [sent](std::string& piece) {
           if (*sent == 0) piece = "{\"mesaje\":[{}";
           for (int i = 0; i < 100000; ++i) piece += ",{}";
           *sent += 100000;
           if (*sent <= limits::kListElements) return true;
           piece += "]}";
           return false;
         };
         s.answer(list, a);
       },
       "✗ 123: listaMesaje: more than 1000000 messages in one answer (the cap)", 512},
      {"redirect to another host",
       [&](SpvStandin& s) { s.answer(list, SpvAnswer::redirect(elsewhereUrl)); },
       "✗ 123: GET /listaMesaje?cif=123&zile=30: redirect to https://localhost:" +
           std::to_string(elsewhere.port()) + " refused: only https to https://127.0.0.1:",
       160},
      {"redirect to plain http on the same host",
       [&](SpvStandin& s) {
         s.answer(list, SpvAnswer::redirect("http://127.0.0.1:" + std::to_string(s.port()) +
                                            "/SPVWS2/rest/listaMesaje?cif=123&zile=30"));
       },
       "refused: only https to https://127.0.0.1:", 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path out = fs::path(dir.path()) / "out";
    auto ingest = IngestStandin::plain();
    SpvStandin spv;
    spv.acceptAny(true);
    spv.addMessage(message(), "%PDF-1.7 small");
    c.script(spv);
    const Outcome o = runPass(dir, spv, ingest->url(), out);
    EXPECT_TRUE(logHas(o, c.error)) << joined(o);
    EXPECT_EQ(o.pass.substr(o.pass.rfind(' ') + 1), "1") << o.pass;  // one error
    EXPECT_GT(o.rssKiB, 0);
    if (kMemoryBoundsHold) {
      EXPECT_LT(o.rssKiB, c.maxRssMiB * 1024) << "peak " << o.rssKiB / 1024 << " MiB";
    }
    std::cout << "[ figure ] " << c.name << ": peak " << o.rssKiB / 1024 << " MiB\n";
    EXPECT_EQ(filesUnder(out), std::vector<std::string>{}) << "nothing stored or marked";
    EXPECT_EQ(ingest->requestCount(), 0u);
  }
  EXPECT_EQ(elsewhere.requests().size(), 0u);
  EXPECT_EQ(elsewhere.connections(), 0);
}

// Real messages are far below the caps: a 100 MiB PDF and a 200 MiB message
// go through a whole pass, stored and forwarded, held about once in memory.
TEST(Hostile, LargeMessagesPassWithinTheirCaps) {
  struct Case {
    std::size_t size;
    bool withLength;
  };
  for (const Case c : {Case{100 * kMiB, false}, Case{200 * kMiB, true}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const fs::path out = fs::path(dir.path()) / "out";
    auto ingest = IngestStandin::plain();
    SpvStandin spv;
    spv.acceptAny(true);
    spv.addMessage(message(), "");
    SpvAnswer a;
    a.contentType = "application/pdf";
    a.stream = bytes("%PDF-1.7\n", c.size);
    if (c.withLength) a.contentLength = c.size;
    spv.answer("/SPVWS2/rest/descarcare?id=1", a);
    const Outcome o = runPass(dir, spv, ingest->url(), out);
    EXPECT_EQ(o.pass, "pass 1 1 0 0") << joined(o);
    const fs::path file = out / "123" / "FACTURA" / "1" / "mesaj.pdf";
    ASSERT_TRUE(fs::exists(file)) << joined(o);
    EXPECT_EQ(fs::file_size(file), c.size);
    EXPECT_TRUE(fs::exists(file.parent_path() / "ingested.orvane"));
    ASSERT_EQ(ingest->requestCount(), 1u);
    const auto requests = ingest->requests();
    const auto* part = requests[0].part("file");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->value.size(), c.size);
    std::cout << "[ figure ] pass with one " << c.size / kMiB << " MiB message ("
              << (c.withLength ? "Content-Length" : "chunked") << "): peak "
              << o.rssKiB / 1024 << " MiB\n";
    // Held once (plus the program itself), never once per copy or doubling.
    if (!kMemoryBoundsHold) continue;
    if (c.withLength) {
      EXPECT_LT(o.rssKiB, static_cast<long>(c.size / 1024 + 96 * 1024));
    }
    EXPECT_LT(o.rssKiB, static_cast<long>(2 * c.size / 1024 + 96 * 1024));
  }
}

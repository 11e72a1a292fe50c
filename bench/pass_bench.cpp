// The sync pass against the local SPV stand-in:
// - a pass over 10,000 listed messages that are all stored and forwarded,
//   next to the list request alone: what remains per message must be a few
//   folder look-ups, no file read (the first pass of a session) and two
//   look-ups (every later one);
// - a pass that downloads 1,000 messages of 1 MB each: its peak memory must
//   stay near one message, not grow with the count.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "agent/agent.hpp"
#include "fixtures/pki.hpp"
#include "fixtures/spv_standin.hpp"

namespace fs = std::filesystem;
using namespace kelvarin;
using namespace kelvarin::testing;

namespace {

anaf::Message message(int i) {
  anaf::Message m;
  m.DataCreare = "15.12.2026 10:00:00";
  m.CIF = "123456";
  m.Detalii = "factura primita";
  m.Tip = i % 3 == 0 ? "RECIPISA" : "FACTURA";
  m.ID = std::to_string(4000000000LL + i);
  return m;
}

struct Fixture {
  TempDir dir;
  TestCert cert = TestPki::shared().client("Bench SRL");
  SpvStandin spv;
  config::Config cfg;

  Fixture() {
    spv.acceptCert(cert);
    cfg.Zile = 60;
    cfg.CIFs = {"123456"};
    cfg.OutputDir = dir.path() + "/out";
  }

  std::unique_ptr<anaf::Client> client() {
    return anaf::New(credentialOf(cert),
                     anaf::Endpoint{spv.baseUrl(), TestPki::shared().caFile, std::chrono::seconds(60)});
  }

  agent::Session session(std::unique_ptr<ingest::Client> push = nullptr) {
    auto st = store::New(cfg.OutputDir);
    return agent::Session(std::make_shared<const config::Config>(cfg), client(), *st,
                          std::move(push), nullptr);
  }
};

long peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

constexpr int kStored = 10000;

Fixture& storedFixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    store::Store st(fx->cfg.OutputDir);
    for (int i = 0; i < kStored; ++i) {
      const auto m = message(i);
      fx->spv.addMessage(m, "");
      // Laid out directly: the set-up is not what is measured.
      const fs::path d = st.dir(m);
      fs::create_directories(d);
      std::ofstream(d / "mesaj.pdf") << "%PDF-1.4 " << i;
      std::ofstream(d / "ingested.orvane") << "ok\n";
    }
    return fx;
  }();
  return *f;
}

void BM_ListOnly(benchmark::State& state) {
  Fixture& f = storedFixture();
  auto c = f.client();
  for (auto _ : state) {
    auto r = c->ListMessages(60, "123456");
    if (!r || r->size() != kStored) state.SkipWithError("list failed");
  }
  state.counters["messages"] = kStored;
}
BENCHMARK(BM_ListOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first pass of a session: every message folder is opened, its meta.txt
// read and its entries listed.
void BM_FirstPassAllStoredAndForwarded(benchmark::State& state) {
  Fixture& f = storedFixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = f.session(ingest::New("http://127.0.0.1:9/unused", "k"));
    state.ResumeTiming();
    const auto c = s.RunOnce(std::stop_source().get_token(), [](std::string_view) {});
    if (c.skipped != kStored) state.SkipWithError("not all skipped");
  }
  state.counters["messages"] = kStored;
}
BENCHMARK(BM_FirstPassAllStoredAndForwarded)->Unit(benchmark::kMillisecond)->Iterations(5);

// A later pass of the same session, as an auto run makes every few minutes:
// each message known stored is checked with a look-up of its file and one
// of its marker.
void BM_PassAllStoredAndForwarded(benchmark::State& state) {
  Fixture& f = storedFixture();
  // With an ingest client the pass must also ask for the marker; the
  // endpoint is never reached because every message is marked.
  auto s = f.session(ingest::New("http://127.0.0.1:9/unused", "k"));
  (void)s.RunOnce(std::stop_source().get_token(), [](std::string_view) {});
  for (auto _ : state) {
    const auto c = s.RunOnce(std::stop_source().get_token(), [](std::string_view) {});
    if (c.skipped != kStored) state.SkipWithError("not all skipped");
  }
  state.counters["messages"] = kStored;
}
BENCHMARK(BM_PassAllStoredAndForwarded)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same pass with the window's event receiver on the worker's side: each
// event copied for posting, progress (MessageDone) thinned to one per 100 ms
// or the last of a CIF, as the run controller does.
void BM_PassAllStoredWithEvents(benchmark::State& state) {
  Fixture& f = storedFixture();
  auto s = f.session(ingest::New("http://127.0.0.1:9/unused", "k"));
  (void)s.RunOnce(std::stop_source().get_token(), [](std::string_view) {});
  std::vector<agent::Event> posted;
  auto last = std::chrono::steady_clock::time_point{};
  const agent::EventFn events = [&](const agent::Event& e) {
    if (e.type == agent::Event::Type::MessageDone) {
      const auto now = std::chrono::steady_clock::now();
      if (e.messageIndex + 1 != e.messageCount && now - last < std::chrono::milliseconds(100)) {
        return;
      }
      last = now;
    }
    posted.push_back(e);
  };
  for (auto _ : state) {
    posted.clear();
    const auto c = s.RunOnce(std::stop_source().get_token(), [](std::string_view) {}, events);
    if (c.skipped != kStored) state.SkipWithError("not all skipped");
  }
  state.counters["messages"] = kStored;
  state.counters["events_posted"] = static_cast<double>(posted.size());
}
BENCHMARK(BM_PassAllStoredWithEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PassDownloading1000x1MB(benchmark::State& state) {
  constexpr int kCount = 1000;
  constexpr std::size_t kSize = 1 << 20;
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f;
    for (int i = 0; i < kCount; ++i) f.spv.addMessage(message(i), "");
    // Bodies are made per request, so the stand-in holds none of them.
    f.spv.handle([](const SpvRequest& r) -> std::optional<SpvAnswer> {
      if (r.path.find("/descarcare") == std::string::npos) return std::nullopt;
      std::string body = "%PDF-1.4 ";
      body.resize(kSize, static_cast<char>('a' + r.query.size() % 26));
      SpvAnswer a;
      a.contentType = "application/pdf";
      a.body = std::move(body);
      return a;
    });
    auto s = f.session();
    const long before = peakRssKb();
    state.ResumeTiming();
    const auto c = s.RunOnce(std::stop_source().get_token(), [](std::string_view) {});
    state.PauseTiming();
    state.counters["peak_rss_growth_MB"] = static_cast<double>(peakRssKb() - before) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(peakRssKb()) / 1024.0;
    state.ResumeTiming();
    if (c.downloaded != kCount) {
      state.SkipWithError("not all downloaded");
      break;
    }
  }
}
BENCHMARK(BM_PassDownloading1000x1MB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

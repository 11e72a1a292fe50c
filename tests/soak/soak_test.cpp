// The sync pass under injected faults. The SPV stand-in serves a corpus of
// PDF and ZIP messages over several CIFs and, at a seeded rate, breaks its
// answers: connections cut mid-body, 5xx statuses, bodies shorter than their
// Content-Length, cut chunked and gzip bodies, stalls past the exchange
// time-out, HTML pages and "eroare" objects where a list or a message was
// expected. The ingest stand-in fails a share of the uploads. Passes repeat
// on one session, as the loop runs them, until a pass meets no fault.
//
// After every pass the log, the counts, the requests and the store must
// match what was injected; at the end every message must be stored byte for
// byte, once, and forwarded.
//
// KELVARIN_SOAK=long runs the long form (1,000 messages up to 5 MB);
// KELVARIN_SOAK_SEED=<n> changes the seed.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agent/agent_env.hpp"
#include "soak_support.hpp"

namespace fs = std::filesystem;
using kelvarin::agent::Counts;
using kelvarin::soak::Corpus;
using kelvarin::soak::CorpusMessage;
using kelvarin::soak::hashText;
using kelvarin::soak::mix;
using kelvarin::soak::unit;
using kelvarin::testing::AgentEnv;
using kelvarin::testing::IngestAnswer;
using kelvarin::testing::IngestRequest;
using kelvarin::testing::LogSink;
using kelvarin::testing::SpvAnswer;
using kelvarin::testing::SpvRequest;
using kelvarin::testing::SpvStandinOptions;

namespace kelvarin::agent {
void PrintTo(const Counts& c, std::ostream* os) {
  *os << "{total=" << c.total << " downloaded=" << c.downloaded << " skipped=" << c.skipped
      << " errors=" << c.errors << "}";
}
}  // namespace kelvarin::agent

namespace {

enum class Fault {
  cut,        // connection closed partway through the body
  bigLength,  // Content-Length larger than the body, then closed
  chunkCut,   // chunked body cut before its last chunk
  gzipCut,    // a gzip stream cut short, framed as complete
  stall,      // no answer until after the exchange time-out
  stallBody,  // headers, then no body until after the time-out
  status5xx,  // 500, 502, 503 or 504 with an HTML page
  html,       // 200 with an HTML page (a gateway's or a proxy's)
  eroare,     // 200 with SPV's JSON error object
};
constexpr Fault kAllFaults[] = {Fault::cut,       Fault::bigLength, Fault::chunkCut,
                                Fault::gzipCut,   Fault::stall,     Fault::stallBody,
                                Fault::status5xx, Fault::html,      Fault::eroare};

const char* faultName(Fault f) {
  switch (f) {
    case Fault::cut:
      return "cut";
    case Fault::bigLength:
      return "bigLength";
    case Fault::chunkCut:
      return "chunkCut";
    case Fault::gzipCut:
      return "gzipCut";
    case Fault::stall:
      return "stall";
    case Fault::stallBody:
      return "stallBody";
    case Fault::status5xx:
      return "status5xx";
    case Fault::html:
      return "html";
    case Fault::eroare:
      return "eroare";
  }
  return "?";
}

// Stalls cost a whole time-out each, so they are drawn less often.
Fault drawFault(std::uint64_t h) {
  static const std::pair<Fault, int> weights[] = {
      {Fault::cut, 3},       {Fault::bigLength, 3}, {Fault::chunkCut, 2},
      {Fault::gzipCut, 2},   {Fault::stall, 1},     {Fault::stallBody, 1},
      {Fault::status5xx, 3}, {Fault::html, 2},      {Fault::eroare, 3}};
  int total = 0;
  for (const auto& [f, w] : weights) total += w;
  int pick = static_cast<int>(h % static_cast<std::uint64_t>(total));
  for (const auto& [f, w] : weights) {
    if (pick < w) return f;
    pick -= w;
  }
  return Fault::cut;
}

enum class Upload {
  clean,        // a 2xx, whole
  failStatus,   // a 500
  closeBefore,  // the connection closed without an answer
  closeMid2xx,  // a 2xx whose body breaks off: either reading is sound
};

const char* uploadName(Upload u) {
  switch (u) {
    case Upload::clean:
      return "clean";
    case Upload::failStatus:
      return "status500";
    case Upload::closeBefore:
      return "closeBeforeAnswer";
    case Upload::closeMid2xx:
      return "closeMidBody";
  }
  return "?";
}

struct Params {
  std::uint64_t seed = 20260315;
  std::size_t messages = 150;
  std::size_t minSize = 1024;
  std::size_t maxSize = 512 * 1024;
  std::size_t cifs = 5;
  double spvRate = 0.12;  // downloads
  double listRate = 0.3;  // lists are few, so they fail more often
  double ingestRate = 0.15;
  int faultyPasses = 3;
  int maxPasses = 8;
  // Far above what a sound exchange with the stand-in takes, even on a
  // loaded machine, so that only the injected stalls run into it.
  std::chrono::milliseconds timeout{1500};
};

struct Injection {
  bool list = false;
  std::string key;  // CIF or ID
  Fault fault = Fault::cut;
  int status = 0;      // status5xx
  std::string eroare;  // eroare
};

struct UploadEvent {
  std::string id;
  Upload outcome = Upload::clean;
  int status = 0;
  std::string problem;  // what was wrong with the upload itself, or ""
};

// What the stand-ins saw and did in one pass.
struct PassRecord {
  std::map<std::string, Injection> lists;      // by CIF
  std::map<std::string, Injection> downloads;  // by ID
  std::set<std::string> cleanDownloads;
  std::vector<std::string> otherRequests;                   // anything unexpected
  std::map<std::string, std::vector<UploadEvent>> uploads;  // by ID, in order
  std::size_t injectedUploads = 0;

  std::size_t injected() const { return lists.size() + downloads.size() + injectedUploads; }
};

// Which fault, if any, a request gets: the dice by default; a table test
// scripts its own.
using Script = std::function<std::optional<Fault>(int pass, bool list, const std::string& key)>;
using UploadScript = std::function<std::optional<Upload>(int pass, const std::string& id)>;

std::string param(const std::string& query, const std::string& key) {
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? amp : amp - start);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return {};
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const char* kHangupLike =
    "<html><head><title>Acces respins</title></head><body><h1>Sesiunea a expirat</h1>"
    "<p>Va rugam sa va autentificati din nou.</p></body></html>";

// A soak run: the stand-ins with their fault handlers, the corpus and one
// session that serves every pass.
class Soak {
 public:
  explicit Soak(Params p, Script script = {}, UploadScript uploadScript = {})
      : p_(p),
        corpus_(p.seed, p.messages, p.minSize, p.maxSize, cifList(p.cifs)),
        script_(std::move(script)),
        uploadScript_(std::move(uploadScript)),
        env_(gatewayOptions()) {
    for (const auto& m : corpus_.messages()) {
      // The list comes from the stand-in's model; the bytes from our handler.
      env_.spv->addMessage(m.message, std::string{});
    }
    env_.cfg.CIFs = corpus_.cifs();
    env_.spv->handle([this](const SpvRequest& r) { return onSpv(r); });
    env_.ingest->setHandler([this](const IngestRequest& r) { return onIngest(r); });
    auto cfg = std::make_shared<const kelvarin::config::Config>(env_.cfg);
    auto st = kelvarin::store::New(env_.out);
    if (!st) throw std::runtime_error(st.error().text());
    session_ = std::make_unique<kelvarin::agent::Session>(
        cfg,
        kelvarin::anaf::New(
            kelvarin::testing::credentialOf(env_.cert),
            kelvarin::anaf::Endpoint{env_.spv->baseUrl(),
                                     kelvarin::testing::TestPki::shared().caFile, p_.timeout}),
        *st,
        kelvarin::ingest::New(env_.cfg.Ingest.URL, env_.cfg.Ingest.APIKey,
                              kelvarin::ingest::Endpoint{"", p_.timeout}),
        nullptr);
  }

  const Corpus& corpus() const { return corpus_; }
  const fs::path& out() const { return env_.out; }
  const std::vector<PassRecord>& records() const { return records_; }
  const std::set<std::string>& got2xx() const { return got2xx_; }

  // Runs pass number records().size()+1 and checks it against what the
  // stand-ins injected; returns the record of the pass.
  const PassRecord& runPass(Counts* countsOut = nullptr) {
    const int pass = static_cast<int>(records_.size()) + 1;
    const auto storedBefore = kelvarin::soak::storedIds(corpus_, env_.out);
    const auto markedBefore = kelvarin::soak::markedIds(corpus_, env_.out);
    {
      std::lock_guard lock(mu_);
      pass_ = pass;
      current_ = PassRecord{};
    }
    LogSink log;
    const Counts counts = session_->RunOnce(std::stop_source().get_token(), log.fn());
    PassRecord rec;
    {
      std::lock_guard lock(mu_);
      rec = current_;
    }
    records_.push_back(rec);
    if (countsOut) *countsOut = counts;
    SCOPED_TRACE(::testing::Message() << "pass " << pass);
    checkPass(rec, counts, log.lines(), storedBefore, markedBefore);
    return records_.back();
  }

  // Errors the pass counted against faults that reached the client.
  static std::int64_t reachedErrors(const PassRecord& r) {
    return static_cast<std::int64_t>(r.lists.size() + r.downloads.size());
  }

 private:
  static std::vector<std::string> cifList(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::to_string(14000000 + 1111 * i));
    return out;
  }

  static SpvStandinOptions gatewayOptions() {
    SpvStandinOptions o;
    // Now and then the gateway asks for the certificate again, or makes a
    // nonce hop, in the middle of a session.
    o.renegotiateEvery = 17;
    o.nonceHopEvery = 13;
    return o;
  }

  std::string listBody(const std::string& cif) const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CorpusMessage* m : corpus_.ofCif(cif)) {
      list.push_back({{"data_creare", m->message.DataCreare},
                      {"cif", m->message.CIF},
                      {"id_solicitare", m->message.IDSolicit},
                      {"detalii", m->message.Detalii},
                      {"tip", m->message.Tip},
                      {"id", m->message.ID}});
    }
    nlohmann::ordered_json j;
    j["mesaje"] = list;
    j["serial"] = "3A00000000000000000000000000AB12";
    j["cui"] = cif;
    j["titlu"] = "Lista Mesaje disponibile din ultimele 30 zile";
    return j.dump();
  }

  std::optional<SpvAnswer> onSpv(const SpvRequest& r) {
    const bool list = endsWith(r.path, "/listaMesaje");
    const bool download = endsWith(r.path, "/descarcare");
    std::lock_guard lock(mu_);
    if (!list && !download) {
      current_.otherRequests.push_back(r.target);
      return std::nullopt;
    }
    const std::string key = param(r.query, list ? "cif" : "id");
    const CorpusMessage* m = download ? corpus_.byId(key) : nullptr;
    if (download && m == nullptr) {
      current_.otherRequests.push_back(r.target);
      return std::nullopt;
    }
    const int attempt = ++attempts_[{pass_, r.target}];
    const std::uint64_t h =
        mix(mix(mix(p_.seed, static_cast<std::uint64_t>(pass_)), hashText(r.target)),
            static_cast<std::uint64_t>(attempt));
    std::optional<Fault> fault;
    if (script_) {
      fault = script_(pass_, list, key);
    } else if (pass_ <= p_.faultyPasses && unit(h) < (list ? p_.listRate : p_.spvRate)) {
      fault = drawFault(mix(h, 3));
    }

    SpvAnswer a;
    std::string body;
    if (list) {
      if (!fault) return std::nullopt;  // the model answers
      body = listBody(key);
    } else {
      body = corpus_.bytes(*m);
      a.contentType = m->zip ? "application/zip" : "application/pdf";
    }
    if (!fault) {
      // A sound answer, in one of the framings SPV may use.
      switch (mix(h, 2) % 4) {
        case 1:
          a.chunked = true;
          break;
        case 2:
          a.gzip = body.size() <= (1u << 20);
          break;
        default:
          break;
      }
      a.body = std::move(body);
      current_.cleanDownloads.insert(key);
      return a;
    }

    Injection inj{list, key, *fault, 0, {}};
    const std::chrono::milliseconds late = p_.timeout + std::chrono::milliseconds(500);
    switch (*fault) {
      case Fault::cut:
        a.cutAfter = body.empty() ? 0 : mix(h, 4) % body.size();
        a.body = std::move(body);
        break;
      case Fault::bigLength:
        a.contentLength = body.size() + 1 + mix(h, 4) % 4096;
        a.close = true;
        a.body = std::move(body);
        break;
      case Fault::chunkCut:
        a.chunked = true;
        a.cutAfter = body.empty() ? 0 : mix(h, 4) % body.size();
        a.body = std::move(body);
        break;
      case Fault::gzipCut: {
        std::string gz = kelvarin::testing::gzipBytes(body);
        gz.resize(1 + mix(h, 4) % (gz.size() - 1));
        a.body = std::move(gz);
        a.headers.push_back("Content-Encoding: gzip");
        break;
      }
      case Fault::stall:
        a.stall = late;
        a.body = std::move(body);
        break;
      case Fault::stallBody:
        a.stallBody = late;
        a.body = std::move(body);
        break;
      case Fault::status5xx: {
        static const int statuses[] = {500, 502, 503, 504};
        inj.status = statuses[mix(h, 4) % 4];
        a = SpvAnswer::html("<html><body><h1>Service Unavailable</h1></body></html>", inj.status);
        break;
      }
      case Fault::html:
        a = SpvAnswer::html(kHangupLike);
        break;
      case Fault::eroare: {
        inj.eroare = list ? "A aparut o eroare tehnica. Cod eroare: 50" + std::to_string(pass_)
                          : "Serviciul de descarcare este temporar indisponibil";
        nlohmann::ordered_json j;
        j["titlu"] = list ? "Lista Mesaje" : "Descarcare mesaj " + key;
        j["eroare"] = inj.eroare;
        a = SpvAnswer::json(j.dump());
        break;
      }
    }
    (list ? current_.lists : current_.downloads)[key] = inj;
    return a;
  }

  std::optional<IngestAnswer> onIngest(const IngestRequest& r) {
    std::lock_guard lock(mu_);
    UploadEvent ev;
    const auto* idPart = r.part("anaf_message_id");
    ev.id = idPart ? idPart->value : "";
    const CorpusMessage* m = corpus_.byId(ev.id);
    if (m == nullptr) {
      ev.problem = "an upload of no known message";
    } else {
      const auto* file = r.part("file");
      const auto field = [&](const char* name) {
        const auto* f = r.part(name);
        return f ? f->value : std::string("(absent)");
      };
      if (!r.formError.empty()) {
        ev.problem = "malformed form: " + r.formError;
      } else if (file == nullptr || file->filename != "mesaj." + m->kind()) {
        ev.problem = "file part missing or misnamed";
      } else if (file->value.size() != m->size || file->value != corpus_.bytes(*m)) {
        ev.problem = fmt::format("uploaded {} bytes that are not the source's {}",
                                 file->value.size(), m->size);
      } else if (field("tip") != m->message.Tip || field("cif") != m->message.CIF ||
                 field("data_creare") != m->message.DataCreare ||
                 field("id_solicitare") != m->message.IDSolicit ||
                 field("detalii") != m->message.Detalii) {
        ev.problem = "fields are not the message's";
      }
    }
    const int attempt = ++uploadAttempts_[{pass_, ev.id}];
    const std::uint64_t h =
        mix(mix(mix(p_.seed ^ 0x1a6e57ULL, static_cast<std::uint64_t>(pass_)), hashText(ev.id)),
            static_cast<std::uint64_t>(attempt));
    std::optional<Upload> fault;
    if (uploadScript_) {
      fault = uploadScript_(pass_, ev.id);
    } else if (pass_ <= p_.faultyPasses && unit(h) < p_.ingestRate) {
      static const Upload kinds[] = {Upload::failStatus, Upload::closeBefore, Upload::closeMid2xx};
      fault = kinds[mix(h, 1) % 3];
    }
    ev.outcome = fault.value_or(Upload::clean);
    IngestAnswer a;
    switch (ev.outcome) {
      case Upload::clean: {
        static const int ok[] = {200, 201, 202, 204};
        a = IngestAnswer::make(ok[mix(h, 2) % 4], R"({"status":"accepted"})");
        break;
      }
      case Upload::failStatus:
        a = IngestAnswer::make(500, "eroare interna a serviciului de preluare");
        break;
      case Upload::closeBefore:
        a = IngestAnswer::make(200, "", IngestAnswer::Fault::closeBeforeAnswer);
        break;
      case Upload::closeMid2xx:
        a = IngestAnswer::make(200, R"({"status":"accepted","note":"raspuns intrerupt"})",
                               IngestAnswer::Fault::closeMidBody);
        break;
    }
    ev.status = a.fault == IngestAnswer::Fault::closeBeforeAnswer ? 0 : a.status;
    if (ev.status >= 200 && ev.status <= 299) got2xx_.insert(ev.id);
    if (fault) ++current_.injectedUploads;
    current_.uploads[ev.id].push_back(ev);
    return a;
  }

  // One expected log line: exact, or a prefix; optional lines may be absent.
  struct Expect {
    std::string text;
    bool prefix = false;
    bool optional = false;
    std::vector<std::string> alternatives{};  // other prefixes that also match
  };

  static bool matches(const Expect& e, const std::string& line) {
    auto one = [&](const std::string& t) { return e.prefix ? line.rfind(t, 0) == 0 : line == t; };
    if (one(e.text)) return true;
    for (const auto& alt : e.alternatives)
      if (line.rfind(alt, 0) == 0) return true;
    return false;
  }

  // The text that a fault must produce, after "✗ <label>: ".
  std::string faultText(const Injection& inj) const {
    const std::string path =
        inj.list ? "/listaMesaje?cif=" + inj.key + "&zile=30" : "/descarcare?id=" + inj.key;
    switch (inj.fault) {
      case Fault::cut:
      case Fault::bigLength:
      case Fault::chunkCut:
      case Fault::gzipCut:
      case Fault::stallBody:
        return "GET " + path + ": reading body: ";
      case Fault::stall:
        return "GET " + path + ": ";
      case Fault::status5xx:
        return fmt::format("GET {}: HTTP {}", path, inj.status);
      case Fault::html:
        return inj.list ? "listaMesaje: răspuns ne-JSON (content-type \"text/html; "
                          "charset=utf-8\") — de obicei certificatul nu a fost acceptat / CIF "
                          "neînrolat. Răspuns: "
                        : "descarcare " + inj.key +
                              ": an HTML page instead of the message (content-type \"text/html; "
                              "charset=utf-8\"): ";
      case Fault::eroare:
        return inj.list ? "listaMesaje: ANAF error: " + inj.eroare
                        : "descarcare " + inj.key + ": " + inj.eroare;
    }
    return {};
  }

  void checkPass(const PassRecord& rec, const Counts& counts, const std::vector<std::string>& lines,
                 const std::set<std::string>& storedBefore,
                 const std::set<std::string>& markedBefore) {
    const kelvarin::store::Store st(env_.out);
    EXPECT_TRUE(rec.otherRequests.empty())
        << "unexpected requests, first: " << rec.otherRequests.front();

    Counts exp;
    std::vector<Expect> want;
    std::set<std::string> wantDownloads, wantUploads, wantStoredAfter = storedBefore;
    for (const std::string& cif : corpus_.cifs()) {
      want.push_back({fmt::format("listaMesaje {}, ultimele 30 zile...", cif)});
      if (auto it = rec.lists.find(cif); it != rec.lists.end()) {
        const Fault f = it->second.fault;
        const bool exact = f == Fault::status5xx || f == Fault::eroare;
        want.push_back({fmt::format("✗ {}: {}", cif, faultText(it->second)), !exact});
        ++exp.errors;
        continue;
      }
      const auto msgs = corpus_.ofCif(cif);
      want.push_back({fmt::format("{} mesaje", msgs.size())});
      for (const CorpusMessage* cm : msgs) {
        const auto& m = cm->message;
        const bool stored = storedBefore.count(m.ID) > 0;
        const bool marked = markedBefore.count(m.ID) > 0;
        ++exp.total;
        if (!stored) {
          EXPECT_FALSE(marked) << "id=" << m.ID << " marked before it was stored";
          wantDownloads.insert(m.ID);
          if (auto it = rec.downloads.find(m.ID); it != rec.downloads.end()) {
            const Fault f = it->second.fault;
            const bool exact = f == Fault::status5xx || f == Fault::eroare;
            want.push_back({fmt::format("✗ id={}: {}", m.ID, faultText(it->second)), !exact});
            ++exp.errors;
            continue;
          }
          const fs::path file = st.dir(m) / ("mesaj." + cm->kind());
          want.push_back({fmt::format("✓ {} [{}] → {}", m.ID, m.Tip, file.string())});
          ++exp.downloaded;
          wantStoredAfter.insert(m.ID);
        } else if (marked) {
          ++exp.skipped;
          continue;
        }
        wantUploads.insert(m.ID);
        auto up = rec.uploads.find(m.ID);
        if (up == rec.uploads.end()) continue;  // reported below
        const Upload last = up->second.back().outcome;
        const std::string warn = fmt::format("⚠ ingest id={}: ", m.ID);
        const std::string local = fmt::format("↑ ingest {} [{}] (din local)", m.ID, m.Tip);
        if (last == Upload::clean) {
          if (stored) want.push_back({local});
        } else if (last == Upload::closeMid2xx) {
          if (stored) {
            want.push_back({local, true, false, {warn}});
          } else {
            want.push_back({warn, true, true});
          }
        } else {
          want.push_back({warn, true});
        }
      }
    }
    want.push_back({fmt::format("Gata. total={} descarcate={} sarite={} erori={}", exp.total,
                                exp.downloaded, exp.skipped, exp.errors)});

    EXPECT_EQ(counts, exp);
    EXPECT_EQ(counts.errors, reachedErrors(rec));

    // The log, line by line.
    std::size_t at = 0;
    for (const Expect& e : want) {
      if (at < lines.size() && matches(e, lines[at])) {
        ++at;
        continue;
      }
      if (e.optional) continue;
      ADD_FAILURE() << "log line " << at << ": want " << (e.prefix ? "a line starting " : "")
                    << "\"" << e.text << "\", got \""
                    << (at < lines.size() ? lines[at] : "(end of log)") << "\"";
      return;
    }
    EXPECT_EQ(at, lines.size()) << "extra log line: " << (at < lines.size() ? lines[at] : "");

    // What reached the stand-ins.
    std::set<std::string> downloaded = rec.cleanDownloads;
    for (const auto& [id, inj] : rec.downloads) downloaded.insert(id);
    EXPECT_EQ(downloaded, wantDownloads) << "downloads asked for";
    std::set<std::string> uploaded;
    for (const auto& [id, events] : rec.uploads) {
      uploaded.insert(id);
      for (const auto& ev : events) EXPECT_EQ(ev.problem, "") << "upload of id=" << id;
    }
    std::set<std::string> wantPushed;
    for (const auto& id : wantUploads) {
      // A message whose download failed is not uploaded in this pass.
      if (storedBefore.count(id) || rec.cleanDownloads.count(id)) wantPushed.insert(id);
    }
    EXPECT_EQ(uploaded, wantPushed) << "uploads";

    // The store: nothing but whole sources, and exactly the new ones added.
    for (const auto& problem : kelvarin::soak::checkStore(corpus_, env_.out, false))
      ADD_FAILURE() << problem;
    EXPECT_EQ(kelvarin::soak::storedIds(corpus_, env_.out), wantStoredAfter);
    const auto markedAfter = kelvarin::soak::markedIds(corpus_, env_.out);
    for (const auto& id : markedAfter) {
      EXPECT_TRUE(got2xx_.count(id)) << "id=" << id << " marked without a 2xx";
    }
    for (const auto& [id, events] : rec.uploads) {
      const bool warned = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(fmt::format("⚠ ingest id={}: ", id), 0) == 0;
      });
      EXPECT_NE(warned, markedAfter.count(id) > 0)
          << "id=" << id << ": a warning exactly when no marker was written";
      if (events.back().outcome == Upload::clean) {
        EXPECT_TRUE(markedAfter.count(id)) << id;
      }
    }
  }

  // What the stand-ins' handlers use is declared first, so that it outlives
  // the stand-ins' threads.
  Params p_;
  Corpus corpus_;
  Script script_;
  UploadScript uploadScript_;
  std::mutex mu_;
  int pass_ = 0;
  PassRecord current_;
  std::map<std::pair<int, std::string>, int> attempts_;
  std::map<std::pair<int, std::string>, int> uploadAttempts_;
  std::set<std::string> got2xx_;
  std::vector<PassRecord> records_;

  AgentEnv env_;
  std::unique_ptr<kelvarin::agent::Session> session_;
};

Params soakParams() {
  Params p;
  if (kelvarin::soak::longForm()) {
    p.messages = 1000;
    p.maxSize = 5 * 1024 * 1024;
    p.timeout = std::chrono::milliseconds(2000);
  }
  p.seed = kelvarin::soak::seedFromEnv(p.seed);
  return p;
}

TEST(Soak, EveryMessageStoredOnceWholeAndForwardedUnderFaults) {
  const Params p = soakParams();
  const auto started = std::chrono::steady_clock::now();
  Soak soak(p);
  std::cout << "soak: seed " << p.seed << ", " << soak.corpus().messages().size() << " messages, "
            << soak.corpus().totalBytes() << " bytes, " << p.cifs << " CIFs\n";

  int cleanPass = 0;
  std::int64_t errors = 0, reached = 0;
  std::map<std::string, int> byKind;
  for (int pass = 1; pass <= p.maxPasses && !cleanPass; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    Counts c;
    const PassRecord& rec = soak.runPass(&c);
    if (::testing::Test::HasFailure()) return;
    errors += c.errors;
    reached += Soak::reachedErrors(rec);
    for (const auto& [k, inj] : rec.lists) ++byKind[std::string("list ") + faultName(inj.fault)];
    for (const auto& [k, inj] : rec.downloads)
      ++byKind[std::string("download ") + faultName(inj.fault)];
    for (const auto& [id, events] : rec.uploads)
      for (const auto& ev : events)
        if (ev.outcome != Upload::clean) ++byKind[std::string("upload ") + uploadName(ev.outcome)];
    std::cout << "  pass " << pass << ": total=" << c.total << " downloaded=" << c.downloaded
              << " skipped=" << c.skipped << " errors=" << c.errors
              << " injected=" << rec.injected() << " ("
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - t0)
                     .count()
              << " ms)\n";
    if (rec.injected() == 0) cleanPass = pass;
  }
  ASSERT_NE(cleanPass, 0) << "no pass without a fault within " << p.maxPasses;
  EXPECT_EQ(errors, reached) << "errors counted against failures that reached the client";

  // The end state: every message whole, once, forwarded; nothing left over.
  for (const auto& problem : kelvarin::soak::checkStore(soak.corpus(), soak.out(), true))
    ADD_FAILURE() << problem;
  const auto survey = kelvarin::soak::survey(soak.out());
  EXPECT_EQ(survey.folders.size(), soak.corpus().messages().size());
  for (const auto& m : soak.corpus().messages())
    EXPECT_TRUE(soak.got2xx().count(m.message.ID)) << "id=" << m.message.ID << " never taken";

  // One more pass changes nothing and asks for nothing.
  Counts idle;
  const PassRecord& last = soak.runPass(&idle);
  const auto n = static_cast<std::int64_t>(soak.corpus().messages().size());
  EXPECT_EQ(idle, (Counts{n, 0, n, 0}));
  EXPECT_TRUE(last.cleanDownloads.empty());
  EXPECT_TRUE(last.uploads.empty());

  std::cout << "soak figures: passes needed " << cleanPass << " (faults off after "
            << p.faultyPasses << "), errors counted " << errors << ", lost 0, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n  injected:";
  for (const auto& [kind, count] : byKind) std::cout << " " << kind << "=" << count;
  std::cout << "\n";
}

// Each fault alone, on the list or on both downloads, in a table: the first pass
// reports it and keeps nothing of the broken answer; the second stores all whole.
TEST(Soak, EachFaultAloneIsReportedAndLeavesNothingBehind) {
  for (const Fault fault : kAllFaults) {
    for (const bool onList : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << faultName(fault) << (onList ? " on the list" : " on the download"));
      Params p;
      p.messages = 2;
      p.cifs = 1;
      p.minSize = 200 * 1024;
      p.maxSize = 300 * 1024;
      p.timeout = std::chrono::milliseconds(1000);
      Soak soak(
          p,
          [&](int pass, bool list, const std::string&) -> std::optional<Fault> {
            if (pass == 1 && list == onList) return fault;
            return std::nullopt;
          },
          [](int, const std::string&) { return std::nullopt; });
      Counts first, second;
      const PassRecord& r1 = soak.runPass(&first);
      EXPECT_EQ(first.errors, onList ? 1 : 2);
      EXPECT_EQ(r1.injected(), onList ? 1u : 2u);
      EXPECT_TRUE(kelvarin::soak::storedIds(soak.corpus(), soak.out()).empty());
      soak.runPass(&second);
      EXPECT_EQ(second, (Counts{2, 2, 0, 0}));
      for (const auto& problem : kelvarin::soak::checkStore(soak.corpus(), soak.out(), true))
        ADD_FAILURE() << problem;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Upload failures of every kind: the message stays stored, is offered again
// from the store in the next pass, and is marked only after a 2xx.
TEST(Soak, FailedUploadsAreRetriedFromTheStore) {
  static const Upload kinds[] = {Upload::failStatus, Upload::closeBefore, Upload::closeMid2xx};
  for (const Upload kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    Params p;
    p.messages = 4;
    p.cifs = 2;
    p.maxSize = 64 * 1024;
    Soak soak(
        p, [](int, bool, const std::string&) { return std::nullopt; },
        [&](int pass, const std::string&) -> std::optional<Upload> {
          if (pass == 1) return kind;
          return std::nullopt;
        });
    Counts first, second;
    soak.runPass(&first);
    EXPECT_EQ(first.downloaded, 4);
    EXPECT_EQ(first.errors, 0);
    soak.runPass(&second);
    for (const auto& problem : kelvarin::soak::checkStore(soak.corpus(), soak.out(), true))
      ADD_FAILURE() << problem;
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace

/*
 * Derives messages, file contents and settings records from a seed, and checks a store on disk
 * against them. The pseudo-random values come from mix, which keeps no state, so the same seed and
 * arguments give the same corpus and records again. Corpus keeps each message with the size of its
 * file, and bytes computes the contents anew when asked. checkStore joins the two sides: survey
 * lists what lies below the root, the store's own dir tells which folder belongs to which message,
 * and bytes and metaText give what the files must hold.
 */
#include "soak_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "store/store.hpp"
#include "util/text.hpp"

namespace kelvarin::soak {

namespace fs = std::filesystem;

// The arguments are not interchangeable: a is also shifted into the sum, so mix(mix(x, 1), 2)
// depends on the order of its steps. Changing a constant changes every corpus and record a seed
// stands for.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  std::uint64_t z = a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t hashText(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  // The unsigned type matters: a signed char above 0x7f would be sign-extended and flip the high
  // bits of h.
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The shift leaves 53 bits, as many as a double holds exactly, so the result is at least 0 and
// stays below 1.
double unit(std::uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

namespace {

const char* const kTips[] = {"FACTURA PRIMITA", "FACTURA TRIMISA", "ERORI FACTURA", "RECIPISA"};

}  // namespace

Corpus::Corpus(std::uint64_t seed, std::size_t n, std::size_t minSize, std::size_t maxSize,
               std::vector<std::string> cifs)
    : seed_(seed), minSize_(minSize), maxSize_(maxSize), cifs_(std::move(cifs)) {
  grow(n);
}

// Appends count messages. Each depends on the seed, its index and the ids before it, so growing by
// 5 and then 15 gives the same messages as growing by 20 at once. Needs at least one CIF, a
// minimum size above zero (its logarithm is taken) and no greater than the maximum.
void Corpus::grow(std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = messages_.size();
    // Each field below draws with its own number from this hash, so a new field with an unused
    // number leaves the others as they were.
    const std::uint64_t h = mix(seed_, 0x5eed0000ULL + i);
    CorpusMessage cm;
    anaf::Message& m = cm.message;
    // Ten digits, from 4100000000 to 4999999999. Two draws can meet, so a taken id moves up to the
    // next free one; with a duplicate, index_ would lose the earlier message.
    m.ID = fmt::format("{}", 4100000000ULL + mix(h, 1) % 900000000ULL);
    while (index_.count(m.ID)) m.ID = fmt::format("{}", std::stoull(m.ID) + 1);
    m.CIF = cifs_[mix(h, 2) % cifs_.size()];
    m.Tip = kTips[mix(h, 3) % std::size(kTips)];
    // Days stop at 28, so the date exists in every month.
    m.DataCreare = fmt::format("{:02}.{:02}.2026 {:02}:{:02}:{:02}", 1 + mix(h, 4) % 28,
                               1 + mix(h, 5) % 12, mix(h, 6) % 24, mix(h, 7) % 60, mix(h, 8) % 60);
    m.IDSolicit = fmt::format("{}", 5000000000ULL + mix(h, 9) % 1000000000ULL);
    m.Detalii = fmt::format("Factura {} din {} – emitent SC Țară Și Munți SRL, CIF {}", i + 1,
                            m.DataCreare, m.CIF);
    cm.zip = mix(h, 10) % 2 == 0;
    // Log-uniform: many small invoices, some large archives.
    const double lo = std::log(static_cast<double>(minSize_));
    const double hi = std::log(static_cast<double>(maxSize_));
    // With sizes from 2048 to 163840, a draw of 0.5 gives the geometric mean, 18317, not the
    // middle of the range. The clamp is for rounding: exp(log(x)) cut to an integer may fall one
    // below the minimum.
    cm.size = static_cast<std::size_t>(std::exp(lo + (hi - lo) * unit(mix(h, 11))));
    cm.size = std::clamp(cm.size, minSize_, maxSize_);
    // Must come before the push_back: the size is still this message's position, and the id has
    // not been moved away.
    index_[m.ID] = messages_.size();
    messages_.push_back(std::move(cm));
  }
}

// Fills the file eight bytes at a time from a generator started by the seed and the id. The last
// step copies only what is left: for 2050 bytes, the one at 2048 copies two.
std::string Corpus::bytes(const CorpusMessage& m) const {
  std::string out(m.size, '\0');
  std::uint64_t state = mix(seed_, hashText(m.message.ID));
  for (std::size_t i = 0; i < out.size(); i += 8) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, out.size() - i));
  }
  // The zip head is given its length because it contains zero bytes, which would end the literal
  // early. It overwrites the start, so the size stays m.size; a file shorter than the head gets
  // only its beginning.
  const std::string head = m.zip ? std::string("PK\x03\x04\x14\x00\x08\x00", 8)
                                 : std::string("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n");
  out.replace(0, std::min(head.size(), out.size()), head, 0, std::min(head.size(), out.size()));
  return out;
}

// Null for an unknown id; otherwise a pointer to the corpus's own element, not a copy.
const CorpusMessage* Corpus::byId(std::string_view id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &messages_[it->second];
}

std::vector<const CorpusMessage*> Corpus::ofCif(std::string_view cif) const {
  std::vector<const CorpusMessage*> out;
  for (const auto& m : messages_)
    if (m.message.CIF == cif) out.push_back(&m);
  return out;
}

std::uint64_t Corpus::totalBytes() const {
  std::uint64_t t = 0;
  for (const auto& m : messages_) t += m.size;
  return t;
}

// Compared with meta.txt byte for byte, so the order of the lines and the final newline count.
std::string metaText(const anaf::Message& m) {
  return fmt::format("id={}\ntip={}\ncif={}\ndata_creare={}\nid_solicitare={}\ndetalii={}\n", m.ID,
                     m.Tip, m.CIF, m.DataCreare, m.IDSolicit, m.Detalii);
}

namespace {

// No value when the file cannot be opened, an empty string when it is empty: checkStore tells a
// missing marker from an empty one by this.
std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// A root that does not exist gives an empty survey, not a problem. Folders count only through the
// files in them, so an empty one goes unnoticed.
Survey survey(const fs::path& root) {
  Survey s;
  std::error_code ec;
  if (!fs::exists(root, ec)) return s;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(root);
    const std::string name = it->path().filename().string();
    if (it->is_directory()) continue;
    if (!it->is_regular_file()) {
      s.unexpected.push_back(rel.string());
      continue;
    }
    if (name.starts_with(".tmp-")) {
      s.tempFiles.push_back(rel.string());
      continue;
    }
    if (!name.starts_with(store::kMessagePrefix) && name != store::kMetaFile &&
        name != store::kIngestMarker) {
      s.unexpected.push_back(rel.string());
      continue;
    }
    s.folders[rel.parent_path().string()].insert(name);
  }
  // An error ends the loop early; without this entry a partial listing would pass for a smaller
  // store.
  if (ec) s.unexpected.push_back("(listing failed: " + ec.message() + ")");
  return s;
}

// Without complete, only what is there must be right: messages, markers and meta.txt may be
// missing. With it, every message must be stored, marked and have its meta.txt. afterKills then
// still allows temporary files and a marker cut short.
std::vector<std::string> checkStore(const Corpus& corpus, const fs::path& root, bool complete,
                                    bool afterKills) {
  std::vector<std::string> problems;
  const store::Store st(root);
  const Survey sv = survey(root);
  for (const auto& u : sv.unexpected) problems.push_back("unexpected entry " + u);
  if (complete && !afterKills) {
    for (const auto& t : sv.tempFiles) problems.push_back("temporary file left: " + t);
  }

  // Keys are relative to the root, in the same form as the survey's folders, so the two can be
  // matched.
  std::map<std::string, const CorpusMessage*> byFolder;
  for (const auto& m : corpus.messages()) {
    byFolder[st.dir(m.message).lexically_relative(root).string()] = &m;
  }
  for (const auto& [folder, files] : sv.folders) {
    auto it = byFolder.find(folder);
    if (it == byFolder.end()) {
      problems.push_back("a folder of no message holds files: " + folder);
      continue;
    }
    const CorpusMessage& m = *it->second;
    std::vector<std::string> mesaj;
    for (const auto& f : files)
      if (f.starts_with(store::kMessagePrefix)) mesaj.push_back(f);
    if (mesaj.size() > 1) {
      problems.push_back(fmt::format("{} message files in {}", mesaj.size(), folder));
    }
    if (!mesaj.empty()) {
      if (mesaj.front() != "mesaj." + m.kind()) {
        problems.push_back(fmt::format("id={}: stored as {}, the source is a {}", m.message.ID,
                                       mesaj.front(), m.kind()));
      }
      const auto data = slurp(root / folder / mesaj.front());
      if (!data) {
        // Size comes before content, so a truncated file is reported with both lengths.
        problems.push_back(fmt::format("id={}: {} unreadable", m.message.ID, mesaj.front()));
      } else if (data->size() != m.size) {
        problems.push_back(fmt::format("id={}: {} has {} bytes, the source {}", m.message.ID,
                                       mesaj.front(), data->size(), m.size));
      } else if (*data != corpus.bytes(m)) {
        problems.push_back(
            fmt::format("id={}: {} differs from the source", m.message.ID, mesaj.front()));
      }
    } else if (files.count(std::string(store::kIngestMarker))) {
      problems.push_back(
          fmt::format("id={}: marked as forwarded without a stored message", m.message.ID));
    }
    if (files.count(std::string(store::kMetaFile))) {
      const auto meta = slurp(root / folder / std::string(store::kMetaFile));
      if (!meta || *meta != metaText(m.message)) {
        problems.push_back(fmt::format("id={}: meta.txt is not the message's", m.message.ID));
      }
    }
    if (complete) {
      // After kills, any beginning of the three bytes passes: an empty marker, "o" or "ok". Longer
      // or different content is still a problem.
      const auto marker = slurp(root / folder / std::string(store::kIngestMarker));
      if (!marker) {
        problems.push_back(fmt::format("id={}: never marked as forwarded", m.message.ID));
      } else if (*marker != "ok\n" &&
                 !(afterKills && std::string_view("ok\n").substr(0, marker->size()) == *marker)) {
        problems.push_back(
            fmt::format("id={}: marker holds {}", m.message.ID, util::quote(*marker)));
      }
      if (!files.count(std::string(store::kMetaFile))) {
        problems.push_back(fmt::format("id={}: no meta.txt", m.message.ID));
      }
    }
  }
  // The loop above sees only folders that hold files; a message that left nothing on disk is found
  // here.
  if (complete) {
    for (const auto& m : corpus.messages()) {
      const std::string folder = st.dir(m.message).lexically_relative(root).string();
      auto it = sv.folders.find(folder);
      bool stored = false;
      if (it != sv.folders.end()) {
        for (const auto& f : it->second) stored = stored || f.starts_with(store::kMessagePrefix);
      }
      if (!stored) problems.push_back(fmt::format("id={}: lost (never stored)", m.message.ID));
    }
  }
  return problems;
}

// Asks the store itself, through Locate, and does not compare contents; that is checkStore's part.
std::set<std::string> storedIds(const Corpus& corpus, const fs::path& root) {
  std::set<std::string> out;
  const store::Store st(root);
  for (const auto& m : corpus.messages())
    if (st.Locate(m.message)) out.insert(m.message.ID);
  return out;
}

std::set<std::string> markedIds(const Corpus& corpus, const fs::path& root) {
  std::set<std::string> out;
  const store::Store st(root);
  for (const auto& m : corpus.messages())
    if (st.Ingested(m.message)) out.insert(m.message.ID);
  return out;
}

// The same seed and i give an equal record, so a reader can rebuild what a writer saved and
// compare. The quotes, angle brackets and non-ASCII letters must survive saving and loading for
// that.
config::Config settingsRecord(std::uint64_t seed, std::int64_t i) {
  const std::uint64_t h = mix(seed, 0xc0f1600000ULL + static_cast<std::uint64_t>(i));
  config::Config c;
  c.PKCS11Module = fmt::format("/usr/local/lib/modul-{}.so", i);
  c.TokenLabel = fmt::format("Token ăîșțâ „{}”", i);
  c.Zile = 1 + static_cast<std::int64_t>(h % 60);
  // A file of some kilobytes, so that a kill can fall inside its writing.
  const std::size_t cifs = h % 7 == 0 ? 0 : 50 + mix(h, 1) % 1500;
  // Either no CIFs, or 50 to 1549 of them. For i = 3, the one at k = 2 is RO1000017.
  for (std::size_t k = 0; k < cifs; ++k) c.CIFs.push_back(fmt::format("RO{}", 1000000 + k * 7 + i));
  c.OutputDir = fmt::format("/home/contabil/SPV <{}> & arhiva", i);
  c.IntervalMinutes = i;  // names the record
  c.Ingest.URL = fmt::format("https://ingest.example/api/v1/spv/ingest?n={}", i);
  return c;
}

bool longForm() {
  const char* v = std::getenv("KELVARIN_SOAK");
  return v != nullptr && std::string_view(v) == "long";
}

std::uint64_t seedFromEnv(std::uint64_t fallback) {
  const char* v = std::getenv("KELVARIN_SOAK_SEED");
  if (v == nullptr || *v == '\0') return fallback;
  // Base 0 reads the prefix: 0x10 is 16, 010 is 8. Text that is no number gives 0, not the
  // fallback.
  return std::strtoull(v, nullptr, 0);
}

}  // namespace kelvarin::soak

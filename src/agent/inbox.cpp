#include "agent/inbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <utility>

#include "store/store.hpp"
#include "util/atomic_file.hpp"

namespace kelvarin::agent {

namespace fs = std::filesystem;

namespace {

constexpr int kCacheVersion = 1;

nlohmann::json summaryJson(const invoice::Summary& s) {
  return {{"tip", s.type},
          {"numar", s.number},
          {"data", s.issueDate},
          {"partener", s.partyName},
          {"cif_partener", s.partyTaxId},
          {"total", s.amount},
          {"moneda", s.currency}};
}

// The cached summary when the cache describes this very file; nothing when
// it is missing, broken, of another version or of an earlier file.
std::optional<std::pair<SummaryState, invoice::Summary>> parseCache(std::string_view text,
                                                                    const store::StoredMessage& m) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto str = [](const nlohmann::json& o, const char* key) -> std::string {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [](const nlohmann::json& o, const char* key) -> std::optional<std::int64_t> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  if (num(j, "versiune") != kCacheVersion) return std::nullopt;
  if (str(j, "fisier") != std::string(store::kMessagePrefix) + m.kind) return std::nullopt;
  if (num(j, "marime") != static_cast<std::int64_t>(m.size)) return std::nullopt;
  if (num(j, "modificat") != m.mtimeNs) return std::nullopt;
  if (str(j, "cif") != m.message.CIF) return std::nullopt;
  auto f = j.find("factura");
  if (f == j.end()) return std::nullopt;
  if (f->is_null()) return std::pair{SummaryState::None, invoice::Summary{}};
  if (!f->is_object()) return std::nullopt;
  invoice::Summary s{str(*f, "tip"),      str(*f, "numar"),        str(*f, "data"),
                     str(*f, "partener"), str(*f, "cif_partener"), str(*f, "total"),
                     str(*f, "moneda")};
  return std::pair{SummaryState::Invoice, std::move(s)};
}

bool readCache(InboxMessage& m) {
  const fs::path p = m.stored.folder / std::string(kSummaryFile);
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > store::kMaxMetaBytes) {
      if (n != 0) text.clear();
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto cached = parseCache(text, m.stored);
  if (!cached) return false;
  m.summaryState = cached->first;
  m.summary = std::move(cached->second);
  return true;
}

// The cache is a convenience: written atomically so that it is whole or
// absent, but without waiting for the disk, since a lost one is only read
// again from the ZIP.
void writeCache(const InboxMessage& im) {
  const store::StoredMessage& m = im.stored;
  nlohmann::json j = {{"versiune", kCacheVersion},
                      {"fisier", std::string(store::kMessagePrefix) + m.kind},
                      {"marime", static_cast<std::int64_t>(m.size)},
                      {"modificat", m.mtimeNs},
                      {"cif", m.message.CIF},
                      {"factura", nullptr}};
  if (im.summaryState == SummaryState::Invoice) j["factura"] = summaryJson(im.summary);
  const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const fs::path tmp =
      m.folder / fmt::format("{}{}-{:016x}", util::kTempPrefix, kSummaryFile, rng());
  const fs::path target = m.folder / std::string(kSummaryFile);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

InboxMessage ForInbox(store::StoredMessage&& m) {
  InboxMessage out;
  out.stored = std::move(m);
  out.summaryState = out.stored.kind == "zip" ? SummaryState::Pending : SummaryState::None;
  return out;
}

void Summarize(InboxMessage& m) {
  if (m.summaryState != SummaryState::Pending) return;
  if (readCache(m)) return;
  if (auto s = invoice::SummarizeZip(m.stored.file(),
                                     {.cif = m.stored.message.CIF, .type = m.stored.message.Tip})) {
    m.summaryState = SummaryState::Invoice;
    m.summary = std::move(*s);
  } else {
    m.summaryState = SummaryState::None;
  }
  writeCache(m);
}

}  // namespace kelvarin::agent

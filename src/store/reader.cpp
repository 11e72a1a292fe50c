#include "store/reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "store/store.hpp"
#include "util/atomic_file.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kelvarin::store {

namespace fs = std::filesystem;

namespace {

// root/CIF/Tip/ID: message folders lie at most this deep.
constexpr int kMaxDepth = 3;
constexpr int kCacheVersion = 1;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Reads at most `cap` bytes of a plain file in dirfd; nothing when it is not
// a plain file, cannot be read, or is longer than cap.
std::optional<std::string> readSmall(int dirfd, const char* name, std::size_t cap) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > cap) return std::nullopt;
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const std::size_t asked = out.size() - got;
    got += static_cast<std::size_t>(n);
    if (got > cap) return std::nullopt;              // it grew while being read
    if (static_cast<std::size_t>(n) < asked) break;  // a short read of a file is its end
    if (got == out.size()) out.resize(std::min(out.size() * 2, cap + 1));
  }
  out.resize(got);
  return out;
}

std::int64_t mtimeOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// One listing of a folder: what a message folder may hold, and the
// sub-folders to walk.
struct Listing {
  std::vector<std::string> messageFiles;  // "mesaj.*", leftovers excluded
  std::vector<std::string> folders;
  bool meta = false;
  bool marker = false;
  bool cache = false;
  bool complete = true;  // false when the listing was cut short
};

// Lists the folder open as dir (fd is its descriptor).
Listing list(DIR* dir, int fd) {
  Listing out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) out.complete = false;
      break;
    }
    const std::string_view name(e->d_name);
    // Hidden entries: ".", "..", the leftovers of interrupted atomic writes
    // and other programs' own files.
    if (name.empty() || name.front() == '.') continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (name == kIngestMarker) {
      out.marker = true;  // whatever it is, as the store's own lookup
    } else if (type == DT_DIR) {
      out.folders.emplace_back(name);
    } else if (startsWith(name, kMessagePrefix)) {
      out.messageFiles.emplace_back(name);
    } else if (name == kMetaFile) {
      out.meta = true;
    } else if (name == kSummaryFile) {
      out.cache = true;
    }
  }
  // A folder named "mesaj.x" is still the first entry with the prefix.
  for (const std::string& f : out.folders) {
    if (startsWith(f, kMessagePrefix)) out.messageFiles.push_back(f);
  }
  return out;
}

nlohmann::json summaryJson(const InvoiceSummary& s) {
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
std::optional<std::pair<SummaryState, InvoiceSummary>> parseCache(std::string_view text,
                                                                  const StoredMessage& m) {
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
  if (str(j, "fisier") != std::string(kMessagePrefix) + m.kind) return std::nullopt;
  if (num(j, "marime") != static_cast<std::int64_t>(m.size)) return std::nullopt;
  if (num(j, "modificat") != m.mtimeNs) return std::nullopt;
  if (str(j, "cif") != m.message.CIF) return std::nullopt;
  auto f = j.find("factura");
  if (f == j.end()) return std::nullopt;
  if (f->is_null()) return std::pair{SummaryState::None, InvoiceSummary{}};
  if (!f->is_object()) return std::nullopt;
  InvoiceSummary s{str(*f, "tip"),          str(*f, "numar"), str(*f, "data"),  str(*f, "partener"),
                   str(*f, "cif_partener"), str(*f, "total"), str(*f, "moneda")};
  return std::pair{SummaryState::Invoice, std::move(s)};
}

void readCache(int dirfd, StoredMessage& m) {
  if (dirfd < 0) return;
  const auto text = readSmall(dirfd, kSummaryFile.data(), kMaxMetaBytes);
  if (!text) return;
  if (auto cached = parseCache(*text, m)) {
    m.summaryState = cached->first;
    m.summary = std::move(cached->second);
  }
}

// The cache is a convenience: written atomically so that it is whole or
// absent, but without waiting for the disk, since a lost one is only read
// again from the ZIP.
void writeCache(const StoredMessage& m) {
  nlohmann::json j = {{"versiune", kCacheVersion},
                      {"fisier", std::string(kMessagePrefix) + m.kind},
                      {"marime", static_cast<std::int64_t>(m.size)},
                      {"modificat", m.mtimeNs},
                      {"cif", m.message.CIF},
                      {"factura", nullptr}};
  if (m.summaryState == SummaryState::Invoice) j["factura"] = summaryJson(m.summary);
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

class Walker {
 public:
  Walker(const std::function<void(StoredMessage&&)>& each, std::stop_token stop)
      : each_(each), stop_(std::move(stop)) {}

  // Walks the folder open as fd, which it takes over.
  void folder(int fd, const fs::path& path, std::array<std::string, kMaxDepth>& names, int depth) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      ++report.unreadable;
      return;
    }
    Listing l = list(dir.get(), fd);
    if (!l.complete) ++report.unreadable;
    if (depth >= 1) message(fd, path, l, names, depth);
    if (depth >= kMaxDepth) return;
    for (const std::string& name : l.folders) {
      if (stop_.stop_requested()) return;
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) ++report.unreadable;
        continue;
      }
      names[static_cast<std::size_t>(depth)] = name;
      folder(sub, path / name, names, depth + 1);
    }
  }

  WalkReport report;

 private:
  void message(int fd, const fs::path& path, Listing& l,
               const std::array<std::string, kMaxDepth>& names, int depth) {
    if (l.messageFiles.empty()) return;
    std::sort(l.messageFiles.begin(), l.messageFiles.end());
    const std::string& first = l.messageFiles.front();
    // Only the first entry counts, as for the store; if it is not a plain
    // file, nothing is stored here.
    struct stat st {};
    if (::fstatat(fd, first.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return;
    }
    StoredMessage m;
    m.folder = path;
    m.kind = first.substr(kMessagePrefix.size());
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.mtimeNs = mtimeOf(st);
    m.forwarded = l.marker;
    if (l.meta) {
      if (auto text = readSmall(fd, kMetaFile.data(), kMaxMetaBytes)) {
        m.message = ParseMeta(*text, &m.metaComplete);
      }
    }
    if (!m.metaComplete) {
      // What the folder names say: the CIF part first, then Tip and ID, of
      // which a message without one has only the other.
      if (m.message.CIF.empty()) m.message.CIF = names[0];
      if (depth == 3) {
        if (m.message.Tip.empty()) m.message.Tip = names[1];
        if (m.message.ID.empty()) m.message.ID = names[2];
      } else if (depth == 2 && m.message.Tip.empty() && m.message.ID.empty()) {
        m.message.ID = names[1];
      }
    }
    if (m.kind == "zip") {
      m.summaryState = SummaryState::Pending;
      if (l.cache) readCache(fd, m);
    }
    ++report.messages;
    each_(std::move(m));
  }

  const std::function<void(StoredMessage&&)>& each_;
  std::stop_token stop_;
};

}  // namespace

anaf::Message ParseMeta(std::string_view text, bool* complete) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "id", "tip", "cif", "data_creare", "id_solicitare", "detalii"};
  anaf::Message m;
  std::array<std::string*, 6> fields = {&m.ID,         &m.Tip,       &m.CIF,
                                        &m.DataCreare, &m.IDSolicit, &m.Detalii};
  if (complete) *complete = false;
  if (!startsWith(text, "id=")) return m;
  std::size_t pos = 3;
  // Values are written without escaping, so a value may hold line breaks:
  // each one runs up to the next key, in the fixed order.
  for (std::size_t k = 1; k < kKeys.size(); ++k) {
    const std::string next = "\n" + std::string(kKeys[k]) + "=";
    const std::size_t at = text.find(next, pos);
    if (at == std::string_view::npos) {
      std::string_view rest = text.substr(pos);
      if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      *fields[k - 1] = std::string(rest);
      return m;
    }
    *fields[k - 1] = std::string(text.substr(pos, at - pos));
    pos = at + next.size();
  }
  std::string_view last = text.substr(pos);
  const bool ended = !last.empty() && last.back() == '\n';
  if (ended) last.remove_suffix(1);
  m.Detalii = std::string(last);
  if (complete) *complete = ended;
  return m;
}

util::Result<WalkReport> Walk(const fs::path& root,
                              const std::function<void(StoredMessage&&)>& each,
                              std::stop_token stop) {
  // The root is the user's choice and may itself be a link; below it
  // nothing is followed.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const util::Error cause = util::sysError("open", root, errno);
    return util::wrapf(cause, "reading {}: {}", util::quote(root.string()), cause.text());
  }
  Walker w(each, std::move(stop));
  std::array<std::string, kMaxDepth> names;
  w.folder(fd, root, names, 0);
  return w.report;
}

void Summarize(StoredMessage& m) {
  if (m.summaryState != SummaryState::Pending) return;
  if (auto s = SummarizeZip(m.file(), m.message.CIF)) {
    m.summaryState = SummaryState::Invoice;
    m.summary = std::move(*s);
  } else {
    m.summaryState = SummaryState::None;
  }
  writeCache(m);
}

StoredMessage Describe(const fs::path& folder, std::string_view kind,
                       const anaf::Message& message) {
  StoredMessage m;
  m.message = message;
  m.metaComplete = true;
  m.folder = folder;
  m.kind = std::string(kind);
  struct stat st {};
  if (::lstat(m.file().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.mtimeNs = mtimeOf(st);
  }
  m.forwarded = ::lstat((folder / std::string(kIngestMarker)).c_str(), &st) == 0;
  if (m.kind == "zip") {
    m.summaryState = SummaryState::Pending;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      Fd guard(fd);
      readCache(fd, m);
    }
  }
  return m;
}

}  // namespace kelvarin::store

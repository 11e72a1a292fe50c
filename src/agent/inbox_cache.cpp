#include "agent/inbox_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "util/atomic_file.hpp"
#include "util/fs.hpp"

namespace kelvarin::agent {

namespace fs = std::filesystem;

namespace {

// The file: this mark, the format, flags, the store's identity (device,
// inode and absolute path), the count of records and the length and CRC-32
// of what follows; then each record with its length before it. Numbers are
// in the machine's own order: the file never leaves it.
constexpr char kMagic[8] = {'K', 'V', 'I', 'N', 'B', 'O', 'X', '\n'};
constexpr std::uint32_t kFormat = 1;
constexpr std::uint32_t kOldSummariesRemoved = 1;
// A cache beyond this is not read: some 10 KB a message for 100,000.
constexpr std::uint64_t kMaxFileBytes = 1ull << 30;

enum : std::uint8_t { kMetaComplete = 1, kForwarded = 2 };

template <class T>
void putNum(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

void putText(std::string& out, std::string_view s) {
  putNum(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// Reads numbers and texts off a buffer, failing (for good) past its end.
struct Reader {
  std::string_view in;
  bool ok = true;

  template <class T>
  T num() {
    T v{};
    if (in.size() < sizeof(T)) {
      ok = false;
      return v;
    }
    std::memcpy(&v, in.data(), sizeof(T));
    in.remove_prefix(sizeof(T));
    return v;
  }
  std::string_view text() {
    const auto n = num<std::uint32_t>();
    if (!ok || in.size() < n) {
      ok = false;
      return {};
    }
    std::string_view s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
};

constexpr std::size_t kStampBytes = 5 * 8;

store::Stamp readStamp(Reader& r) {
  store::Stamp s;
  s.folderChanged = r.num<std::int64_t>();
  s.metaChanged = r.num<std::int64_t>();
  s.metaSize = r.num<std::uint64_t>();
  s.fileChanged = r.num<std::int64_t>();
  s.fileSize = r.num<std::uint64_t>();
  return s;
}

// A record: the folder under the root, the stamp, the summary's version,
// flags and state, then the kind, the six fields, and the summary's seven
// when there is one.
std::string encode(std::string_view under, const InboxMessage& m) {
  const store::StoredMessage& s = m.stored;
  const anaf::Message& msg = s.message;
  std::string out;
  out.reserve(128 + under.size() + msg.Detalii.size());
  putText(out, under);
  putNum(out, s.stamp.folderChanged);
  putNum(out, s.stamp.metaChanged);
  putNum(out, s.stamp.metaSize);
  putNum(out, s.stamp.fileChanged);
  putNum(out, s.stamp.fileSize);
  putNum(out, m.summaryVersion);
  putNum(out, static_cast<std::uint8_t>((s.metaComplete ? kMetaComplete : 0) |
                                        (s.forwarded ? kForwarded : 0)));
  putNum(out, static_cast<std::uint8_t>(m.summaryState));
  for (const std::string* f :
       {&s.kind, &msg.DataCreare, &msg.CIF, &msg.IDSolicit, &msg.Detalii, &msg.Tip, &msg.ID}) {
    putText(out, *f);
  }
  if (m.summaryState == SummaryState::Invoice) {
    const invoice::Summary& v = m.summary;
    for (const std::string* f :
         {&v.type, &v.number, &v.issueDate, &v.partyName, &v.partyTaxId, &v.amount, &v.currency}) {
      putText(out, *f);
    }
  }
  return out;
}

// Decodes a record into m (when given); false when it is not whole.
bool decodeInto(std::string_view record, const fs::path& root, InboxMessage* m) {
  Reader r{record};
  const std::string_view under = r.text();
  const store::Stamp stamp = readStamp(r);
  const auto version = r.num<std::uint32_t>();
  const auto flags = r.num<std::uint8_t>();
  const auto state = r.num<std::uint8_t>();
  if (!r.ok || state > static_cast<std::uint8_t>(SummaryState::Invoice)) return false;
  std::string_view f[7];
  for (std::string_view& v : f) v = r.text();
  std::string_view s[7];
  if (state == static_cast<std::uint8_t>(SummaryState::Invoice)) {
    for (std::string_view& v : s) v = r.text();
  }
  if (!r.ok || !r.in.empty()) return false;
  if (m == nullptr) return true;
  store::StoredMessage& st = m->stored;
  st.folder = root / under;
  st.stamp = stamp;
  st.metaComplete = (flags & kMetaComplete) != 0;
  st.forwarded = (flags & kForwarded) != 0;
  st.kind = std::string(f[0]);
  st.message = anaf::Message{std::string(f[1]), std::string(f[2]), std::string(f[3]),
                             std::string(f[4]), std::string(f[5]), std::string(f[6])};
  m->summaryVersion = version;
  m->summaryState = static_cast<SummaryState>(state);
  m->summary =
      invoice::Summary{std::string(s[0]), std::string(s[1]), std::string(s[2]), std::string(s[3]),
                       std::string(s[4]), std::string(s[5]), std::string(s[6])};
  return true;
}

std::string_view underOf(std::string_view record) {
  Reader r{record};
  return r.text();
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// The store's path as the cache names it: absolute, in clean form, without
// a separator at its end.
fs::path absoluteRoot(const fs::path& root) {
  std::error_code ec;
  const fs::path abs = fs::absolute(root, ec);
  fs::path p = (ec ? root : abs).lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

std::uint32_t crcOf(std::string_view body) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: in pieces.
  while (!body.empty()) {
    const std::size_t n = std::min<std::size_t>(body.size(), 1u << 30);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(n));
    body.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// Reads the whole file with one read where it can.
std::optional<std::string> slurp(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // shorter than it said: changed under us
    got += static_cast<std::size_t>(n);
  }
  return out;
}

struct Identity {
  std::uint64_t dev = 0, ino = 0;
};

std::optional<Identity> identityOf(const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

fs::path InboxCachePath(const fs::path& folder, const fs::path& root) {
  return folder / fmt::format("inbox-{:016x}.bin", fnv1a(absoluteRoot(root).native()));
}

InboxCache::InboxCache(fs::path folder, fs::path root)
    : folder_(std::move(folder)), root_(absoluteRoot(root)) {}

bool InboxCache::isOf(const fs::path& root) const { return absoluteRoot(root) == root_; }

bool InboxCache::Load() {
  records_.clear();
  index_.clear();
  oldSummariesRemoved_ = false;
  dirty_ = false;
  const auto id = identityOf(root_);
  if (!id) return false;
  const auto file = slurp(InboxCachePath(folder_, root_));
  if (!file) return false;
  Reader r{*file};
  if (r.in.size() < sizeof kMagic || std::memcmp(r.in.data(), kMagic, sizeof kMagic) != 0) {
    return false;
  }
  r.in.remove_prefix(sizeof kMagic);
  const auto format = r.num<std::uint32_t>();
  const auto flags = r.num<std::uint32_t>();
  const auto dev = r.num<std::uint64_t>();
  const auto ino = r.num<std::uint64_t>();
  const std::string_view root = r.text();
  const auto count = r.num<std::uint64_t>();
  const auto bodyBytes = r.num<std::uint64_t>();
  const auto crc = r.num<std::uint32_t>();
  // Another format, another store (moved, or another in its place), or a
  // file cut short or changed: not used.
  if (!r.ok || format != kFormat || dev != id->dev || ino != id->ino ||
      root != std::string_view(root_.native()) || bodyBytes != r.in.size() || crcOf(r.in) != crc) {
    return false;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view rec = r.text();
    if (!r.ok || !decodeInto(rec, root_, nullptr)) break;
    add(std::string(rec));
  }
  if (!r.ok || !r.in.empty() || index_.size() != count) {
    records_.clear();
    index_.clear();
    return false;
  }
  oldSummariesRemoved_ = (flags & kOldSummariesRemoved) != 0;
  return true;
}

util::Result<void> InboxCache::Save() {
  const auto id = identityOf(root_);
  if (!id) return util::Error("the store " + root_.string() + " is gone", "os");
  std::size_t bytes = 0;
  for (const std::string& rec : records_) bytes += rec.empty() ? 0 : rec.size() + 4;
  std::string body;
  body.reserve(bytes);
  std::uint64_t count = 0;
  for (const std::string& rec : records_) {
    if (rec.empty()) continue;
    putText(body, rec);
    ++count;
  }
  std::string out;
  out.reserve(body.size() + 64 + root_.native().size());
  out.append(kMagic, sizeof kMagic);
  putNum(out, kFormat);
  putNum(out, oldSummariesRemoved_ ? kOldSummariesRemoved : std::uint32_t{0});
  putNum(out, id->dev);
  putNum(out, id->ino);
  putText(out, root_.native());
  putNum(out, count);
  putNum(out, static_cast<std::uint64_t>(body.size()));
  putNum(out, crcOf(body));
  out += body;
  if (auto made = util::mkdirAll(folder_); !made.ok()) return made.error();
  auto written = util::writeFileAtomic(InboxCachePath(folder_, root_), out,
                                       fs::perms::owner_read | fs::perms::owner_write);
  if (!written.ok()) return written.error();
  dirty_ = false;
  return {};
}

void InboxCache::add(std::string record) {
  records_.push_back(std::move(record));
  const std::string& rec = records_.back();
  const auto at = static_cast<std::uint32_t>(records_.size() - 1);
  auto [it, fresh] = index_.try_emplace(underOf(rec), at);
  if (!fresh) {
    records_[it->second].clear();  // a later record for the same folder wins
    index_.erase(it);
    index_.emplace(underOf(rec), at);
  }
}

std::optional<store::Stamp> InboxCache::stampOf(std::string_view under) const {
  const auto it = index_.find(under);
  if (it == index_.end()) return std::nullopt;
  Reader r{records_[it->second]};
  r.text();
  return readStamp(r);
}

std::optional<InboxCache::Brief> InboxCache::brief(std::string_view under) const {
  const auto it = index_.find(under);
  if (it == index_.end()) return std::nullopt;
  Reader r{records_[it->second]};
  r.text();
  Brief b;
  b.stamp = readStamp(r);
  b.summaryVersion = r.num<std::uint32_t>();
  b.forwarded = (r.num<std::uint8_t>() & kForwarded) != 0;
  b.summaryState = static_cast<SummaryState>(r.num<std::uint8_t>());
  return b;
}

std::optional<InboxMessage> InboxCache::get(std::string_view under) const {
  const auto it = index_.find(under);
  if (it == index_.end()) return std::nullopt;
  InboxMessage m;
  decodeInto(records_[it->second], root_, &m);
  return m;
}

void InboxCache::forEach(
    const std::function<void(std::string_view under, InboxMessage&&)>& fn) const {
  for (const std::string& rec : records_) {
    if (rec.empty()) continue;
    InboxMessage m;
    decodeInto(rec, root_, &m);
    fn(underOf(rec), std::move(m));
  }
}

void InboxCache::put(std::string_view under, const InboxMessage& m) { replace(encode(under, m)); }

void InboxCache::stage(std::string_view under, const InboxMessage& m) {
  staged_.push_back(encode(under, m));
}

void InboxCache::commit() {
  for (std::string& rec : staged_) replace(std::move(rec));
  staged_.clear();
  staged_.shrink_to_fit();
}

void InboxCache::replace(std::string rec) {
  const std::string_view under = underOf(rec);
  if (const auto it = index_.find(under); it != index_.end()) {
    if (records_[it->second] == rec) return;
    const std::uint32_t at = it->second;
    index_.erase(it);
    records_[at] = std::move(rec);
    index_.emplace(underOf(records_[at]), at);
  } else {
    add(std::move(rec));
  }
  dirty_ = true;
}

void InboxCache::erase(std::string_view under) {
  const auto it = index_.find(under);
  if (it == index_.end()) return;
  const std::uint32_t at = it->second;
  index_.erase(it);
  records_[at].clear();
  dirty_ = true;
}

std::vector<std::string> InboxCache::folders() const {
  std::vector<std::string> out;
  out.reserve(index_.size());
  for (const auto& [under, _] : index_) out.emplace_back(under);
  return out;
}

}  // namespace kelvarin::agent

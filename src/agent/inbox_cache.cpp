#include "agent/inbox_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "util/atomic_file.hpp"
#include "util/fs.hpp"
#include "util/read_file.hpp"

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
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 30;
// The head holds the store's path: a path's most and the numbers around it.
constexpr std::size_t kMaxHeadBytes = 8 + 4 + 4 + 8 + 8 + 4 + 4096 + 8 + 8 + 4;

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

// Decodes a record into m (when given; its folder too when root is not
// empty); false when it is not whole.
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
  if (!root.empty()) st.folder = root / under;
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

// Reads `n` bytes at `at` into out; false when the file holds fewer.
bool readAt(int fd, char* out, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // shorter than it said: changed under us
    got += static_cast<std::size_t>(r);
  }
  return true;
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
  seen_.clear();
  owned_.clear();
  index_.clear();
  indexed_ = true;
  file_.reset();
  oldSummariesRemoved_ = false;
  dirty_ = false;
  ignored_.reset();
  const auto id = identityOf(root_);
  if (!id) return false;
  // Never through a link, never waiting on a FIFO, never past the cap.
  auto opened = util::openRegularFile(InboxCachePath(folder_, root_), kMaxFileBytes);
  if (!opened) {
    ignored_ = std::move(opened).takeError();
    return false;
  }
  if (!*opened) return false;
  const int fd = (*opened)->fd.get();
  const std::size_t size = (*opened)->size;

  // The head first: a file of another kind, format or store is told by its
  // first bytes, before its whole size is taken from memory and the disk.
  std::string head(std::min<std::size_t>(size, kMaxHeadBytes), '\0');
  if (!readAt(fd, head.data(), head.size(), 0)) return false;
  Reader r{head};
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
  const std::size_t headBytes = head.size() - r.in.size();
  if (!r.ok || format != kFormat || dev != id->dev || ino != id->ino ||
      root != std::string_view(root_.native()) || bodyBytes != size - headBytes ||
      count > bodyBytes / 8) {
    return false;
  }
  // Then the records, with one read where it can, into a buffer that is not
  // cleared first (tens of megabytes for a large store).
  file_.reset(new char[bodyBytes == 0 ? 1 : bodyBytes]);
  if (!readAt(fd, file_.get(), bodyBytes, headBytes)) {
    file_.reset();
    return false;
  }
  r = Reader{std::string_view(file_.get(), bodyBytes)};
  if (crcOf(r.in) != crc) {
    file_.reset();
    return false;
  }
  records_.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view rec = r.text();
    if (!r.ok || !decodeInto(rec, root_, nullptr)) break;
    records_.push_back(rec);
  }
  if (!r.ok || !r.in.empty() || records_.size() != count) {
    records_.clear();
    file_.reset();
    return false;
  }
  seen_.assign(records_.size(), false);
  indexed_ = false;
  oldSummariesRemoved_ = (flags & kOldSummariesRemoved) != 0;
  return true;
}

util::Result<void> InboxCache::Save() {
  const auto id = identityOf(root_);
  if (!id) return util::Error("the store " + root_.string() + " is gone", "os");
  std::size_t bytes = 0;
  for (const std::string_view rec : records_) bytes += rec.empty() ? 0 : rec.size() + 4;
  std::string body;
  body.reserve(bytes);
  std::uint64_t count = 0;
  for (const std::string_view rec : records_) {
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

void InboxCache::index() const {
  if (indexed_) return;
  index_.reserve(records_.size());
  for (std::uint32_t at = 0; at < records_.size(); ++at) {
    auto [it, fresh] = index_.try_emplace(underOf(records_[at]), at);
    if (!fresh) {
      records_[it->second] = {};  // a later record for the same folder wins
      it->second = at;
    }
  }
  indexed_ = true;
}

// Adds a record that lives in file_ or owned_.
void InboxCache::add(std::string_view rec) {
  index();
  records_.push_back(rec);
  seen_.push_back(false);
  const auto at = static_cast<std::uint32_t>(records_.size() - 1);
  auto [it, fresh] = index_.try_emplace(underOf(rec), at);
  if (!fresh) {
    records_[it->second] = {};  // a later record for the same folder wins
    index_.erase(it);
    index_.emplace(underOf(rec), at);
  }
}

void InboxCache::unseeAll() { seen_.assign(seen_.size(), false); }

void InboxCache::seen(std::string_view under) {
  index();
  if (const auto it = index_.find(under); it != index_.end()) seen_[it->second] = true;
}

std::vector<std::string> InboxCache::unseen() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (!records_[i].empty() && !seen_[i]) out.emplace_back(underOf(records_[i]));
  }
  return out;
}

std::optional<store::Stamp> InboxCache::stampOf(std::string_view under) const {
  index();
  const auto it = index_.find(under);
  if (it == index_.end()) return std::nullopt;
  Reader r{records_[it->second]};
  r.text();
  return readStamp(r);
}

std::optional<InboxCache::Brief> InboxCache::brief(std::string_view under) const {
  index();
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
  index();
  const auto it = index_.find(under);
  if (it == index_.end()) return std::nullopt;
  InboxMessage m;
  decodeInto(records_[it->second], root_, &m);
  return m;
}

void InboxCache::forEach(
    const std::function<void(std::string_view under, InboxMessage&&)>& fn) const {
  for (const std::string_view rec : records_) {
    if (rec.empty()) continue;
    InboxMessage m;
    decodeInto(rec, {}, &m);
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
  index();
  const std::string_view under = underOf(rec);
  if (const auto it = index_.find(under); it != index_.end()) {
    if (records_[it->second] == rec) {
      seen_[it->second] = true;
      return;
    }
    const std::uint32_t at = it->second;
    index_.erase(it);
    owned_.push_back(std::move(rec));
    records_[at] = owned_.back();
    index_.emplace(underOf(records_[at]), at);
    seen_[at] = true;
  } else {
    owned_.push_back(std::move(rec));
    add(owned_.back());
    seen_.back() = true;
  }
  dirty_ = true;
}

void InboxCache::erase(std::string_view under) {
  index();
  const auto it = index_.find(under);
  if (it == index_.end()) return;
  const std::uint32_t at = it->second;
  index_.erase(it);
  records_[at] = {};
  dirty_ = true;
}

}  // namespace kelvarin::agent

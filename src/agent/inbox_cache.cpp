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
void encode(std::string& out, std::string_view under, const InboxMessage& m) {
  const store::StoredMessage& s = m.stored;
  const anaf::Message& msg = s.message;
  out.clear();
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
    // Since summaries of version 4; a record of an earlier one ends above.
    putText(out, v.dueDate);
    putText(out, v.direction == invoice::Direction::Sent       ? "S"
                 : v.direction == invoice::Direction::Received ? "R"
                                                               : "");
  }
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
  std::string_view s[9];
  if (state == static_cast<std::uint8_t>(SummaryState::Invoice)) {
    for (std::size_t i = 0; i < 7; ++i) s[i] = r.text();
    if (!r.in.empty()) {
      s[7] = r.text();
      s[8] = r.text();
    }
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
  m->summary.dueDate = std::string(s[7]);
  m->summary.direction = s[8] == "S"   ? invoice::Direction::Sent
                         : s[8] == "R" ? invoice::Direction::Received
                                       : invoice::Direction::Unknown;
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
  arena_.clear();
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
  // The file in one buffer, made in one go: the records' length and CRC
  // first, then the head and the records after it.
  std::size_t bytes = 0;
  std::uint64_t count = 0;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (const std::string_view rec : records_) {
    if (rec.empty()) continue;
    std::string prefix;
    putNum(prefix, static_cast<std::uint32_t>(rec.size()));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(prefix.data()), 4);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(rec.data()), static_cast<uInt>(rec.size()));
    bytes += rec.size() + 4;
    ++count;
  }
  std::string out;
  out.reserve(bytes + 64 + root_.native().size());
  out.append(kMagic, sizeof kMagic);
  putNum(out, kFormat);
  putNum(out, oldSummariesRemoved_ ? kOldSummariesRemoved : std::uint32_t{0});
  putNum(out, id->dev);
  putNum(out, id->ino);
  putText(out, root_.native());
  putNum(out, count);
  putNum(out, static_cast<std::uint64_t>(bytes));
  putNum(out, static_cast<std::uint32_t>(crc));
  for (const std::string_view rec : records_) {
    if (!rec.empty()) putText(out, rec);
  }
  if (auto made = util::mkdirAll(folder_); !made.ok()) return made.error();
  // A cache is checked whole when it is read (its length and CRC), and only
  // rebuilt when a power cut took it: it is not flushed.
  auto written = util::writeFileAtomic(InboxCachePath(folder_, root_), out,
                                       fs::perms::owner_read | fs::perms::owner_write,
                                       util::Durability::crash);
  if (!written.ok()) return written.error();
  dirty_ = false;
  return {};
}

std::string_view InboxCache::Arena::keep(std::string_view bytes) {
  if (bytes.size() > left_) {
    // Blocks of 1 MiB: a few wasted bytes at the end of each, one
    // allocation for thousands of records.
    const std::size_t size = std::max<std::size_t>(bytes.size(), std::size_t{1} << 20);
    blocks_.emplace_back(new char[size]);
    at_ = blocks_.back().get();
    left_ = size;
  }
  std::memcpy(at_, bytes.data(), bytes.size());
  const std::string_view kept(at_, bytes.size());
  at_ += bytes.size();
  left_ -= bytes.size();
  return kept;
}

std::size_t InboxCache::Index::slotOf(std::string_view under,
                                      const std::vector<std::string_view>& records) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(fnv1a(under)) & mask;
  std::size_t firstErased = slots_.size();
  for (;; i = (i + 1) & mask) {
    const std::uint32_t v = slots_[i];
    if (v == kEmpty) return firstErased < slots_.size() ? firstErased : i;
    if (v == kErased) {
      if (firstErased == slots_.size()) firstErased = i;
      continue;
    }
    if (underOf(records[v - 2]) == under) return i;
  }
}

std::uint32_t InboxCache::Index::find(std::string_view under,
                                      const std::vector<std::string_view>& records) const {
  if (live_ == 0) return kNone;
  const std::uint32_t v = slots_[slotOf(under, records)];
  return v >= 2 ? v - 2 : kNone;
}

void InboxCache::Index::grow(std::size_t n, const std::vector<std::string_view>& records) {
  std::size_t size = 16;
  while (size < n * 2) size *= 2;
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(size, kEmpty);
  used_ = live_;
  for (const std::uint32_t v : old) {
    if (v < 2) continue;
    slots_[slotOf(underOf(records[v - 2]), records)] = v;
  }
}

void InboxCache::Index::reserve(std::size_t n, const std::vector<std::string_view>& records) {
  if (n * 2 > slots_.size()) grow(n, records);
}

std::uint32_t InboxCache::Index::put(std::string_view under, std::uint32_t at,
                                     const std::vector<std::string_view>& records) {
  // Kept under half full, erased slots counted: probes stay short.
  if ((used_ + 1) * 2 > slots_.size()) grow(std::max<std::size_t>(live_ + 1, live_ * 2), records);
  const std::size_t i = slotOf(under, records);
  const std::uint32_t was = slots_[i];
  slots_[i] = at + 2;
  if (was >= 2) return was - 2;
  ++live_;
  if (was == kEmpty) ++used_;
  return kNone;
}

void InboxCache::Index::erase(std::string_view under,
                              const std::vector<std::string_view>& records) {
  if (live_ == 0) return;
  const std::size_t i = slotOf(under, records);
  if (slots_[i] < 2) return;
  slots_[i] = kErased;
  --live_;
}

void InboxCache::index() const {
  if (indexed_) return;
  index_.reserve(records_.size(), records_);
  for (std::uint32_t at = 0; at < records_.size(); ++at) {
    if (records_[at].empty()) continue;
    const std::uint32_t was = index_.put(underOf(records_[at]), at, records_);
    // A later record for the same folder wins.
    if (was != Index::kNone) records_[was] = {};
  }
  indexed_ = true;
}

// Adds a record that lives in file_ or the arena.
void InboxCache::add(std::string_view rec) {
  index();
  records_.push_back(rec);
  seen_.push_back(false);
  const auto at = static_cast<std::uint32_t>(records_.size() - 1);
  const std::uint32_t was = index_.put(underOf(rec), at, records_);
  if (was != Index::kNone) records_[was] = {};  // a later record for the same folder wins
}

void InboxCache::unseeAll() { seen_.assign(seen_.size(), false); }

void InboxCache::seen(std::string_view under) {
  index();
  if (const std::uint32_t at = index_.find(under, records_); at != Index::kNone) seen_[at] = true;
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
  const std::uint32_t at = index_.find(under, records_);
  if (at == Index::kNone) return std::nullopt;
  Reader r{records_[at]};
  r.text();
  return readStamp(r);
}

std::optional<InboxCache::Brief> InboxCache::brief(std::string_view under) const {
  index();
  const std::uint32_t at = index_.find(under, records_);
  if (at == Index::kNone) return std::nullopt;
  Reader r{records_[at]};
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
  const std::uint32_t at = index_.find(under, records_);
  if (at == Index::kNone) return std::nullopt;
  InboxMessage m;
  decodeInto(records_[at], root_, &m);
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

void InboxCache::put(std::string_view under, const InboxMessage& m) {
  encode(scratch_, under, m);
  replace(scratch_, false);
}

void InboxCache::stage(std::string_view under, const InboxMessage& m) {
  encode(scratch_, under, m);
  staged_.push_back(arena_.keep(scratch_));
}

void InboxCache::commit() {
  for (const std::string_view rec : staged_) replace(rec, true);
  staged_.clear();
  staged_.shrink_to_fit();
}

void InboxCache::replace(std::string_view rec, bool kept) {
  index();
  const std::string_view under = underOf(rec);
  if (const std::uint32_t at = index_.find(under, records_); at != Index::kNone) {
    seen_[at] = true;
    if (records_[at] == rec) return;
    // The record's bytes are kept unless they are the arena's already (a
    // staged one).
    records_[at] = kept ? rec : arena_.keep(rec);
    index_.put(underOf(records_[at]), at, records_);
  } else {
    add(kept ? rec : arena_.keep(rec));
    seen_.back() = true;
  }
  dirty_ = true;
}

void InboxCache::erase(std::string_view under) {
  index();
  const std::uint32_t at = index_.find(under, records_);
  if (at == Index::kNone) return;
  index_.erase(under, records_);
  records_[at] = {};
  dirty_ = true;
}

}  // namespace kelvarin::agent

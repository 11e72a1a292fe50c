#include "store/message_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "store/folders.hpp"
#include "store/store.hpp"

namespace kelvarin::store::reading {

namespace fs = std::filesystem;

namespace {

EntryType typeByStat(int fd, const char* name) {
  struct stat st {};
  if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::Unknown;
  return S_ISREG(st.st_mode)   ? EntryType::File
         : S_ISDIR(st.st_mode) ? EntryType::Folder
         : S_ISLNK(st.st_mode) ? EntryType::Link
                               : EntryType::Other;
}

}  // namespace

// Reads at most `cap` bytes of the file `name` in dirfd, which its folder's
// listing showed as a plain file; nothing when it cannot be read, is longer
// than cap, or is no longer a plain file (a link is not followed, a folder
// cannot be read, and a pipe opened without waiting gives nothing).
std::optional<std::string> readSmall(int dirfd, const char* name, std::size_t cap) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  const detail::Fd guard(fd);
  // Most files the walk reads fit a first read of this size, which then
  // ends short: one read and no stat per file.
  std::string out(std::min<std::size_t>(4096, cap + 1), '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const std::size_t asked = out.size() - got;
    got += static_cast<std::size_t>(n);
    if (got > cap) return std::nullopt;
    if (static_cast<std::size_t>(n) < asked) break;  // a short read of a file is its end
    if (got == out.size()) out.resize(std::min(out.size() * 2, cap + 1));
  }
  out.resize(got);
  return out;
}

std::int64_t changedOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// Those files held one JSON object with exactly these keys, in this order,
// its version 1 and the name of the message file.
bool isOldSummary(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.size() != 6) return false;
  for (const char* key : {"versiune", "fisier", "marime", "modificat", "cif", "factura"}) {
    if (!j.contains(key)) return false;
  }
  const auto& file = j["fisier"];
  return j["versiune"] == 1 && file.is_string() &&
         file.get<std::string>().starts_with(kMessagePrefix) && j["marime"].is_number_integer() &&
         j["modificat"].is_number_integer() && j["cif"].is_string() &&
         (j["factura"].is_null() || j["factura"].is_object());
}

// Lists the folder open as fd. The file system tells each entry's type; a
// stat is made only where it does not.
Listing list(int fd) {
  Listing out;
  out.complete = ListFolder(fd, [&](const FolderEntry& e) {
    const std::string_view name = e.name;
    // Hidden entries: ".", "..", the leftovers of interrupted atomic writes
    // and other programs' own files.
    if (name.empty() || name.front() == '.') return;
    EntryType type = e.type;
    if (type == EntryType::Unknown) {
      type = typeByStat(fd, std::string(name).c_str());
      if (type == EntryType::Unknown) return;  // gone since
    }
    // A folder named "mesaj.x" is still the first entry with the prefix.
    out.first.see(name, type);
    if (name == kIngestMarker) {
      out.marker = true;  // whatever it is, as the store's own lookup
    } else if (type == EntryType::Folder) {
      out.folders.push_back({std::string(name), type, e.inode});
    } else if (name == kMetaFile) {
      out.meta = type == EntryType::File;
    } else if (name == kOldSummaryFile) {
      out.oldSummary = type == EntryType::File;
    }
  });
  return out;
}

std::optional<StoredMessage> messageIn(int fd, const fs::path& path,
                                       const std::array<std::string, kMaxDepth>& names, int depth,
                                       Listing& l, const WalkOptions& options) {
  // Only the first entry counts, as for the store; if it is not a plain
  // file, nothing is stored here.
  const std::optional<std::string> first = l.first.file(fd);
  if (!first) return std::nullopt;
  if (options.removeOldSummaries && l.oldSummary) {
    const std::string name(kOldSummaryFile);
    if (auto text = readSmall(fd, name.c_str(), kMaxMetaBytes); text && isOldSummary(*text)) {
      ::unlinkat(fd, name.c_str(), 0);  // a failure only leaves it for the next walk
    }
  }
  StoredMessage m;
  m.folder = path;
  for (int i = 0; i < depth; ++i) {
    if (i > 0) m.under += '/';
    m.under += names[static_cast<std::size_t>(i)];
  }
  m.kind = first->substr(kMessagePrefix.size());
  // The stamp first, then what it vouches for: a change in between shows
  // as a stamp that no longer matches, next time.
  struct stat st {};
  if (options.stamps && ::fstat(fd, &st) == 0) m.stamp.folderChanged = changedOf(st);
  if (options.stamps || m.kind == "zip") {
    if (::fstatat(fd, first->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    m.stamp.fileChanged = changedOf(st);
    m.stamp.fileSize = static_cast<std::uint64_t>(st.st_size);
  }
  if (options.stamps && l.meta && ::fstatat(fd, kMetaFile.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    m.stamp.metaChanged = changedOf(st);
    m.stamp.metaSize = static_cast<std::uint64_t>(st.st_size);
  }
  m.forwarded = l.marker;
  if (options.known && options.known(m.under, m.stamp)) {
    m.known = true;
    return m;
  }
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
  return m;
}

}  // namespace kelvarin::store::reading

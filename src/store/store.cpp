#include "store/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kelvarin::store {

namespace fs = std::filesystem;

namespace {

using util::mkdirAll;
using util::sysError;

constexpr std::string_view kUnknownCIF = "necunoscut";
constexpr fs::perms kFileMode = fs::perms(0600);



bool nameSafeASCII(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// An open folder (or file) descriptor, closed on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A message folder, open, with its path for texts.
struct Folder {
  Fd fd;
  fs::path path;
};

util::Error linkError(const fs::path& p, std::string_view what) {
  return util::Error(fmt::format("{} is a symbolic link, not a {}", p.string(), what), "link");
}

// Opens the entry `name` of `parent` as a folder without following a link.
// On failure: errno is kept; *isLink tells a link apart.
Fd openFolderAt(int parent, const std::string& name, bool* isLink) {
  *isLink = false;
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Fd(fd);
  const int err = errno;
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      *isLink = true;
    }
  }
  errno = (err == ELOOP && !*isLink) ? ENOTDIR : err;
  return Fd();
}

// The names a message folder may not take as the first choice: those of the
// entries of a message folder, which an ID-less message (filed straight in
// its Tip folder) keeps beside the ID folders.
bool reservedName(std::string_view name) {
  return name == kMetaFile || name == kIngestMarker || startsWith(name, kMessagePrefix) ||
         startsWith(name, util::kTempPrefix);
}

// What meta.txt of a folder says of its owner.
enum class Owner { none, same, other };

Owner ownerOf(int folder, const anaf::Message& m) {
  const int fd = ::openat(folder, std::string(kMetaFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Owner::none : Owner::other;
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Owner::other;
  // meta.txt begins with the id, the tip and the cif; only that much is read.
  const std::string want = fmt::format("id={}\ntip={}\ncif={}\n", m.ID, m.Tip, m.CIF);
  std::string got(want.size(), '\0');
  std::size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = ::read(fd, got.data() + have, got.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  return (have == want.size() && got == want) ? Owner::same : Owner::other;
}

std::string metaText(const anaf::Message& m) {
  return fmt::format("id={}\ntip={}\ncif={}\ndata_creare={}\nid_solicitare={}\ndetalii={}\n", m.ID,
                     m.Tip, m.CIF, m.DataCreare, m.IDSolicit, m.Detalii);
}

}  // namespace

std::string safe(std::string_view text) {
  const std::string_view t = util::trimSpace(text);
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    const util::Rune r = util::decodeRune(t, i);
    i += r.width;
    if (r.valid && nameSafeASCII(r.value)) {
      out.push_back(static_cast<char>(r.value));
    } else if (r.valid && r.value == U' ') {
      out.push_back('_');
    } else {
      // One "-" per character, and one per invalid byte.
      out.push_back('-');
    }
  }
  // "." and ".." would name the folder itself or its parent.
  if (out == ".") return "-";
  if (out == "..") return "--";
  return out;
}

fs::path Store::dir(const anaf::Message& m) const {
  std::string cif = safe(m.CIF);
  if (cif.empty()) cif = kUnknownCIF;
  fs::path p = root_ / cif;
  // An empty part is left out: the folder then sits one level higher.
  if (std::string tip = safe(m.Tip); !tip.empty()) p /= tip;
  if (std::string id = safe(m.ID); !id.empty()) p /= id;
  // The parts hold no separators and are never "." or "..", so cleaning can
  // only change the root's own spelling.
  return p.lexically_normal();
}

std::string siblingName(std::string_view name, const anaf::Message& m) {
  // FNV-1a over the raw id and CIF: stable across runs and platforms.
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(m.ID);
  mix(std::string_view("\0", 1));
  mix(m.CIF);
  return fmt::format("{}~{:08x}", name, static_cast<std::uint32_t>(h ^ (h >> 32)));
}

namespace {

// The parts of a message's first-choice folder below the root.
std::vector<std::string> partsOf(const anaf::Message& m) {
  std::vector<std::string> parts;
  std::string cif = safe(m.CIF);
  parts.push_back(cif.empty() ? std::string(kUnknownCIF) : cif);
  if (std::string tip = safe(m.Tip); !tip.empty()) parts.push_back(std::move(tip));
  if (std::string id = safe(m.ID); !id.empty()) parts.push_back(std::move(id));
  return parts;
}

// Opens (and with `create` makes) the message's folder. Nothing, without an
// error, when it does not exist and create is false. Every folder below the
// root is opened relative to its parent and never through a link.
util::Result<std::optional<Folder>> openMessageFolder(const fs::path& root, const fs::path& first,
                                                      const anaf::Message& m, bool create) {
  const std::vector<std::string> parts = partsOf(m);
  // The root may be a link: users point it at another disk.
  Fd cur(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) {
    if (!create && errno == ENOENT) return std::optional<Folder>();
    return sysError("mkdir", root, errno);
  }
  // The path shown in texts: the first choice's, as dir() spells it.
  fs::path shown = first;
  for (std::size_t k = parts.size(); k-- > 0;) shown = shown.parent_path();

  auto step = [&](const std::string& name, const fs::path& path) -> util::Result<std::optional<Fd>> {
    bool isLink = false;
    Fd next = openFolderAt(cur.get(), name, &isLink);
    if (next.ok()) return std::optional<Fd>(std::move(next));
    if (isLink) return linkError(path, "folder");
    if (errno != ENOENT) return sysError("mkdir", path, errno);
    if (!create) return std::optional<Fd>();
    if (::mkdirat(cur.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return sysError("mkdir", path, errno);
    }
    next = openFolderAt(cur.get(), name, &isLink);
    if (next.ok()) return std::optional<Fd>(std::move(next));
    if (isLink) return linkError(path, "folder");
    return sysError("mkdir", path, errno);
  };

  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    shown /= parts[i];
    auto r = step(parts[i], shown);
    if (!r) return std::move(r).takeError();
    if (!*r) return std::optional<Folder>();
    cur = std::move(**r);
  }

  // The last part: the first choice unless another message owns it.
  const std::string& last = parts.back();
  const fs::path parent = shown;
  const std::string names[2] = {last, siblingName(last, m)};
  for (int i = 0; i < 2; ++i) {
    const fs::path path = parent / names[i];
    const bool mayTake = i == 1 || !reservedName(last);
    bool isLink = false;
    Fd f = openFolderAt(cur.get(), names[i], &isLink);
    if (!f.ok()) {
      if (isLink) return linkError(path, "folder");
      const int err = errno;
      if (err == ENOENT && !mayTake) continue;
      if (err == ENOTDIR && !mayTake) continue;  // an ID-less message's file
      if (err != ENOENT) return sysError("mkdir", path, err);
      if (!create) return std::optional<Folder>();
      auto r = step(names[i], path);
      if (!r) return std::move(r).takeError();
      return std::optional<Folder>(Folder{std::move(**r), path});
    }
    switch (ownerOf(f.get(), m)) {
      case Owner::same:
        return std::optional<Folder>(Folder{std::move(f), path});
      case Owner::none:
        if (mayTake) return std::optional<Folder>(Folder{std::move(f), path});
        break;
      case Owner::other:
        break;
    }
  }
  return util::Error(fmt::format("{} and {} belong to other messages", (parent / names[0]).string(),
                                 (parent / names[1]).string()),
                     "taken");
}

// The first "mesaj." entry of an open folder, in byte order; a link or
// anything but a plain file there reads as nothing stored.
std::optional<std::string> firstMessageFile(int folder) {
  const int dup = ::dup(folder);
  if (dup < 0) return std::nullopt;
  std::unique_ptr<DIR, DirCloser> dh(::fdopendir(dup));
  if (!dh) {
    ::close(dup);
    return std::nullopt;
  }
  std::optional<std::string> first;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dh.get());
    if (e == nullptr) {
      if (errno != 0) return std::nullopt;  // a listing cut short reads as absent
      break;
    }
    const std::string_view name(e->d_name);
    // Leftovers of an interrupted atomic write never count as a stored copy.
    if (startsWith(name, util::kTempPrefix)) continue;
    if (!startsWith(name, kMessagePrefix)) continue;
    if (!first || name < *first) first = std::string(name);
  }
  if (!first) return std::nullopt;
  // Only the first entry counts; if it is not a plain file, nothing is stored.
  struct stat st {};
  if (::fstatat(folder, first->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return first;
}

}  // namespace

util::Result<fs::path> Store::folder(const anaf::Message& m) const {
  auto f = openMessageFolder(root_, dir(m), m, false);
  if (!f) return std::move(f).takeError();
  if (!*f) return dir(m);
  return (*f)->path;
}

util::Result<fs::path> Store::Save(std::string_view data, std::string_view kind,
                                   const anaf::Message& m) const {
  auto opened = openMessageFolder(root_, dir(m), m, true);
  if (!opened) {
    const std::string cause = opened.error().text();
    return util::wrapf(std::move(opened).takeError(), "creating {}: {}", util::quote(dir(m).string()),
                       cause);
  }
  Folder& d = **opened;
  const std::string name = std::string(kMessagePrefix) + std::string(kind);
  const fs::path file = d.path / name;
  // The kind comes from our own sniffing; a separator or NUL in it would
  // put the file somewhere else than the folder just made.
  if (kind.find('/') != std::string_view::npos || kind.find('\0') != std::string_view::npos) {
    return util::errorf("writing {}: invalid kind", util::quote(file.string()));
  }
  // meta.txt goes first: a stored message is never saved again, so a crash
  // between the two writes would otherwise leave the message without its
  // meta.txt for good. A folder with meta.txt alone reads as not stored. It
  // is for people and other tools, and it names the folder's owner; its
  // failure does not stop the save.
  const std::string metaName(kMetaFile);
  struct stat st {};
  const bool hadMeta = ::fstatat(d.fd.get(), metaName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool metaWritten =
      util::writeFileAtomicAt(d.fd.get(), metaName, d.path / metaName, metaText(m), kFileMode).ok();
  if (auto r = util::writeFileAtomicAt(d.fd.get(), name, file, data, kFileMode); !r) {
    // No meta.txt of a message not stored.
    if (metaWritten && !hadMeta) ::unlinkat(d.fd.get(), metaName.c_str(), 0);
    const std::string cause = r.error().text();
    return util::wrapf(std::move(r).takeError(), "writing {}: {}", util::quote(file.string()),
                       cause);
  }
  return file;
}

std::optional<Located> Store::Locate(const anaf::Message& m) const {
  auto opened = openMessageFolder(root_, dir(m), m, false);
  if (!opened || !*opened) return std::nullopt;
  const Folder& d = **opened;
  std::optional<std::string> first = firstMessageFile(d.fd.get());
  if (!first) return std::nullopt;
  return Located{d.path / *first, first->substr(kMessagePrefix.size())};
}

std::optional<Stored> Store::Read(const anaf::Message& m) const {
  auto opened = openMessageFolder(root_, dir(m), m, false);
  if (!opened || !*opened) return std::nullopt;
  const Folder& d = **opened;
  std::optional<std::string> first = firstMessageFile(d.fd.get());
  if (!first) return std::nullopt;
  const int fd = ::openat(d.fd.get(), first->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Stored out{{}, first->substr(kMessagePrefix.size())};
  // One buffer of the file's size: a large message is held once, not once
  // per doubling.
  out.data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool Store::Ingested(const anaf::Message& m) const {
  auto opened = openMessageFolder(root_, dir(m), m, false);
  if (!opened || !*opened) return false;
  // The entry counts whatever it is; nothing is followed or read.
  struct stat st {};
  return ::fstatat((*opened)->fd.get(), std::string(kIngestMarker).c_str(), &st,
                   AT_SYMLINK_NOFOLLOW) == 0;
}

util::Result<void> Store::MarkIngested(const anaf::Message& m) const {
  auto opened = openMessageFolder(root_, dir(m), m, false);
  if (!opened) return std::move(opened).takeError();
  const fs::path shownIfAbsent = dir(m) / std::string(kIngestMarker);
  if (!*opened) return sysError("open", shownIfAbsent, ENOENT);
  const Folder& d = **opened;
  const fs::path p = d.path / std::string(kIngestMarker);
  const int fd = ::openat(d.fd.get(), std::string(kIngestMarker).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(kFileMode));
  if (fd < 0) {
    if (errno == ELOOP) return linkError(p, "file");
    return sysError("open", p, errno);
  }
  constexpr std::string_view kOK = "ok\n";
  std::size_t done = 0;
  while (done < kOK.size()) {
    const ssize_t n = ::write(fd, kOK.data() + done, kOK.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return sysError("write", p, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return sysError("close", p, errno);
  return {};
}

util::Result<Store> New(const fs::path& root) {
  if (auto r = mkdirAll(root); !r) {
    const std::string cause = r.error().text();
    return util::wrapf(std::move(r).takeError(), "creating output dir {}: {}",
                       util::quote(root.string()), cause);
  }
  return Store(root);
}

}  // namespace kelvarin::store

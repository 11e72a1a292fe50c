#include "store/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "store/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/flush.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kelvarin::store {

namespace fs = std::filesystem;

namespace {

using util::mkdirAll;
using util::sysError;

constexpr fs::perms kFileMode = fs::perms(0600);

bool nameSafeASCII(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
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
  if (cif.empty()) cif = detail::kUnknownCIF;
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

using detail::Fd;
using detail::Folder;

// Opens (and with `create` makes) the message's folder. Nothing, without an
// error, when it does not exist and create is false.
util::Result<std::optional<Folder>> openMessageFolder(const fs::path& root, const fs::path& first,
                                                      const anaf::Message& m, bool create) {
  const std::vector<std::string> parts = detail::partsOf(m);
  auto parent = detail::openParent(root, first, parts, create);
  if (!parent) return std::move(parent).takeError();
  if (!*parent) return std::optional<Folder>();
  auto own = detail::openOwn(**parent, parts.back(), m, create);
  if (own && *own) {
    auto& above = (**parent).madeIn;
    auto& mine = (**own).madeIn;
    mine.insert(mine.begin(), std::make_move_iterator(above.begin()),
                std::make_move_iterator(above.end()));
  }
  return own;
}

std::optional<std::string> firstMessageFile(int folder) {
  auto l = detail::list(folder);
  if (!l) return std::nullopt;
  return l->message;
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
  // Each file is flushed before its rename, so neither name ever shows a
  // partial file; the folder is flushed once, after both renames. A crash
  // of the program cannot reorder the renames; a power cut before the flush
  // may lose them, and journaled file systems (APFS, ext4 with its journal)
  // replay a folder's renames in the order they were made. One without a
  // journal may keep the second rename alone: the next pass finds the
  // message without meta.txt and writes it back (RestoreMeta).
  const std::string metaName(kMetaFile);
  struct stat st {};
  const bool hadMeta = ::fstatat(d.fd.get(), metaName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool metaWritten = util::writeFileAtomicAt(d.fd.get(), metaName, d.path / metaName,
                                                   metaText(m), kFileMode,
                                                   util::FolderFlush::byCaller)
                               .ok();
  if (auto r = util::writeFileAtomicAt(d.fd.get(), name, file, data, kFileMode,
                                       util::FolderFlush::byCaller);
      !r) {
    // No meta.txt of a message not stored.
    if (metaWritten && !hadMeta) ::unlinkat(d.fd.get(), metaName.c_str(), 0);
    const std::string cause = r.error().text();
    return util::wrapf(std::move(r).takeError(), "writing {}: {}", util::quote(file.string()),
                       cause);
  }
  // A folder made for this message is reached only through its entry in the
  // folder above: that entry is flushed too, innermost first. Only the last
  // flush must be durable; those before it need only reach the disk first
  // (on macOS a barrier, so a save still costs one full flush).
  if (d.madeIn.empty()) {
    util::flushFolder(d.fd.get());
  } else {
    (void)util::flush(d.fd.get(), util::Flush::ordered);
    for (auto it = d.madeIn.rbegin(); it != d.madeIn.rend(); ++it) {
      (void)util::flush(it->get(),
                        std::next(it) == d.madeIn.rend() ? util::Flush::durable : util::Flush::ordered);
    }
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
  const Fd guard(
      ::openat(d.fd.get(), first->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  const int fd = guard.get();
  if (fd < 0) return std::nullopt;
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

util::Result<void> Store::RestoreMeta(const anaf::Message& m) const {
  auto opened = openMessageFolder(root_, dir(m), m, false);
  if (!opened) return std::move(opened).takeError();
  const std::string metaName(kMetaFile);
  if (!*opened) return sysError("open", dir(m) / metaName, ENOENT);
  const Folder& d = **opened;
  struct stat st {};
  if (::fstatat(d.fd.get(), metaName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
  return util::writeFileAtomicAt(d.fd.get(), metaName, d.path / metaName, metaText(m), kFileMode);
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
  Fd fd(::openat(d.fd.get(), std::string(kIngestMarker).c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(kFileMode)));
  if (!fd.ok()) {
    if (errno == ELOOP) return detail::linkError(p, "file");
    return sysError("open", p, errno);
  }
  constexpr std::string_view kOK = "ok\n";
  std::size_t done = 0;
  while (done < kOK.size()) {
    const ssize_t n = ::write(fd.get(), kOK.data() + done, kOK.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", p, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (const int err = fd.close(); err != 0) return sysError("close", p, err);
  // The marker's name, not its bytes, is what counts: the folder is flushed
  // so that a power cut does not send the message again. Ordered here
  // (macOS: a barrier, not a full flush per upload); the next full flush (a
  // save's, or the pass's FlushMarker after its last marker) carries it to
  // the medium.
  (void)util::flush(d.fd.get(), util::Flush::ordered);
  return {};
}

util::Result<void> Store::FlushMarker(const anaf::Message& m) const {
  auto opened = openMessageFolder(root_, dir(m), m, false);
  if (!opened) return std::move(opened).takeError();
  if (!*opened) return sysError("open", dir(m), ENOENT);
  if (const int err = util::flush((*opened)->fd.get(), util::Flush::durable); err != 0) {
    return sysError("fsync", (*opened)->path, err);
  }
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

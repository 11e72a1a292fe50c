#include "store/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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

util::Result<fs::path> Store::Save(std::string_view data, std::string_view kind,
                                   const anaf::Message& m) const {
  const fs::path d = dir(m);
  if (auto r = mkdirAll(d); !r) {
    const std::string cause = r.error().text();
    return util::wrapf(std::move(r).takeError(), "creating {}: {}", util::quote(d.string()), cause);
  }
  const fs::path file = d / (std::string(kMessagePrefix) + std::string(kind));
  // The kind comes from our own sniffing; a separator or NUL in it would
  // put the file somewhere else than the folder just made.
  if (kind.find('/') != std::string_view::npos || kind.find('\0') != std::string_view::npos) {
    return util::errorf("writing {}: invalid kind", util::quote(file.string()));
  }
  // meta.txt goes first: a stored message is never saved again, so a crash
  // between the two writes would otherwise leave the message without its
  // meta.txt for good. A folder with meta.txt alone reads as not stored. It
  // is for people and other tools; its failure does not stop the save.
  const fs::path meta = d / std::string(kMetaFile);
  struct stat st {};
  const bool hadMeta = ::lstat(meta.c_str(), &st) == 0;
  const bool metaWritten = util::writeFileAtomic(meta, metaText(m), kFileMode).ok();
  if (auto r = util::writeFileAtomic(file, data, kFileMode); !r) {
    if (metaWritten && !hadMeta) ::unlink(meta.c_str());  // no meta.txt of a message not stored
    const std::string cause = r.error().text();
    return util::wrapf(std::move(r).takeError(), "writing {}: {}", util::quote(file.string()),
                       cause);
  }
  return file;
}

std::optional<Located> Store::Locate(const anaf::Message& m) const {
  const fs::path d = dir(m);
  std::unique_ptr<DIR, DirCloser> dh(::opendir(d.c_str()));
  if (!dh) return std::nullopt;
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
  Located loc{d / *first, first->substr(kMessagePrefix.size())};
  // Only the first entry counts; if it is not a file, nothing is stored.
  struct stat st {};
  if (::stat(loc.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return loc;
}

std::optional<Stored> Store::Read(const anaf::Message& m) const {
  std::optional<Located> loc = Locate(m);
  if (!loc) return std::nullopt;
  const int fd = ::open(loc->file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Stored out{{}, std::move(loc->kind)};
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool Store::Ingested(const anaf::Message& m) const {
  struct stat st {};
  return ::stat((dir(m) / std::string(kIngestMarker)).c_str(), &st) == 0;
}

util::Result<void> Store::MarkIngested(const anaf::Message& m) const {
  const fs::path p = dir(m) / std::string(kIngestMarker);
  const int fd =
      ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(kFileMode));
  if (fd < 0) return sysError("open", p, errno);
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

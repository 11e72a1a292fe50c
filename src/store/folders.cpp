#include "store/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/store.hpp"
#include "util/atomic_file.hpp"
#include "util/fs.hpp"

namespace kelvarin::store::detail {

namespace fs = std::filesystem;

namespace {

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

// Opens `name` in `parent` as a folder, making it first with `create`.
// Nothing, without an error, when it is missing and create is false.
// `*made` tells that it was missing and made (here, or by a thread racing
// this one): its entry in `parent` is not durable yet.
util::Result<std::optional<Fd>> step(int parent, const std::string& name, const fs::path& path,
                                     bool create, bool* made = nullptr) {
  bool isLink = false;
  Fd next = openFolderAt(parent, name, &isLink);
  if (next.ok()) return std::optional<Fd>(std::move(next));
  if (isLink) return linkError(path, "folder");
  if (errno != ENOENT) return util::sysError("mkdir", path, errno);
  if (!create) return std::optional<Fd>();
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return util::sysError("mkdir", path, errno);
  }
  if (made != nullptr) *made = true;
  next = openFolderAt(parent, name, &isLink);
  if (next.ok()) return std::optional<Fd>(std::move(next));
  if (isLink) return linkError(path, "folder");
  return util::sysError("mkdir", path, errno);
}

// The names a message folder may not take as the first choice: those of the
// entries of a message folder, which an ID-less message (filed straight in
// its Tip folder) keeps beside the ID folders.
bool reservedName(std::string_view name) {
  return name == kMetaFile || name == kIngestMarker || name.starts_with(kMessagePrefix) ||
         name.starts_with(util::kTempPrefix);
}

// What meta.txt of a folder says of its owner.
enum class Owner { none, same, other };

Owner ownerOf(int folder, const anaf::Message& m) {
  // Non-blocking: a FIFO planted as meta.txt must not hang the pass.
  const int fd = ::openat(folder, std::string(kMetaFile).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Owner::none : Owner::other;
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Owner::other;
  // meta.txt begins with the id, the tip and the cif; that much is read,
  // through the next key. The values are written as they are, line breaks
  // included, so without the next key a cif "1\n" would pass for "1" (its
  // line break read as the cif line's end): with it, one message's lines
  // never make a prefix of another's.
  const std::string want =
      fmt::format("id={}\ntip={}\ncif={}\ndata_creare=", m.ID, m.Tip, m.CIF);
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

}  // namespace

util::Error linkError(const fs::path& p, std::string_view what) {
  return util::Error(fmt::format("{} is a symbolic link, not a {}", p.string(), what), "link");
}

std::vector<std::string> partsOf(const anaf::Message& m) {
  std::vector<std::string> parts;
  std::string cif = safe(m.CIF);
  parts.push_back(cif.empty() ? std::string(kUnknownCIF) : cif);
  if (std::string tip = safe(m.Tip); !tip.empty()) parts.push_back(std::move(tip));
  if (std::string id = safe(m.ID); !id.empty()) parts.push_back(std::move(id));
  return parts;
}

util::Result<std::optional<Folder>> openParent(const fs::path& root, const fs::path& first,
                                               const std::vector<std::string>& parts, bool create) {
  // The root may be a link: users point it at another disk.
  Fd cur(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) {
    if (!create && errno == ENOENT) return std::optional<Folder>();
    return util::sysError("mkdir", root, errno);
  }
  // The path shown in texts: the first choice's, as Store::dir spells it.
  fs::path shown = first;
  for (std::size_t k = parts.size(); k-- > 0;) shown = shown.parent_path();
  std::vector<Fd> madeIn;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    shown /= parts[i];
    bool made = false;
    auto r = step(cur.get(), parts[i], shown, create, &made);
    if (!r) return std::move(r).takeError();
    if (!*r) return std::optional<Folder>();
    if (made) madeIn.push_back(std::move(cur));
    cur = std::move(**r);
  }
  return std::optional<Folder>(Folder{std::move(cur), shown, std::move(madeIn)});
}

util::Result<std::optional<Folder>> openOwn(const Folder& parent, const std::string& last,
                                            const anaf::Message& m, bool create) {
  const std::string names[2] = {last, siblingName(last, m)};
  for (int i = 0; i < 2; ++i) {
    const fs::path path = parent.path / names[i];
    const bool mayTake = i == 1 || !reservedName(last);
    bool isLink = false;
    Fd f = openFolderAt(parent.fd.get(), names[i], &isLink);
    if (!f.ok()) {
      if (isLink) return linkError(path, "folder");
      const int err = errno;
      if (err == ENOENT && !mayTake) continue;
      if (err == ENOTDIR && !mayTake) continue;  // an ID-less message's file
      if (err != ENOENT) return util::sysError("mkdir", path, err);
      if (!create) return std::optional<Folder>();
      bool made = false;
      auto r = step(parent.fd.get(), names[i], path, true, &made);
      if (!r) return std::move(r).takeError();
      Folder own(std::move(**r), path);
      if (made) own.madeIn.emplace_back(::dup(parent.fd.get()));
      return std::optional<Folder>(std::move(own));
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
  return util::Error(
      fmt::format("{} and {} belong to other messages", (parent.path / names[0]).string(),
                  (parent.path / names[1]).string()),
      "taken");
}

void FirstMessage::see(std::string_view name, EntryType type) {
  // Leftovers of an interrupted atomic write never count as a stored copy
  // (their prefix is not "mesaj.").
  if (!name.starts_with(kMessagePrefix)) return;
  if (!name_ || name < *name_) {
    name_ = std::string(name);
    type_ = type;
  }
}

std::optional<std::string> FirstMessage::file(int folder) const {
  if (!name_) return std::nullopt;
  // The listing's own type answers where the file system gives one.
  bool regular = type_ == EntryType::File;
  if (type_ == EntryType::Unknown) {
    struct stat st {};
    regular =
        ::fstatat(folder, name_->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  }
  if (!regular) return std::nullopt;
  return name_;
}

std::optional<Listing> list(int folder) {
  Listing out;
  FirstMessage first;
  const bool complete = ListFolder(folder, [&](const FolderEntry& e) {
    if (e.name == kIngestMarker) {
      out.marker = true;
      return;
    }
    if (e.name == kMetaFile) {
      out.meta = true;
      return;
    }
    if (const auto target = util::tempTarget(e.name);
        target && (*target == kMetaFile || target->starts_with(kMessagePrefix)) &&
        (e.type == EntryType::File || e.type == EntryType::Unknown)) {
      out.leftovers.emplace_back(e.name);
      return;
    }
    first.see(e.name, e.type);
  });
  if (!complete) return std::nullopt;  // a listing cut short tells nothing
  out.message = first.file(folder);
  // Only plain files: the file system is asked where the listing did not say.
  std::erase_if(out.leftovers, [&](const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode);
  });
  return out;
}

}  // namespace kelvarin::store::detail

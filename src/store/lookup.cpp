#include "store/lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "store/folders.hpp"

namespace kelvarin::store {

namespace fs = std::filesystem;

struct Lookup::Known {
  std::string parent;      // the key of its parent folder in parents_
  std::string file;        // "<folder>/mesaj.<kind>", in the parent
  std::string marker;      // "<folder>/ingested.orvane", in the parent
  std::uint32_t pass = 0;  // the last pass that asked
};

struct Lookup::Parent {
  detail::Folder folder;
};

namespace {

std::string keyOf(const anaf::Message& m) {
  std::string k;
  k.reserve(m.ID.size() + m.Tip.size() + m.CIF.size() + 2);
  k.append(m.ID).push_back('\0');
  k.append(m.Tip).push_back('\0');
  k.append(m.CIF);
  return k;
}

// The key of the folder above the message's own: every part but the last.
std::string parentKeyOf(const std::vector<std::string>& parts) {
  std::string k;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) k.append(parts[i]).push_back('/');
  return k;
}

}  // namespace

Lookup::Lookup(Store store) : store_(std::move(store)) {}
Lookup::~Lookup() = default;
Lookup::Lookup(Lookup&&) noexcept = default;
Lookup& Lookup::operator=(Lookup&&) noexcept = default;

void Lookup::newPass() {
  ++pass_;
  // Folders may have been moved, removed or replaced since: opened afresh.
  parents_.clear();
  std::erase_if(known_, [&](const auto& kv) { return kv.second.pass + 1 < pass_; });
}

Lookup::Parent* Lookup::parentOf(const std::string& key, const anaf::Message& m) {
  if (auto it = parents_.find(key); it != parents_.end()) return it->second.get();
  const std::vector<std::string> parts = detail::partsOf(m);
  auto opened = detail::openParent(store_.root(), store_.dir(m), parts, false);
  // A missing folder is not kept: the pass may be about to make it.
  if (!opened || !*opened) return nullptr;
  auto p = std::make_unique<Parent>(Parent{std::move(**opened)});
  return parents_.emplace(key, std::move(p)).first->second.get();
}

Presence Lookup::find(const anaf::Message& m, bool withMarker) {
  const std::string key = keyOf(m);
  if (auto it = known_.find(key); it != known_.end()) {
    Known& k = it->second;
    k.pass = pass_;
    // (The folder's own name is resolved by the system here, through a link
    // if one was planted since: this only reads, and a copy it finds is read
    // back, or written, through the full look-up, which refuses links.)
    if (Parent* parent = parentOf(k.parent, m)) {
      struct stat st {};
      const int at = parent->folder.fd.get();
      if (::fstatat(at, k.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        Presence out;
        out.stored = true;
        out.ingested = withMarker && ::fstatat(at, k.marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        return out;
      }
    }
    known_.erase(it);
  }

  const std::vector<std::string> parts = detail::partsOf(m);
  std::string parentKey = parentKeyOf(parts);
  Parent* parent = parentOf(parentKey, m);
  if (parent == nullptr) return {};
  auto own = detail::openOwn(parent->folder, parts.back(), m, false);
  if (!own || !*own) return {};
  const detail::Folder& folder = **own;
  Presence out;
  const auto listing = detail::list(folder.fd.get());
  if (!listing) {
    // Unlisted, nothing counts as stored; the marker is asked for directly.
    struct stat st {};
    out.ingested = withMarker && ::fstatat(folder.fd.get(), std::string(kIngestMarker).c_str(), &st,
                                           AT_SYMLINK_NOFOLLOW) == 0;
    return out;
  }
  // What an interrupted save left goes: the caller holds the run's lock,
  // so no save of another run is making it, and no save of this pass writes
  // into a folder it is looking up.
  for (const std::string& name : listing->leftovers) {
    if (::unlinkat(folder.fd.get(), name.c_str(), 0) == 0) ++leftoversRemoved_;
  }
  out.ingested = withMarker && listing->marker;
  if (listing->message) {
    out.stored = true;
    out.withoutMeta = !listing->meta;
    remember(key, std::move(parentKey), folder.path.filename().string(), *listing->message);
  }
  return out;
}

void Lookup::saved(const anaf::Message& m, const fs::path& file) {
  remember(keyOf(m), parentKeyOf(detail::partsOf(m)), file.parent_path().filename().string(),
           file.filename().string());
}

void Lookup::remember(std::string key, std::string parent, const std::string& folder,
                      const std::string& file) {
  known_[std::move(key)] = Known{std::move(parent), folder + "/" + file,
                                 folder + "/" + std::string(kIngestMarker), pass_};
}

}  // namespace kelvarin::store

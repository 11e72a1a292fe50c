/*
 * Turns message folders on disk back into StoredMessage values. Walk opens the root and passes its
 * descriptor to walkFolders, which reads the folders below and calls back; ParseMeta splits the
 * text of a meta.txt into its fields; Describe fills the same record for one folder from a message
 * the caller already holds, using lstat alone.
 */
#include "store/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "store/folders.hpp"
#include "store/message_folder.hpp"
#include "store/store.hpp"
#include "store/walker.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kelvarin::store {

namespace fs = std::filesystem;

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

anaf::Message ParseMeta(std::string_view text, bool* complete) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "id", "tip", "cif", "data_creare", "id_solicitare", "detalii"};
  anaf::Message m;
  std::array<std::string*, 6> fields = {&m.ID,         &m.Tip,       &m.CIF,
                                        &m.DataCreare, &m.IDSolicit, &m.Detalii};
  // Cleared first, so that both early returns below report an incomplete text.
  if (complete) *complete = false;
  if (!startsWith(text, "id=")) return m;
  std::size_t pos = 3;
  // Values are written without escaping, so a value may hold line breaks:
  // each one runs up to the next key, in the fixed order.
  for (std::size_t k = 1; k < kKeys.size(); ++k) {
    // The leading line feed lets a key match only at the start of a line. In "id=7\ntip=A" the
    // search from 3 finds 4, the id is "7" and pos moves to 9.
    const std::string next = "\n" + std::string(kKeys[k]) + "=";
    const std::size_t at = text.find(next, pos);
    if (at == std::string_view::npos) {
      // With the next key missing, the rest goes to the current field and the later ones stay
      // empty.
      std::string_view rest = text.substr(pos);
      if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      *fields[k - 1] = std::string(rest);
      return m;
    }
    *fields[k - 1] = std::string(text.substr(pos, at - pos));
    pos = at + next.size();
  }
  std::string_view last = text.substr(pos);
  // An empty detalii still counts as ended, because its line feed is what remains.
  const bool ended = !last.empty() && last.back() == '\n';
  if (ended) last.remove_suffix(1);
  m.Detalii = std::string(last);
  if (complete) *complete = ended;
  return m;
}

util::Result<WalkReport> Walk(const fs::path& root,
                              const std::function<void(StoredMessage&&)>& each,
                              std::stop_token stop, unsigned threads) {
  WalkOptions options;
  options.threads = threads;
  return Walk(root, each, std::move(stop), options);
}

util::Result<WalkReport> Walk(const fs::path& root,
                              const std::function<void(StoredMessage&&)>& each,
                              std::stop_token stop, const WalkOptions& options) {
  // The root is the user's choice and may itself be a link; below it
  // nothing is followed.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const util::Error cause = util::sysError("open", root, errno);
    return util::wrapf(cause, "reading {}: {}", util::quote(root.string()), cause.text());
  }
  // The descriptor now belongs to the walk, whose top Node closes it.
  return reading::walkFolders(fd, root, each, std::move(stop), options);
}

StoredMessage Describe(const fs::path& folder, std::string_view kind,
                       const anaf::Message& message) {
  StoredMessage m;
  m.message = message;
  m.metaComplete = true;
  m.folder = folder;
  m.kind = std::string(kind);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) m.stamp.folderChanged = reading::changedOf(st);
  // A link or folder under this name counts as absent, leaving zeros in the stamp.
  if (::lstat((folder / std::string(kMetaFile)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    m.stamp.metaChanged = reading::changedOf(st);
    m.stamp.metaSize = static_cast<std::uint64_t>(st.st_size);
  }
  // file() is built from folder and kind, so both must be set by now.
  if (::lstat(m.file().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    m.stamp.fileChanged = reading::changedOf(st);
    m.stamp.fileSize = static_cast<std::uint64_t>(st.st_size);
  }
  // An entry of any type counts as the marker, as in Store::Ingested.
  m.forwarded = ::lstat((folder / std::string(kIngestMarker)).c_str(), &st) == 0;
  return m;
}

}  // namespace kelvarin::store

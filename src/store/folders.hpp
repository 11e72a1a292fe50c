// The store's own way through its folders, shared by the store, the pass's
// look-ups and the writer; not part of the store's contract. Every folder
// below the root is opened relative to its parent's handle and never
// through a symbolic link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "anaf/message.hpp"
#include "store/folder_list.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace kelvarin::store::detail {

// The folder of messages without a CIF.
inline constexpr std::string_view kUnknownCIF = "necunoscut";

// An open folder (or file) descriptor, closed on every way out.
using Fd = util::Fd;

// An open folder with its path for texts.
struct Folder {
  Folder() = default;
  Folder(Fd f, std::filesystem::path p, std::vector<Fd> made = {})
      : fd(std::move(f)), path(std::move(p)), madeIn(std::move(made)) {}

  Fd fd;
  std::filesystem::path path;
  // The folders in which opening it made a new entry (it, or a folder above
  // it), innermost last: flushed once what it holds is durable, so the new
  // folders themselves survive a power cut.
  std::vector<Fd> madeIn;
};

util::Error linkError(const std::filesystem::path& p, std::string_view what);

// The parts of a message's first-choice folder below the root: CIF, then Tip
// and ID where they are not empty.
std::vector<std::string> partsOf(const anaf::Message& m);

// Opens (with `create`, makes) the folders above the message's own: the
// root, then every part but the last. Nothing, without an error, when one is
// missing and create is false. `first` is the first-choice folder as
// Store::dir spells it; the path of the result is its parent.
util::Result<std::optional<Folder>> openParent(const std::filesystem::path& root,
                                               const std::filesystem::path& first,
                                               const std::vector<std::string>& parts, bool create);

// Opens (with `create`, makes) the message's own folder inside its parent:
// the last part unless another message owns it, else its sibling. Nothing,
// without an error, when it does not exist and create is false.
util::Result<std::optional<Folder>> openOwn(const Folder& parent, const std::string& last,
                                            const anaf::Message& m, bool create);

// The store's rule for what a folder holds: of its entries whose names
// begin with "mesaj.", the first in byte order is the stored copy, and only
// when it is a plain file (when it is anything else, nothing is stored).
// Fed every entry of one listing, in any order.
class FirstMessage {
 public:
  // Entries without the prefix are passed over.
  void see(std::string_view name, EntryType type);
  // The first entry when it is a plain file; the file system is asked
  // (never through a link) where the listing did not tell its type.
  std::optional<std::string> file(int folder) const;

 private:
  std::optional<std::string> name_;
  EntryType type_ = EntryType::Unknown;
};

// What a message folder holds, from one listing of it.
struct Listing {
  // The first "mesaj." entry in byte order, when it is a plain file (when it
  // is anything else, nothing is stored).
  std::optional<std::string> message;
  // The ingest marker is there (whatever it is: it is never followed).
  bool marker = false;
  // meta.txt is there (whatever it is).
  bool meta = false;
  // Plain files an interrupted save of this program left: the temporary
  // names its atomic writes give to meta.txt and to "mesaj." files. Never
  // read as messages; only the pass, holding the run's lock, removes them.
  std::vector<std::string> leftovers;
};
// Nothing when the folder cannot be listed to its end. The folder's read
// position is spent: callers hand one that nothing has listed yet.
std::optional<Listing> list(int folder);

}  // namespace kelvarin::store::detail

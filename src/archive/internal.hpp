// What the archive's files share inside the module: the root's one
// spelling, the careful opening of a SQLite file beside the user's data,
// and the rows' columns.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "archive/archive.hpp"
#include "archive/sqlite.hpp"

namespace kelvarin::archive {

// The store's path as the index names it: absolute, clean, without a
// separator at its end.
std::filesystem::path AbsoluteRoot(const std::filesystem::path& root);

// What stands at path (and its -wal, -shm and -journal companions) when it
// is not a plain file (a link, a FIFO, a folder, a device) is moved out of
// the way: renamed aside ("<name>.deoparte[-N]"). Returns whether anything
// was; the reason in `why`.
bool ClearWay(const std::filesystem::path& path, std::string& why);
// Deletes the file and its companions (the index is disposable), or
// renames them aside when keep is set (the user's own data).
void SetAside(const std::filesystem::path& path, bool keep);

// Opens a SQLite file for writing without following links, never waiting
// on what is not a plain file.
util::Result<void> OpenFile(sql::Db& db, const std::filesystem::path& path, bool create);

}  // namespace kelvarin::archive

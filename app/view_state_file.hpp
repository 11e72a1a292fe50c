// The file that keeps the window's view between runs (columns, sort, the
// places of splitters and of the invoice's own window), read and written as
// the program's other files of its own: never through a link, never waiting
// on what stands in its place, never more than a small cap, and replaced
// whole by a rename. QSettings keeps the values' format; it only ever opens
// a private copy.
#pragma once

#include <QSettings>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace kelvarin::app {

class ViewStateFile {
 public:
  // A view state is some kilobytes; a file past this is not one.
  static constexpr std::size_t kMaxBytes = 256 * 1024;

  // Reads the file at path; an absent file, or one ignored, gives no values.
  explicit ViewStateFile(std::filesystem::path path);
  ~ViewStateFile();
  ViewStateFile(const ViewStateFile&) = delete;
  ViewStateFile& operator=(const ViewStateFile&) = delete;

  // The values read, to read and to change before save().
  QSettings& settings() { return *settings_; }
  // Why the file that stood at the path was not read (it was a link, a
  // FIFO, a folder, too large, unreadable); nothing when it was read or
  // there was none.
  const std::optional<std::string>& ignored() const { return ignored_; }
  // Writes the values to the path, making its folder (0700) when needed: a
  // new file (0600) takes the place of whatever stood there.
  util::Result<void> save();

 private:
  std::filesystem::path path_;
  QTemporaryDir copy_;
  std::unique_ptr<QSettings> settings_;
  std::optional<std::string> ignored_;
};

}  // namespace kelvarin::app

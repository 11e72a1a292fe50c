#include "app/view_state_file.hpp"

#include <QFile>

#include "util/atomic_file.hpp"
#include "util/fs.hpp"
#include "util/read_file.hpp"

namespace kelvarin::app {

namespace fs = std::filesystem;

ViewStateFile::ViewStateFile(fs::path path) : path_(std::move(path)) {
  // QTemporaryDir makes its folder private (0700).
  const QString copy = copy_.isValid() ? copy_.filePath(QStringLiteral("view-state.ini")) : QString();
  if (!path_.empty() && !copy.isEmpty()) {
    auto read = util::readRegularFile(path_, kMaxBytes);
    if (!read) {
      ignored_ = read.error().text();
    } else if (read->has_value()) {
      QFile f(copy);
      if (f.open(QIODevice::WriteOnly)) {
        f.write((*read)->data(), static_cast<qint64>((*read)->size()));
        f.close();
      }
    }
  }
  // Without a private folder (none can be made), the values live in memory
  // only, and nothing is saved.
  settings_ = std::make_unique<QSettings>(copy, QSettings::IniFormat);
}

ViewStateFile::~ViewStateFile() = default;

util::Result<void> ViewStateFile::save() {
  if (path_.empty() || !copy_.isValid()) return {};
  settings_->sync();
  if (settings_->status() != QSettings::NoError) {
    return util::Error("the view state could not be encoded", "os");
  }
  auto text = util::readRegularFile(settings_->fileName().toStdString(), kMaxBytes);
  if (!text) return std::move(text).takeError();
  if (auto made = util::mkdirAll(path_.parent_path()); !made) return made;
  return util::writeFileAtomic(path_, text->value_or(std::string()), fs::perms(0600));
}

}  // namespace kelvarin::app

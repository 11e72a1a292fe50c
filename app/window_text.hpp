// Small text conversions shared by the window's files.
#pragma once

#include <QString>
#include <string>

#include "util/text.hpp"

namespace kelvarin::app {

inline QString q(const char* s) { return QString::fromUtf8(s); }
inline QString q(const std::string& s) { return QString::fromStdString(s); }
// An entry's text with white space trimmed at both ends.
inline std::string trimmed(const QString& s) {
  return std::string(util::trimSpace(s.toStdString()));
}

}  // namespace kelvarin::app

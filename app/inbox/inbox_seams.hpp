// What the "Mesaje" tab takes from outside: the desktop's file viewer, its
// file and print dialogs and its error box. Tests answer them; empty
// members mean the desktop's own (inbox_view.cpp fills them in).
#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <optional>

class QPrinter;
class QUrl;
class QWidget;

namespace kelvarin::app {

struct InboxSeams {
  std::function<bool(const QUrl&)> openUrl;                     // QDesktopServices
  std::function<std::optional<QString>(QWidget*)> saveCsvPath;  // QFileDialog
  std::function<void(QWidget*, const QString&)> error;          // QMessageBox
  // Where to write an invoice's PDF, the suggested path given; nothing when
  // the user cancelled. QFileDialog.
  std::function<std::optional<QString>(QWidget*, const QString&)> savePdfPath;
  // Where to save an invoice's attachment, the suggested path given;
  // nothing when the user cancelled. QFileDialog.
  std::function<std::optional<QString>(QWidget*, const QString&)> saveAttachmentPath;
  // Lets the user set the printer up; true to print. QPrintDialog.
  std::function<bool(QWidget*, QPrinter&)> print;
  // The file that keeps the table's columns, sort and the pane's place
  // between runs; empty: viewStatePath().
  std::filesystem::path viewState;
};

// The program's own state file for the window's view (not the settings
// file): $XDG_STATE_HOME/kelvarin/view-state.ini (an absolute
// XDG_STATE_HOME only) or ~/.local/state/kelvarin/view-state.ini on Linux,
// ~/Library/Application Support/kelvarin/view-state.ini on macOS; empty
// when HOME is unknown.
std::filesystem::path viewStatePath();

}  // namespace kelvarin::app

// The window's dialogs behind one small interface, so tests can answer them
// without a modal event loop.
#pragma once

#include <QString>
#include <optional>

class QWidget;

namespace kelvarin::app {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // An error dialog over parent showing text, titled "Eroare".
  virtual void error(QWidget* parent, const QString& text) = 0;
  // An error that ended a run: summary (one sentence of what went wrong)
  // first, then the error's own text, unchanged; a long text is under
  // "Detalii". The default shows the text alone, as error() does.
  virtual void failure(QWidget* parent, const QString& /*summary*/, const QString& text) {
    error(parent, text);
  }
  // A yes/no question over parent whose default answer is no: true only
  // when the user chose yes. Without an answerer, the answer is no.
  virtual bool confirm(QWidget* /*parent*/, const QString& /*title*/, const QString& /*text*/) {
    return false;
  }
  // A file-open dialog with no filter: the picked path, or nothing when the
  // user cancelled or the dialog failed.
  virtual std::optional<QString> openFile(QWidget* parent) = 0;
  // A folder-open dialog: the picked folder, or nothing.
  virtual std::optional<QString> openFolder(QWidget* parent) = 0;
  // A yes/no question over parent; true for yes. The default asks with
  // QMessageBox.
  virtual bool confirm(QWidget* parent, const QString& text);
};

// QMessageBox and QFileDialog.
class QtDialogs : public Dialogs {
 public:
  using Dialogs::confirm;
  void error(QWidget* parent, const QString& text) override;
  void failure(QWidget* parent, const QString& summary, const QString& text) override;
  bool confirm(QWidget* parent, const QString& title, const QString& text) override;
  std::optional<QString> openFile(QWidget* parent) override;
  std::optional<QString> openFolder(QWidget* parent) override;
};

}  // namespace kelvarin::app

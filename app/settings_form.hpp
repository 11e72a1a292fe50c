// The settings: the form that drives a run (module, token, days, CIFs,
// output folder, ingest endpoint and key, interval, start at login, the
// register check) with
// "Salvează setări", folded under one line that says what a start will run
// and a "Setări" button that opens and folds it. Folding hides the form;
// every field stays what it is. The window reads and fills the fields
// through here; the PIN is not a setting and lives in the run panel.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "config/config.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kelvarin::app {

class Dialogs;
class TokenPicker;

class SettingsForm : public QWidget {
  Q_OBJECT

 public:
  // probe: the module probe, for the entry's first text and "Auto";
  // dialogs: the pickers of "Răsfoiește…" and "Alege…".
  SettingsForm(std::function<std::string()> probe, std::shared_ptr<Dialogs> dialogs,
               QWidget* parent = nullptr);

  QLineEdit* moduleEdit() const { return module_; }
  TokenPicker* picker() const { return picker_; }
  QLineEdit* zileEdit() const { return zile_; }
  QPlainTextEdit* cifsEdit() const { return cifs_; }
  QLineEdit* outDirEdit() const { return outDir_; }
  QLineEdit* ingURLEdit() const { return ingURL_; }
  QLineEdit* ingKeyEdit() const { return ingKey_; }
  QLineEdit* everyEdit() const { return every_; }
  QCheckBox* startAtLoginBox() const { return startAtLogin_; }
  // "Verifică firmele în registrul ANAF", and the names beside "CIF-uri".
  QCheckBox* registryBox() const { return registry_; }
  QLabel* cifNamesLabel() const { return cifNames_; }
  QPushButton* saveButton() const { return save_; }
  // "Setări": opens and folds the form.
  QPushButton* settingsButton() const { return settings_; }
  // The line beside "Setări": what a start will run.
  QLabel* summaryLabel() const { return summary_; }

  // The fields a reading of the form takes as typed (trimmed where the
  // reading trims); the days, the interval and the PIN are the caller's.
  config::Config read() const;
  // Puts a saved record into the fields (the saved token label included);
  // the ingest URL stays the default one.
  void fill(const config::Config& c);

  bool isOpen() const;
  // Opens or folds the form. Opening with a field gives it the focus.
  void setOpen(bool open, QWidget* focus = nullptr);

  // The summary's text for the current fields.
  QString summary() const;

  // A sentence above the fields about the settings file (empty: none).
  void setNotice(const QString& text);
  QLabel* noticeLabel() const { return notice_; }

 signals:
  void saveRequested();
  void startAtLoginToggled(bool on);
  void openChanged(bool open);

 private:
  void updateSummary();

  std::function<std::string()> probe_;
  std::shared_ptr<Dialogs> dialogs_;
  QLineEdit* module_;
  TokenPicker* picker_;
  QLineEdit* zile_;
  QPlainTextEdit* cifs_;
  QLineEdit* outDir_;
  QLineEdit* ingURL_;
  QLineEdit* ingKey_;
  QLineEdit* every_;
  QCheckBox* startAtLogin_;
  QCheckBox* registry_;
  QLabel* cifNames_;
  QPushButton* save_;
  QPushButton* settings_;
  QLabel* summary_;
  QLabel* notice_;
  QWidget* body_;
};

// The ingest endpoint the form shows, fixed by the build.
const char* defaultIngestURL();

}  // namespace kelvarin::app

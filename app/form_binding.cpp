// The form and the settings record: one reading of the fields (readForm),
// the plain reading for saving and the checked one for a run built on it,
// the save, and the one place that fills the form from the settings file.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <memory>

#include "app/credentials.hpp"
#include "app/form.hpp"
#include "app/texts.hpp"
#include "app/window.hpp"
#include "app/window_text.hpp"

namespace kelvarin::app {

config::Config UI::readForm() const {
  config::Config c;
  c.PKCS11Module = trimmed(moduleEdit->text());
  c.TokenLabel = selectedTokenLabel();
  c.PIN = pinEdit->text().toStdString();  // exactly as typed
  c.CIFs = splitCIFs(cifsEdit->toPlainText().toStdString());
  c.OutputDir = trimmed(outDirEdit->text());
  c.Ingest.URL = trimmed(ingURLEdit->text());
  c.Ingest.APIKey = trimmed(ingKeyEdit->text());
  c.StartAtLogin = startAtLoginBox->isChecked();
  return c;
}

config::Config UI::snapshot() const {
  config::Config c = readForm();
  c.Zile = lenientInt(zileEdit->text().toStdString());
  c.IntervalMinutes = lenientInt(everyEdit->text().toStdString());
  return c;
}

util::Result<RunSettings> UI::buildConfig() const {
  const ParsedInt days = parseInt64(trimmed(zileEdit->text()));
  if (!days.ok() || days.value < 1 || days.value > 60) {
    return util::Error(texts::kErrZile, "form");
  }
  const ParsedInt minutes = parseInt64(trimmed(everyEdit->text()));
  const auto interval = minutes.ok() ? intervalFromMinutes(minutes.value) : std::nullopt;
  if (!interval) return util::Error(texts::kErrEvery, "form");
  if (util::trimSpace(pinEdit->text().toStdString()).empty()) {
    return util::Error(texts::kErrPin, "form");
  }

  RunSettings run;
  run.cfg = readForm();
  config::Config& c = run.cfg;
  c.Zile = days.value;
  c.IntervalMinutes = 0;  // the interval travels beside the record
  if (c.PKCS11Module.empty()) c.PKCS11Module = probe();
  if (c.OutputDir.empty()) c.OutputDir = texts::kOutDirInitial;
  run.interval = *interval;
  return run;
}

void UI::saveState(std::function<void()> then) {
  // Read when the save's turn comes: after the stored key has arrived.
  auto keyless = std::make_shared<bool>(false);
  auto read = [this, keyless] {
    config::Config c = snapshot();
    *keyless = c.Ingest.APIKey.empty();
    return c;
  };
  settings->save(read, config::StatePath(),
                 [this, keyless, then = std::move(then)](util::Result<void> saved) {
                   reportSave(saved, *keyless);
                   if (then) then();
                 });
}

void UI::reportSave(const util::Result<void>& saved, bool keyless) {
  if (!saved.ok()) {
    // The file is written before the key is handed to the credential
    // store: a store that failed means the file is saved. With no key
    // there was nothing to keep.
    if (saved.error().is(kCredentialsKind)) {
      if (!keyless) {
        log(texts::kLogKeyNotKept, config::StatePath().string(), saved.error().text());
        return;
      }
    } else {
      log(texts::kLogSaveFailed, saved.error().text());
      return;
    }
  }
  log(texts::kLogSaved, config::StatePath().string());
}

void UI::loadState() {
  // The key kept in the credential store comes when the store answers;
  // what the user typed meanwhile stays.
  auto loaded = settings->load(config::StatePath(), [this](std::string key) {
    if (!key.empty() && ingKeyEdit->text().isEmpty()) ingKeyEdit->setText(q(key));
  });
  if (!loaded.ok()) return;
  const config::Config& c = *loaded;
  if (!c.PKCS11Module.empty()) moduleEdit->setText(q(c.PKCS11Module));
  if (!c.PIN.empty()) pinEdit->setText(q(c.PIN));
  if (c.Zile > 0) zileEdit->setText(q(fmt::format("{}", c.Zile)));
  if (!c.CIFs.empty()) cifsEdit->setPlainText(q(fmt::format("{}", fmt::join(c.CIFs, "\n"))));
  if (!c.OutputDir.empty()) outDirEdit->setText(q(c.OutputDir));
  everyEdit->setText(q(fmt::format("{}", c.IntervalMinutes)));
  if (!c.Ingest.APIKey.empty()) ingKeyEdit->setText(q(c.Ingest.APIKey));
  savedTokenLabel = c.TokenLabel;
  // The entry on disk is what counts; the box only shows the saved choice.
  const QSignalBlocker quiet(startAtLoginBox);
  startAtLoginBox->setChecked(c.StartAtLogin);
}

}  // namespace kelvarin::app

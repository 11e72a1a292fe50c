// The form and the settings record: one reading of the fields (readForm),
// the plain reading for saving and the checked one for a run built on it,
// the save, and the one place that fills the form from the settings file.
#include <QLineEdit>
#include <QMainWindow>
#include <memory>

#include "app/credentials.hpp"
#include "app/dialogs.hpp"
#include "app/form.hpp"
#include "app/texts.hpp"
#include "app/window.hpp"
#include "app/window_text.hpp"

namespace kelvarin::app {

namespace {

// Why the settings file cannot be used, in the user's words; the error's
// own text goes to the log beside it.
const char* unusableWhy(const util::Error& e) {
  if (e.is("link")) return texts::kSettingsWhyLink;
  if (e.is("not-a-file")) return texts::kSettingsWhyNotFile;
  if (e.is("too-large")) return texts::kSettingsWhyTooLarge;
  if (e.text().starts_with("parsing ")) return texts::kSettingsWhyParse;
  if (e.text().ends_with(": Is a directory")) return texts::kSettingsWhyNotFile;
  return texts::kSettingsWhyOther;
}

}  // namespace

config::Config UI::readForm() const {
  config::Config c = form->read();
  c.PIN = run->pin();  // exactly as typed
  return c;
}

config::Config UI::snapshot() const {
  config::Config c = readForm();
  c.Zile = lenientInt(form->zileEdit()->text().toStdString());
  c.IntervalMinutes = lenientInt(form->everyEdit()->text().toStdString());
  return c;
}

util::Result<RunSettings> UI::buildConfig(QWidget** bad) const {
  auto refuse = [bad](const char* text, QWidget* field) {
    if (bad != nullptr) *bad = field;
    return util::Error(text, "form");
  };
  const ParsedInt days = parseInt64(trimmed(form->zileEdit()->text()));
  if (!days.ok() || days.value < 1 || days.value > 60) {
    return refuse(texts::kErrZile, form->zileEdit());
  }
  const ParsedInt minutes = parseInt64(trimmed(form->everyEdit()->text()));
  const auto interval = minutes.ok() ? intervalFromMinutes(minutes.value) : std::nullopt;
  if (!interval) return refuse(texts::kErrEvery, form->everyEdit());
  if (util::trimSpace(run->pin()).empty()) return refuse(texts::kErrPin, run->pinEdit());

  RunSettings settings;
  settings.cfg = readForm();
  config::Config& c = settings.cfg;
  c.Zile = days.value;
  c.IntervalMinutes = 0;  // the interval travels beside the record
  if (c.PKCS11Module.empty()) c.PKCS11Module = probe();
  if (c.OutputDir.empty()) c.OutputDir = texts::kOutDirInitial;
  settings.interval = *interval;
  return settings;
}

void UI::onSaveRequested() {
  if (const auto& held = keeper->held()) {
    const QString text = q(fmt::format(texts::kConfirmReplace, config::StatePath().string(),
                                       unusableWhy(*held)));
    if (!dialogs_->confirm(win, q(texts::kConfirmReplaceTitle), text)) return;
    keeper->release();
    form->setNotice({});
  }
  saveState();
}

void UI::saveState(std::function<void()> then) {
  // Read when the save's turn comes: after the stored key has arrived.
  auto keyless = std::make_shared<bool>(false);
  auto read = [this, keyless] {
    config::Config c = snapshot();
    *keyless = c.Ingest.APIKey.empty();
    return c;
  };
  keeper->save(read, config::StatePath(),
                 [this, keyless, then = std::move(then)](util::Result<void> saved) {
                   reportSave(saved, *keyless);
                   if (then) then();
                 });
}

void UI::reportSave(const util::Result<void>& saved, bool keyless) {
  if (!saved.ok() && saved.error().is(kSettingsHeldKind)) {
    log(texts::kLogSettingsHeld, config::StatePath().string());
    return;
  }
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
  auto loaded = keeper->load(config::StatePath(), [this](std::string key) {
    QLineEdit* field = form->ingKeyEdit();
    if (!key.empty() && field->text().isEmpty()) field->setText(q(key));
  });
  if (!loaded.ok()) {
    if (!keeper->held()) return;
    // Whatever stands there is the user's as far as anyone knows: said,
    // shown in the form, and never replaced without the user's word.
    const std::string path = config::StatePath().string();
    const char* why = unusableWhy(loaded.error());
    log(texts::kLogSettingsUnusable, path, why, loaded.error().text());
    form->setNotice(q(fmt::format(texts::kSettingsNotice, path, why)));
    form->setOpen(true);
    return;
  }
  form->fill(*loaded);
  if (!loaded->PIN.empty()) run->pinEdit()->setText(q(loaded->PIN));
}

}  // namespace kelvarin::app

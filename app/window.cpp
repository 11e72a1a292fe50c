#include "app/window.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QUrl>
#include <QEvent>
#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMetaObject>
#include <QPixmapCache>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <exception>
#include <functional>
#include <initializer_list>
#include <utility>

#include "agent/hints.hpp"
#include "app/autostart.hpp"
#include "app/credentials.hpp"
#include "app/form.hpp"
#include "app/notify.hpp"
#include "app/pin_check.hpp"
#include "app/progress.hpp"
#include "app/run_controller.hpp"
#include "app/inbox_view.hpp"
#include "app/texts.hpp"
#include "app/tray.hpp"
#include "util/text.hpp"

#ifndef KELVARIN_INGEST_URL
#error "KELVARIN_INGEST_URL must name the default ingest endpoint"
#endif

namespace kelvarin::app {

namespace {

QString q(const char* s) { return QString::fromUtf8(s); }
QString q(const std::string& s) { return QString::fromStdString(s); }

std::string trimmed(const QString& s) { return std::string(util::trimSpace(s.toStdString())); }

QLabel* boldLabel(const char* text) {
  auto* label = new QLabel(q(text));
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  label->setWordWrap(false);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

// A form field whose centre widget takes all the width the buttons at its
// right leave free.
QWidget* stretched(QWidget* centre, std::initializer_list<QWidget*> right) {
  auto* row = new QWidget;
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(centre, 1);
  for (QWidget* w : right) box->addWidget(w, 0);
  return row;
}

// Height of a plain text box that shows `rows` lines of text.
int heightForRows(const QPlainTextEdit* edit, int rows) {
  const int frame = edit->frameWidth() * 2;
  const int margins = static_cast<int>(edit->document()->documentMargin() * 2);
  return edit->fontMetrics().lineSpacing() * rows + frame + margins + 2;
}

// Keeps an idle window idle: a focused field's blinking caret wakes the GUI
// thread twice a second, and some platforms keep a minimised window active,
// caret and all. The focus is put aside while the window is minimised or
// hidden and given back when it shows again. Qt's pixmap cache (the style's
// painted buttons, frames and bars) ages its entries on a 30-second timer for
// as long as it holds any; emptied then, it stops, and the next paint after
// the window shows again makes the few pieces it needs.
class IdleFocus : public QObject {
 public:
  explicit IdleFocus(QMainWindow* window) : QObject(window), win_(window) {
    window->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != win_) return false;
    switch (event->type()) {
      case QEvent::WindowStateChange:
        if (win_->isMinimized()) {
          park();
        } else {
          giveBack();
        }
        break;
      case QEvent::Hide:
        park();
        break;
      case QEvent::Show:
        if (!win_->isMinimized()) giveBack();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  void park() {
    QPixmapCache::clear();
    QWidget* focused = win_->focusWidget();
    if (focused == nullptr || !focused->hasFocus()) return;  // no caret blinks
    parked_ = focused;
    focused->clearFocus();
  }
  void giveBack() {
    if (parked_.isNull()) return;
    parked_->setFocus(Qt::ActiveWindowFocusReason);
    parked_.clear();
  }

  QMainWindow* win_;
  QPointer<QWidget> parked_;
};

}  // namespace

const char* defaultIngestURL() { return KELVARIN_INGEST_URL; }

// The only way from any thread to the GUI thread. Functions are queued on the
// window's QObject, so Qt drops them if the window is destroyed first; after
// detach() nothing more is queued at all. Log lines go to the log view, which
// batches them; a posted function first shows the lines logged before it, so
// a status or a dialog never runs ahead of the log.
struct Bridge : std::enable_shared_from_this<Bridge> {
  std::mutex mu;
  UI* ui = nullptr;  // null once the window is gone
  std::function<void(std::string)> logSink;  // safe after the view is gone

  void post(std::function<void(UI&)> fn) {
    std::lock_guard lock(mu);
    if (ui == nullptr) return;
    UI* target = ui;
    QMetaObject::invokeMethod(
        target,
        [target, fn = std::move(fn)] {
          target->logView->flush();
          fn(*target);
        },
        Qt::QueuedConnection);
  }

  void log(std::string line) {
    {
      std::lock_guard lock(mu);
      if (ui == nullptr) return;
    }
    logSink(std::move(line));
  }

  void setStatus(QString text) {
    post([text = std::move(text)](UI& w) { w.applyStatus(text); });
  }

  void detach() {
    std::lock_guard lock(mu);
    ui = nullptr;
  }
};

UI::UI(QMainWindow* window, Seams seams)
    : QObject(window),
      win(window),
      dialogs_(seams.dialogs ? std::move(seams.dialogs) : std::make_shared<QtDialogs>()),
      probe_(seams.probe ? std::move(seams.probe) : &config::DefaultPKCS11Module),
      program_(std::move(seams.program)),
      bridge_(std::make_shared<Bridge>()) {
  bridge_->ui = this;

  moduleEdit = new QLineEdit(window);
  if (const std::string probed = probe(); !probed.empty()) {
    moduleEdit->setText(q(probed));
  }
  moduleEdit->setPlaceholderText(q(texts::kModulePlaceholder));

  tokenCombo = new QComboBox(window);
  tokenCombo->setPlaceholderText(q(texts::kTokenPlaceholder));
  tokenCombo->setCurrentIndex(-1);

  pinEdit = new QLineEdit(window);
  pinEdit->setEchoMode(QLineEdit::Password);
  pinEdit->setPlaceholderText(q(texts::kPinPlaceholder));

  zileEdit = new QLineEdit(q(texts::kZileInitial), window);

  cifsEdit = new QPlainTextEdit(window);
  cifsEdit->setPlaceholderText(q(texts::kCifsPlaceholder));
  cifsEdit->setTabChangesFocus(true);
  cifsEdit->setFixedHeight(heightForRows(cifsEdit, 3));

  outDirEdit = new QLineEdit(q(texts::kOutDirInitial), window);

  ingURLEdit = new QLineEdit(q(defaultIngestURL()), window);
  ingURLEdit->setEnabled(false);

  ingKeyEdit = new QLineEdit(window);
  ingKeyEdit->setEchoMode(QLineEdit::Password);
  ingKeyEdit->setPlaceholderText(q(texts::kIngKeyPlaceholder));

  everyEdit = new QLineEdit(q(texts::kEveryInitial), window);

  startButton = new QPushButton(q(texts::kStart), window);
  startButton->setDefault(true);  // the primary action
  stopButton = new QPushButton(q(texts::kStop), window);

  statusLabel = new QLabel(q(texts::kStatusReady), window);
  statusLabel->setWordWrap(false);
  statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  timeLabel = new QLabel(window);
  timeLabel->setWordWrap(false);
  timeLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  progress = new Progress(window);
  startAtLoginBox = new QCheckBox(q(texts::kStartAtLogin), window);


  // The box shows the newest lines; the full log goes to the log file.
  logView = new LogView(window);
  logBox = logView->widget();
  bridge_->logSink = logView->appender();

  stopButton->setEnabled(false);

  controller = new RunController(logFn(), this);
  notifier = new Notifier([bridge = bridge_](const std::string& line) { bridge->log(line); }, this);
  tray = new Tray(this);
  notifier->setTray(tray->icon());
  tray->setStatus(statusLabel->text());
  connect(controller, &RunController::statusChanged, this, &UI::applyStatus);
  connect(controller, &RunController::timeLineChanged, this, [this](const QString& line) {
    timeLabel->setText(line);
    tray->setTimeLine(line);
  });
  connect(controller, &RunController::event, progress, &Progress::onEvent);
  connect(controller, &RunController::event, notifier, &Notifier::onEvent);
  connect(controller, &RunController::failed, this, [this](const QString& text) {
    if (controller->autoMode()) notifier->runStopped(text);
    logView->flush();
    dialogs_->error(win, text);
  });
  connect(controller, &RunController::finished, this, [this] { workerEnded(); });
  connect(notifier, &Notifier::activated, this, &UI::showWindow);
  connect(tray, &Tray::showWindow, this, &UI::showWindow);
  connect(tray, &Tray::checkNow, this, &UI::onCheckNow);
  connect(tray, &Tray::stop, this, &UI::onStop);
  connect(tray, &Tray::openFolder, this, [this] {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QDir(outDirEdit->text()).absolutePath()));
  });
  connect(tray, &Tray::quit, this, &UI::onQuit);
  window->installEventFilter(this);
}

UI* UI::newUI(QMainWindow* window, Seams seams) {
  auto* ui = new UI(window, std::move(seams));
  ui->loadState();
  return ui;
}

UI* buildWindow(QMainWindow& window, Seams seams) {
  window.setWindowTitle(q(texts::kWindowTitle));
  window.resize(760, 680);
  UI* ui = UI::newUI(&window, std::move(seams));
  window.setCentralWidget(ui->root());
  new IdleFocus(&window);
  return ui;
}

std::string UI::probe() const { return probe_(); }

UI::~UI() {
  bridge_->detach();
  // A run still going is not waited for: it is told to stop and left to end
  // on its own, talking to nobody (the controller lets its worker go).
  if (cancel) cancel->request_stop();
}

bool UI::running() const { return controller->running(); }

QWidget* UI::root() {
  auto* autoButton = new QPushButton(q(texts::kAuto));
  auto* browseButton = new QPushButton(q(texts::kBrowse));
  auto* detectButton = new QPushButton(q(texts::kDetect));
  auto* chooseButton = new QPushButton(q(texts::kChoose));
  auto* saveButton = new QPushButton(q(texts::kSave));
  auto* fullLogButton = new QPushButton(q(texts::kOpenFullLog));

  connect(autoButton, &QPushButton::clicked, this, [this] { moduleEdit->setText(q(probe())); });
  connect(browseButton, &QPushButton::clicked, this, [this] {
    if (const auto path = dialogs_->openFile(win)) moduleEdit->setText(*path);
  });
  connect(detectButton, &QPushButton::clicked, this, [this] { onDetect(); });
  connect(chooseButton, &QPushButton::clicked, this, [this] {
    if (const auto path = dialogs_->openFolder(win)) outDirEdit->setText(*path);
  });
  connect(saveButton, &QPushButton::clicked, this, [this] { saveState(); });
  connect(fullLogButton, &QPushButton::clicked, this, [this] {
    if (!logView->openFullLog()) {
      dialogs_->error(win, q(fmt::format(texts::kErrOpenFullLog, logView->filePath().string())));
    }
  });
  connect(startButton, &QPushButton::clicked, this, [this] { onStart(); });
  connect(stopButton, &QPushButton::clicked, this, [this] { onStop(); });
  // Enter in the PIN field is the same as "Pornește".
  connect(pinEdit, &QLineEdit::returnPressed, this, [this] { onStart(); });
  connect(startAtLoginBox, &QCheckBox::toggled, this, [this](bool on) { applyStartAtLogin(on); });

  auto* title = boldLabel(texts::kTitle);
  auto* hint = new QLabel(q(texts::kHint));
  hint->setWordWrap(true);
  hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  auto* journal = boldLabel(texts::kJournal);
  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);

  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->addRow(q(texts::kRowModule), stretched(moduleEdit, {autoButton, browseButton}));
  form->addRow(q(texts::kRowToken), stretched(tokenCombo, {detectButton}));
  form->addRow(q(texts::kRowPin), pinEdit);
  form->addRow(q(texts::kRowZile), zileEdit);
  form->addRow(q(texts::kRowCifs), cifsEdit);
  form->addRow(q(texts::kRowOutDir), stretched(outDirEdit, {chooseButton}));
  form->addRow(q(texts::kRowIngURL), ingURLEdit);
  form->addRow(q(texts::kRowIngKey), ingKeyEdit);
  form->addRow(q(texts::kRowEvery), everyEdit);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(startButton);
  buttons->addWidget(stopButton);
  buttons->addWidget(saveButton);
  buttons->addStretch(1);
  buttons->addWidget(fullLogButton);
  buttons->addWidget(startAtLoginBox);

  // The stack keeps its natural height; the log takes the rest.
  auto* stack = new QWidget;
  stack->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* top = new QVBoxLayout(stack);
  top->setContentsMargins(0, 0, 0, 0);
  top->addWidget(title);
  top->addWidget(hint);
  top->addLayout(form);
  top->addLayout(buttons);
  top->addWidget(statusLabel);
  top->addWidget(timeLabel);
  top->addWidget(progress);
  top->addWidget(separator);
  top->addWidget(journal);

  auto* content = new QWidget;
  auto* outer = new QVBoxLayout(content);
  outer->addWidget(stack, 0);
  tabs = new QTabWidget;
  tabs->addTab(logBox, q(texts::kJournal));
  inbox = new InboxView;
  tabs->addTab(inbox, q(texts::inbox::kTab));
  outer->addWidget(tabs, 1);
  // Each message a pass stores or forwards shows in the inbox at once.
  connect(controller, &RunController::event, inbox->model(), &InboxModel::onEvent);
  // The store under the saved output folder fills the inbox in the
  // background; the window is usable meanwhile.
  const std::string outDir = trimmed(outDirEdit->text());
  inbox->setRoot(outDir.empty() ? std::string(texts::kOutDirInitial) : outDir);
  return content;
}

void UI::setStatus(const QString& text) { bridge_->setStatus(text); }

void UI::applyStatus(const QString& text) {
  // The lines logged before a status show before it.
  logView->flush();
  statusLabel->setText(text);
  tray->setStatus(text);
}

void UI::logLine(std::string line) { bridge_->log(std::move(line)); }

agent::LogFn UI::logFn() const {
  return [bridge = bridge_](std::string_view line) { bridge->log(std::string(line)); };
}

std::string UI::selectedTokenLabel() const {
  if (tokenCombo->currentIndex() < 0) return {};
  const QString shown = tokenCombo->currentText();
  for (int i = 0; i < tokenCombo->count(); ++i) {
    if (tokenCombo->itemText(i) == shown) {
      return static_cast<std::size_t>(i) < tlabels.size() ? tlabels[i] : std::string();
    }
  }
  return {};
}

config::Config UI::snapshot() const {
  config::Config c;
  c.PKCS11Module = trimmed(moduleEdit->text());
  c.TokenLabel = selectedTokenLabel();
  c.PIN = pinEdit->text().toStdString();
  c.Zile = lenientInt(zileEdit->text().toStdString());
  c.CIFs = splitCIFs(cifsEdit->toPlainText().toStdString());
  c.OutputDir = trimmed(outDirEdit->text());
  c.IntervalMinutes = lenientInt(everyEdit->text().toStdString());
  c.Ingest.URL = trimmed(ingURLEdit->text());
  c.Ingest.APIKey = trimmed(ingKeyEdit->text());
  c.StartAtLogin = startAtLoginBox->isChecked();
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
  const std::string pin = pinEdit->text().toStdString();
  if (util::trimSpace(pin).empty()) return util::Error(texts::kErrPin, "form");

  RunSettings run;
  config::Config& c = run.cfg;
  c.PKCS11Module = trimmed(moduleEdit->text());
  c.TokenLabel = selectedTokenLabel();
  c.PIN = pin;
  c.Zile = days.value;
  c.CIFs = splitCIFs(cifsEdit->toPlainText().toStdString());
  c.OutputDir = trimmed(outDirEdit->text());
  c.IntervalMinutes = 0;  // the interval travels beside the record
  c.Ingest.URL = trimmed(ingURLEdit->text());
  c.Ingest.APIKey = trimmed(ingKeyEdit->text());
  c.StartAtLogin = startAtLoginBox->isChecked();
  if (c.PKCS11Module.empty()) c.PKCS11Module = probe();
  if (c.OutputDir.empty()) c.OutputDir = texts::kOutDirInitial;
  run.interval = *interval;
  return run;
}

void UI::saveState() {
  const config::Config c = snapshot();
  if (auto saved = saveSettings(c, config::StatePath()); !saved.ok()) {
    // The file is written before the key is handed to the credential
    // store: a store that failed means the file is saved. With no key
    // there was nothing to keep.
    if (saved.error().is(kCredentialsKind)) {
      if (!c.Ingest.APIKey.empty()) {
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
  auto loaded = loadSettings(config::StatePath());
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

void UI::onDetect() {
  std::string modulePath = trimmed(moduleEdit->text());
  if (modulePath.empty()) {
    modulePath = probe();
    moduleEdit->setText(q(modulePath));
  }
  if (modulePath.empty()) {
    dialogs_->error(win, q(texts::kErrNoModule));
    return;
  }
  auto listed = agent::ListTokens(modulePath);
  if (!listed.ok()) {
    dialogs_->error(win, q(listed.error().text()));
    return;
  }
  if (listed->empty()) {
    dialogs_->error(win, q(texts::kErrNoToken));
    return;
  }
  {
    std::lock_guard lock(mu);
    tokens.clear();
    tlabels.clear();
    for (const token::TokenInfo& t : *listed) {
      tokens.push_back(tokenOptionText(t.Label, t.ID));
      tlabels.push_back(t.Label);
    }
  }
  QStringList options;
  for (const std::string& t : tokens) options << q(t);
  tokenCombo->clear();
  tokenCombo->addItems(options);

  int pos = 0;
  if (!savedTokenLabel.empty()) {
    for (std::size_t i = 0; i < tlabels.size(); ++i) {
      if (tlabels[i] == savedTokenLabel) {
        pos = static_cast<int>(i);
        break;
      }
    }
  }
  tokenCombo->setCurrentIndex(pos);
  tokenCombo->update();
  log(texts::kLogFound, tokens.size());
  for (const std::string& warning : agent::pinWarnings(*listed)) logLine(warning);
}

void UI::onStart() { startRun(false); }

void UI::startRun(bool once) {
  if (running()) return;  // one worker at a time
  auto built = buildConfig();
  if (!built.ok()) {
    dialogs_->error(win, q(built.error().text()));
    return;
  }
  const auto login = askBeforeLogin(*dialogs_, win, built->cfg);
  if (!login) {
    log(texts::kLogStartDeclined);
    return;
  }
  saveState();
  if (inbox) inbox->setRoot(built.value().cfg.OutputDir);
  startButton->setEnabled(false);
  stopButton->setEnabled(true);
  tray->setRunning(true);
  setStatus(q(texts::kStatusRunning));

  cancel.emplace();
  auto cfg = std::make_shared<const config::Config>(std::move(built.value().cfg));
  agent::OpenOptions options = openOptions;
  options.login = *login;
  const auto interval = once ? std::chrono::nanoseconds::zero() : built.value().interval;
  controller->start(std::move(cfg), interval, cancel->get_token(), std::move(options));
}

void UI::onStop() {
  if (!cancel) return;
  cancel->request_stop();
  setStatus(q(texts::kStatusStopping));
}

void UI::onCheckNow() {
  if (controller->checkNow()) return;
  if (running()) return;  // a one-off pass is under way already
  startRun(true);
}

void UI::workerEnded() {
  startButton->setEnabled(true);
  stopButton->setEnabled(false);
  tray->setRunning(false);
  progress->reset();
  // Back where the next run starts from the keyboard.
  startButton->setFocus();
}

}  // namespace kelvarin::app

#include "app/window.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

#include "app/firms/firm_register.hpp"
#include "util/outside_text.hpp"
#include "app/form.hpp"
#include "app/idle_focus.hpp"
#include "app/inbox/inbox_view.hpp"
#include "agent/hints.hpp"
#include "app/credentials.hpp"
#include "app/desktop/notify.hpp"
#include "app/desktop/tray.hpp"
#include "app/idle_focus.hpp"
#include "app/inbox/inbox_seams.hpp"
#include "app/inbox/inbox_view.hpp"
#include "app/fault_text.hpp"
#include "app/post.hpp"
#include "app/progress.hpp"
#include "app/run/run_controller.hpp"
#include "app/run/token_lookup.hpp"
#include "app/texts.hpp"
#include "app/view_state_file.hpp"
#include "app/window_text.hpp"

namespace kelvarin::app {

namespace {

// Keys of the view's state file: the top's height a user chose, with the
// form folded and open.
constexpr const char* kKeyTopFolded = "window/topFolded";
constexpr const char* kKeyTopOpen = "window/topOpen";

const char* topKey(bool open) { return open ? kKeyTopOpen : kKeyTopFolded; }

}  // namespace

// The only way from any thread to the window. Log lines go to the log view,
// which batches them; a posted function first shows the lines logged before
// it, so a status or a dialog never runs ahead of the log. Once the window
// is gone nothing is posted and lines are dropped.
struct Bridge {
  std::shared_ptr<Mailbox<UI>> mailbox;
  std::function<void(std::string)> logSink;  // safe after the view is gone

  void post(std::function<void(UI&)> fn) {
    mailbox->post([fn = std::move(fn)](UI& ui) {
      ui.logView->flush();
      fn(ui);
    });
  }

  void log(std::string line) {
    if (!mailbox->open()) return;
    logSink(std::move(line));
  }

  void setStatus(QString text) {
    post([text = std::move(text)](UI& w) { w.applyStatus(text); });
  }
};

UI::UI(QMainWindow* window, Seams seams)
    : QObject(window),
      win(window),
      dialogs_(seams.dialogs ? std::move(seams.dialogs) : std::make_shared<QtDialogs>()),
      probe_(seams.probe ? std::move(seams.probe) : &config::DefaultPKCS11Module),
      program_(std::move(seams.program)),
      bridge_(std::make_shared<Bridge>()) {
  bridge_->mailbox = makeMailbox(this);

  form = new SettingsForm([this] { return probe(); }, dialogs_, window);
  picker = form->picker();
  run = new RunPanel(window);
  firmRegister = new FirmRegister(std::move(seams.firms), this);

  // The box shows the newest lines; the full log goes to the log file.
  logView = new LogView(window);
  logBox = logView->widget();
  bridge_->logSink = logView->appender();

  controller = new RunController(logFn(), this);
  tokenLookup = new TokenLookup(this);
  keeper = new SettingsKeeper(this);
  notifier = new Notifier([bridge = bridge_](const std::string& line) { bridge->log(line); }, this);
  tray = new Tray(this);
  notifier->setTray(tray->icon());
  tray->setStatus(run->statusLabel()->text());
  connect(controller, &RunController::statusChanged, this, &UI::applyStatus);
  connect(controller, &RunController::timeLineChanged, this, [this](const QString& line) {
    run->setTimeLine(line);
    tray->setTimeLine(line);
  });
  connect(controller, &RunController::event, run->progress(), &Progress::onEvent);
  connect(controller, &RunController::event, notifier, &Notifier::onEvent);
  connect(controller, &RunController::failed, this, [this](const QString& text, util::Fault f) {
    // The user reads what went wrong first; the error's own text follows.
    const QString sentence = faultSentence(f);
    if (controller->autoMode()) notifier->runStopped(sentence);
    logView->flush();
    dialogs_->failure(win, sentence, text);
  });
  connect(controller, &RunController::startingChanged, run, &RunPanel::setPreparing);
  connect(controller, &RunController::started, this, [this] { runStarted(); });
  connect(controller, &RunController::finished, this, [this] { workerEnded(); });
  notifier->setLabels([reg = firmRegister](const std::string& cif) { return reg->labelOf(cif); });
  connect(firmRegister, &FirmRegister::changed, this, &UI::showCifNames);
  connect(form->cifsEdit(), &QPlainTextEdit::textChanged, this, &UI::showCifNames);
  connect(form->registryBox(), &QCheckBox::toggled, this,
          [this](bool on) { firmRegister->firms()->setEnabled(on); });
  connect(notifier, &Notifier::activated, this, &UI::showWindow);
  connect(tray, &Tray::showWindow, this, &UI::showWindow);
  connect(tray, &Tray::checkNow, this, &UI::onCheckNow);
  connect(tray, &Tray::stop, this, &UI::onStop);
  connect(tray, &Tray::openFolder, this, [this] {
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QDir(form->outDirEdit()->text()).absolutePath()));
  });
  connect(tray, &Tray::quit, this, &UI::onQuit);
  window->installEventFilter(this);
  watchForQuit();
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
  keepIdleWhenOutOfSight(&window);
  return ui;
}

std::string UI::probe() const { return probe_(); }

UI::~UI() {
  if (topSave_ != nullptr && topSave_->isActive()) saveTopHeights();
  bridge_->mailbox->close();
  // A run still going is told to stop by the controller, a child of this
  // record, and left to end on its own, talking to nobody.
}

bool UI::running() const { return controller->running(); }

bool UI::busy() const { return detecting_ || controller->starting() || keeper->busy(); }

QWidget* UI::root() {
  connect(picker, &TokenPicker::detectRequested, this, [this] { onDetect(); });
  connect(form, &SettingsForm::saveRequested, this, [this] { onSaveRequested(); });
  connect(form, &SettingsForm::startAtLoginToggled, this, [this](bool on) { applyStartAtLogin(on); });
  connect(run, &RunPanel::startRequested, this, [this] { onStart(); });
  connect(run, &RunPanel::stopRequested, this, [this] { onStop(); });
  connect(run, &RunPanel::fullLogRequested, this, [this] {
    if (!logView->openFullLog()) {
      dialogs_->error(win, q(fmt::format(texts::kErrOpenFullLog, logView->filePath().string())));
    }
  });

  // The top: the form (folded or open) and the run panel, at their natural
  // height; a short window scrolls them rather than squeezing the fields.
  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  auto* stack = new QWidget;
  auto* stackBox = new QVBoxLayout(stack);
  stackBox->addWidget(form);
  stackBox->addWidget(run);
  stackBox->addWidget(separator);
  stackBox->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setWidget(stack);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  top_ = scroll;

  // The log's tab: "Jurnal" over the box.
  auto* journalPage = new QWidget;
  auto* journalBox = new QVBoxLayout(journalPage);
  journalBox->setContentsMargins(0, 4, 0, 0);
  auto* journal = new QLabel(q(texts::kJournal));
  QFont bold = journal->font();
  bold.setBold(true);
  journal->setFont(bold);
  journal->setWordWrap(false);
  journal->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  journalBox->addWidget(journal);
  journalBox->addWidget(logBox, 1);

  // The inbox first: what came in is what the window is opened for.
  tabs = new QTabWidget;
  inbox = new InboxView;
  tabs->addTab(inbox, q(texts::inbox::kTab));
  tabs->addTab(journalPage, q(texts::kJournal));

  splitter = new QSplitter(Qt::Vertical);
  splitter->setChildrenCollapsible(false);
  splitter->addWidget(top_);
  splitter->addWidget(tabs);
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  if (const std::filesystem::path path = viewStatePath(); !path.empty()) {
    ViewStateFile file(path);
    for (const bool open : {false, true}) {
      topHeight_[open] = file.settings().value(topKey(open), 0).toInt();
    }
  }
  topSave_ = new QTimer(this);
  topSave_->setSingleShot(true);
  topSave_->setInterval(500);
  connect(topSave_, &QTimer::timeout, this, [this] { saveTopHeights(); });
  connect(splitter, &QSplitter::splitterMoved, this, [this] { topMoved(); });
  connect(form, &SettingsForm::openChanged, this, [this] { fitTop(); });
  splitter->installEventFilter(this);

  // A first start (no settings file) shows the form, as does a file that
  // could not be used; later ones the line that sums it up.
  form->setOpen(!std::filesystem::exists(config::StatePath()) || keeper->held().has_value());

  auto* content = new QWidget;
  auto* outer = new QVBoxLayout(content);
  outer->addWidget(splitter, 1);
  // A file of the inbox's own that was ignored is said in the log.
  connect(inbox, &InboxView::notice, this,
          [this](const QString& line) { logLine(line.toStdString()); });
  // Each message a pass stores or forwards shows in the inbox at once.
  connect(controller, &RunController::event, inbox->model(), &InboxModel::onEvent);
  inbox->setFirmRegister(firmRegister);
  // The store under the saved output folder fills the inbox in the
  // background; the window is usable meanwhile.
  const std::string outDir = trimmed(form->outDirEdit()->text());
  inbox->setRoot(outDir.empty() ? std::string(texts::kOutDirInitial) : outDir);
  return content;
}

void UI::showCifNames() {
  const std::string typed = form->cifsEdit()->toPlainText().toStdString();
  const auto nameOf = [this](std::string_view cif) { return firmRegister->nameOf(cif); };
  form->cifNamesLabel()->setText(q(cifNamesText(typed, nameOf)));
  // The whole names where the label shows their start.
  form->cifNamesLabel()->setToolTip(q(cifNamesText(typed, nameOf, util::outside::kWhole)));
}

void UI::fitTop() {
  if (splitter == nullptr || splitter->height() <= 0) return;
  const int total = splitter->height() - splitter->handleWidth();
  const bool open = form->isOpen();
  int want = topHeight_[open];
  if (want <= 0) {
    // The form's layout has just changed: its size is asked afresh, not
    // taken from the layouts' caches.
    QWidget* stack = static_cast<QScrollArea*>(top_)->widget();
    form->layout()->invalidate();
    form->updateGeometry();
    stack->layout()->invalidate();
    want = stack->sizeHint().height();
    if (open) want = std::min(want, total * 2 / 3);
  }
  want = std::clamp(want, 0, std::max(0, total - tabs->minimumSizeHint().height()));
  topPlaced_ = true;
  splitter->setSizes({want, std::max(0, total - want)});
}

void UI::topMoved() {
  topHeight_[form->isOpen()] = splitter->sizes().value(0);
  topSave_->start();
}

void UI::saveTopHeights() {
  topSave_->stop();
  const std::filesystem::path path = viewStatePath();
  if (path.empty()) return;
  // What the file holds besides these values (the inbox's) is kept.
  ViewStateFile file(path);
  for (const bool open : {false, true}) {
    if (topHeight_[open] > 0) file.settings().setValue(topKey(open), topHeight_[open]);
  }
  // A height that cannot be kept is only the default one next time.
  (void)file.save();
}

void UI::onDetect() {
  if (detecting_) return;
  std::string modulePath = trimmed(form->moduleEdit()->text());
  if (modulePath.empty()) {
    modulePath = probe();
    form->moduleEdit()->setText(q(modulePath));
  }
  if (modulePath.empty()) {
    dialogs_->error(win, q(texts::kErrNoModule));
    return;
  }
  // The module is asked off the GUI thread, within the bound of every token
  // call; the button says so meanwhile.
  detecting_ = true;
  picker->setDetecting(true);
  tokenLookup->list(modulePath, openOptions.login.loginTimeout,
                    [this](TokenLookup::Listed listed) {
                      detecting_ = false;
                      picker->setDetecting(false);
                      showDetected(std::move(listed));
                    });
}

void UI::showDetected(util::Result<std::vector<token::TokenInfo>> listed) {
  if (!listed.ok()) {
    dialogs_->error(win, q(listed.error().text()));
    // A module that did not answer is not asked again until a restart:
    // the hint says what to do.
    if (listed.error().fault() == util::Fault::TokenHung) {
      if (auto hint = agent::hintFor(listed.error())) logLine(*hint);
    }
    return;
  }
  if (listed->empty()) {
    dialogs_->error(win, q(texts::kErrNoToken));
    return;
  }
  picker->setTokens(*listed);
  log(texts::kLogFound, listed->size());
  for (const std::string& warning : agent::pinWarnings(*listed)) logLine(warning);
}

void UI::setStatus(const QString& text) { bridge_->setStatus(text); }

void UI::applyStatus(const QString& text) {
  // The lines logged before a status show before it.
  logView->flush();
  run->setStatus(text);
  tray->setStatus(text);
}

void UI::logLine(std::string line) { bridge_->log(std::move(line)); }

agent::LogFn UI::logFn() const {
  return [bridge = bridge_](std::string_view line) { bridge->log(std::string(line)); };
}


}  // namespace kelvarin::app

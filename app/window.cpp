#include "app/window.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <functional>
#include <initializer_list>
#include <utility>

#include "app/idle_focus.hpp"
#include "app/inbox/inbox_view.hpp"
#include "app/desktop/notify.hpp"
#include "app/fault_text.hpp"
#include "app/post.hpp"
#include "app/progress.hpp"
#include "app/run/run_controller.hpp"
#include "app/texts.hpp"
#include "app/desktop/tray.hpp"
#include "app/window_text.hpp"

#ifndef KELVARIN_INGEST_URL
#error "KELVARIN_INGEST_URL must name the default ingest endpoint"
#endif

namespace kelvarin::app {

namespace {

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

}  // namespace

const char* defaultIngestURL() { return KELVARIN_INGEST_URL; }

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
  connect(controller, &RunController::failed, this, [this](const QString& text, util::Fault f) {
    // The user reads what went wrong first; the error's own text follows.
    const QString sentence = faultSentence(f);
    if (controller->autoMode()) notifier->runStopped(sentence);
    logView->flush();
    dialogs_->failure(win, sentence, text);
  });
  connect(controller, &RunController::started, this, [this] { runStarted(); });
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
  bridge_->mailbox->close();
  // A run still going is told to stop by the controller, a child of this
  // record, and left to end on its own, talking to nobody.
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
  // A file of the inbox's own that was ignored is said in the log.
  connect(inbox, &InboxView::notice, this,
          [this](const QString& line) { logLine(line.toStdString()); });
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


}  // namespace kelvarin::app

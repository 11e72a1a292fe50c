#include "app/settings_form.hpp"

#include <fmt/format.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <cctype>
#include <initializer_list>
#include <utility>

#include "app/dialogs.hpp"
#include "app/form.hpp"
#include "app/texts.hpp"
#include "app/token_picker.hpp"
#include "app/window_text.hpp"

#ifndef KELVARIN_INGEST_URL
#error "KELVARIN_INGEST_URL must name the default ingest endpoint"
#endif

namespace kelvarin::app {

namespace {

QLabel* boldLabel(const char* text, QWidget* parent) {
  auto* label = new QLabel(q(text), parent);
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
  row->setFocusProxy(centre);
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

SettingsForm::SettingsForm(std::function<std::string()> probe, std::shared_ptr<Dialogs> dialogs,
                           QWidget* parent)
    : QWidget(parent), probe_(std::move(probe)), dialogs_(std::move(dialogs)) {
  module_ = new QLineEdit(this);
  if (const std::string probed = probe_(); !probed.empty()) module_->setText(q(probed));
  module_->setPlaceholderText(q(texts::kModulePlaceholder));
  picker_ = new TokenPicker(this);
  zile_ = new QLineEdit(q(texts::kZileInitial), this);
  cifs_ = new QPlainTextEdit(this);
  cifs_->setPlaceholderText(q(texts::kCifsPlaceholder));
  cifs_->setTabChangesFocus(true);
  cifs_->setFixedHeight(heightForRows(cifs_, 3));
  outDir_ = new QLineEdit(q(texts::kOutDirInitial), this);
  ingURL_ = new QLineEdit(q(defaultIngestURL()), this);
  ingURL_->setEnabled(false);
  ingKey_ = new QLineEdit(this);
  ingKey_->setEchoMode(QLineEdit::Password);
  ingKey_->setPlaceholderText(q(texts::kIngKeyPlaceholder));
  every_ = new QLineEdit(q(texts::kEveryInitial), this);
  startAtLogin_ = new QCheckBox(q(texts::kStartAtLogin), this);
  registry_ = new QCheckBox(q(texts::kCheckRegistry), this);
  registry_->setChecked(true);
  cifNames_ = new QLabel(this);
  cifNames_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  cifNames_->setTextFormat(Qt::PlainText);
  cifNames_->setForegroundRole(QPalette::PlaceholderText);
  // Names come from the register: however long one is, the form keeps its
  // width (the label clips, its tooltip has the whole).
  cifNames_->setMaximumWidth(cifNames_->fontMetrics().averageCharWidth() * 60);
  save_ = new QPushButton(q(texts::kSave), this);
  auto* autoButton = new QPushButton(q(texts::kAuto), this);
  auto* browseButton = new QPushButton(q(texts::kBrowse), this);
  auto* chooseButton = new QPushButton(q(texts::kChoose), this);

  summary_ = new QLabel(this);
  summary_->setTextFormat(Qt::PlainText);
  summary_->setWordWrap(false);
  // A long summary is cut by the window, never widens it.
  summary_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  settings_ = new QPushButton(q(texts::kSettings), this);
  settings_->setCheckable(true);
  settings_->setShortcut(QKeySequence(Qt::ALT | Qt::Key_S));
  settings_->setToolTip(q(texts::kSettingsTip));

  connect(autoButton, &QPushButton::clicked, this, [this] { module_->setText(q(probe_())); });
  connect(browseButton, &QPushButton::clicked, this, [this] {
    if (const auto path = dialogs_->openFile(window())) module_->setText(*path);
  });
  connect(chooseButton, &QPushButton::clicked, this, [this] {
    if (const auto path = dialogs_->openFolder(window())) outDir_->setText(*path);
  });
  connect(save_, &QPushButton::clicked, this, &SettingsForm::saveRequested);
  connect(startAtLogin_, &QCheckBox::toggled, this, &SettingsForm::startAtLoginToggled);
  connect(settings_, &QPushButton::toggled, this, [this](bool on) { setOpen(on); });
  for (QLineEdit* e : {zile_, every_}) {
    connect(e, &QLineEdit::textChanged, this, &SettingsForm::updateSummary);
  }
  connect(cifs_, &QPlainTextEdit::textChanged, this, &SettingsForm::updateSummary);
  connect(picker_->combo(), &QComboBox::currentIndexChanged, this, &SettingsForm::updateSummary);

  // The rows, each a label and its field; the label names the field for
  // the accessibility tree, also where the field shares its row.
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  auto row = [&](const char* label, QWidget* field, QWidget* named) {
    named->setAccessibleName(q(label));
    form->addRow(q(label), field);
  };
  row(texts::kRowModule, stretched(module_, {autoButton, browseButton}), module_);
  row(texts::kRowToken, picker_, picker_->combo());
  row(texts::kRowZile, zile_, zile_);
  row(texts::kRowCifs, stretched(cifs_, {cifNames_}), cifs_);
  row(texts::kRowOutDir, stretched(outDir_, {chooseButton}), outDir_);
  row(texts::kRowIngURL, ingURL_, ingURL_);
  row(texts::kRowIngKey, ingKey_, ingKey_);
  row(texts::kRowEvery, every_, every_);

  notice_ = new QLabel(this);
  notice_->setTextFormat(Qt::PlainText);
  notice_->setWordWrap(true);
  notice_->setForegroundRole(QPalette::BrightText);
  notice_->setStyleSheet(QStringLiteral("color: #b00020;"));
  notice_->setAccessibleName(q(texts::kSettingsNoticeName));
  notice_->hide();

  auto* hint = new QLabel(q(texts::kHint), this);
  hint->setWordWrap(true);
  hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  auto* actions = new QHBoxLayout;
  actions->addWidget(save_);
  actions->addWidget(startAtLogin_);
  actions->addWidget(registry_);
  actions->addStretch(1);

  body_ = new QWidget(this);
  auto* bodyBox = new QVBoxLayout(body_);
  bodyBox->setContentsMargins(0, 0, 0, 0);
  bodyBox->addWidget(boldLabel(texts::kTitle, body_));
  bodyBox->addWidget(hint);
  bodyBox->addWidget(notice_);
  bodyBox->addLayout(form);
  bodyBox->addLayout(actions);

  auto* head = new QHBoxLayout;
  head->setContentsMargins(0, 0, 0, 0);
  head->addWidget(summary_, 1);
  head->addWidget(settings_, 0);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addLayout(head);
  box->addWidget(body_);

  const QSignalBlocker quiet(settings_);
  settings_->setChecked(true);
  updateSummary();
}

void SettingsForm::setNotice(const QString& text) {
  notice_->setText(text);
  notice_->setVisible(!text.isEmpty());
}

config::Config SettingsForm::read() const {
  config::Config c;
  c.PKCS11Module = trimmed(module_->text());
  c.TokenLabel = picker_->selectedLabel();
  c.CIFs = splitCIFs(cifs_->toPlainText().toStdString());
  c.OutputDir = trimmed(outDir_->text());
  c.Ingest.URL = trimmed(ingURL_->text());
  c.Ingest.APIKey = trimmed(ingKey_->text());
  c.StartAtLogin = startAtLogin_->isChecked();
  c.CheckRegistry = registry_->isChecked();
  return c;
}

void SettingsForm::fill(const config::Config& c) {
  if (!c.PKCS11Module.empty()) module_->setText(q(c.PKCS11Module));
  if (c.Zile > 0) zile_->setText(q(fmt::format("{}", c.Zile)));
  if (!c.CIFs.empty()) cifs_->setPlainText(q(fmt::format("{}", fmt::join(c.CIFs, "\n"))));
  if (!c.OutputDir.empty()) outDir_->setText(q(c.OutputDir));
  every_->setText(q(fmt::format("{}", c.IntervalMinutes)));
  if (!c.Ingest.APIKey.empty()) ingKey_->setText(q(c.Ingest.APIKey));
  picker_->setSavedLabel(c.TokenLabel);
  // The entry on disk is what counts; the box only shows the saved choice.
  registry_->setChecked(c.CheckRegistry);  // its toggle turns the register on or off
  const QSignalBlocker quiet(startAtLogin_);
  startAtLogin_->setChecked(c.StartAtLogin);
  updateSummary();
}

bool SettingsForm::isOpen() const { return !body_->isHidden(); }

void SettingsForm::setOpen(bool open, QWidget* focus) {
  {
    const QSignalBlocker quiet(settings_);
    settings_->setChecked(open);
  }
  if (open == isOpen()) {
    if (open && focus) focus->setFocus(Qt::OtherFocusReason);
    return;
  }
  // Folding with the focus inside leaves it on the button that opens again.
  if (!open && body_->isAncestorOf(QApplication::focusWidget())) settings_->setFocus();
  body_->setVisible(open);
  if (open) (focus ? focus : module_)->setFocus(Qt::OtherFocusReason);
  emit openChanged(open);
}

namespace {

// A label that says "token" first ("Token Contabilitate", "TOKEN-2") is
// shown as it is: "Token Token Contabilitate" would read as a slip.
bool namesItselfToken(std::string_view label) {
  constexpr std::string_view kWord = "token";
  if (label.size() < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(label[i])) != kWord[i]) return false;
  }
  return label.size() == kWord.size() ||
         !std::isalnum(static_cast<unsigned char>(label[kWord.size()]));
}

}  // namespace

QString SettingsForm::summary() const {
  std::vector<std::string> parts;
  const std::string label = picker_->selectedLabel();
  parts.push_back(label.empty()              ? std::string(texts::kSummaryFirstToken)
                  : namesItselfToken(label) ? label
                                            : fmt::format(texts::kSummaryToken, label));
  const std::size_t cifs = splitCIFs(cifs_->toPlainText().toStdString()).size();
  parts.push_back(cifs == 0   ? std::string(texts::kSummaryAllCifs)
                  : cifs == 1 ? std::string(texts::kSummaryOneCif)
                              : fmt::format(texts::kSummaryCifs, cifs));
  const std::string days = trimmed(zile_->text());
  parts.push_back(days == "1" ? std::string(texts::kSummaryOneDay)
                              : fmt::format(texts::kSummaryDays, days));
  const ParsedInt every = parseInt64(trimmed(every_->text()));
  parts.push_back(every.ok() && every.value == 0
                      ? std::string(texts::kSummaryOnce)
                      : fmt::format(texts::kSummaryEvery, trimmed(every_->text())));
  return q(fmt::format("{}", fmt::join(parts, texts::kSummarySeparator)));
}

void SettingsForm::updateSummary() {
  const QString text = summary();
  summary_->setText(text);
  summary_->setToolTip(text);
  summary_->setAccessibleName(text);
}

}  // namespace kelvarin::app

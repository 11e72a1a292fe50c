#include "app/dialogs.hpp"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include "app/texts.hpp"

namespace kelvarin::app {

namespace {

// The message box's own button for its detailed text, in the window's words.
class DetailsWords : public QTranslator {
 public:
  using QTranslator::QTranslator;
  QString translate(const char* context, const char* source, const char* /*disambiguation*/,
                    int /*n*/) const override {
    if (qstrcmp(context, "QMessageBox") != 0) return {};
    if (qstrcmp(source, "Show Details...") == 0) return QString::fromUtf8(texts::kShowDetails);
    if (qstrcmp(source, "Hide Details...") == 0) return QString::fromUtf8(texts::kHideDetails);
    return {};
  }
  bool isEmpty() const override { return false; }
};

// Longer than this, or on several lines, the error's text goes under
// "Detalii": the sentence stays readable above it.
constexpr qsizetype kShortText = 160;

// A yes/no question whose default and Escape answer is no, its buttons in
// Romanian (Qt has no Romanian words of its own for them).
bool askYesNo(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  box.button(QMessageBox::Yes)->setText(QString::fromUtf8(texts::kYes));
  box.button(QMessageBox::No)->setText(QString::fromUtf8(texts::kNo));
  return box.exec() == QMessageBox::Yes;
}

}  // namespace

void QtDialogs::error(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, QString::fromUtf8(texts::kErrorTitle), text);
}

void QtDialogs::failure(QWidget* parent, const QString& summary, const QString& text) {
  static const bool wordsInstalled = [] {
    auto* words = new DetailsWords(QCoreApplication::instance());
    return QCoreApplication::installTranslator(words);
  }();
  (void)wordsInstalled;
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(texts::kErrorTitle), QString(),
                  QMessageBox::Ok, parent);
  // Plain text: an error may quote a web page's markup.
  box.setTextFormat(Qt::PlainText);
  if (text.size() > kShortText || text.contains(QLatin1Char('\n'))) {
    box.setText(summary);
    box.setDetailedText(text);
  } else {
    box.setText(summary + QStringLiteral("\n\n") + text);
  }
  box.exec();
}

bool QtDialogs::confirm(QWidget* parent, const QString& title, const QString& text) {
  return askYesNo(parent, QMessageBox::Warning, title, text);
}

std::optional<QString> QtDialogs::openFile(QWidget* parent) {
  const QString path = QFileDialog::getOpenFileName(parent);
  if (path.isEmpty()) return std::nullopt;
  return path;
}

std::optional<QString> QtDialogs::openFolder(QWidget* parent) {
  const QString path = QFileDialog::getExistingDirectory(parent);
  if (path.isEmpty()) return std::nullopt;
  return path;
}

}  // namespace kelvarin::app

namespace kelvarin::app {

bool Dialogs::confirm(QWidget* parent, const QString& text) {
  return askYesNo(parent, QMessageBox::Question, QStringLiteral("Kelvarin"), text);
}

}  // namespace kelvarin::app

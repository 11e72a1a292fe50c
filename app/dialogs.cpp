#include "app/dialogs.hpp"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include "app/texts.hpp"

namespace kelvarin::app {

void QtDialogs::error(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, QString::fromUtf8(texts::kErrorTitle), text);
}

bool QtDialogs::confirm(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  box.button(QMessageBox::Yes)->setText(QString::fromUtf8(texts::kYes));
  box.button(QMessageBox::No)->setText(QString::fromUtf8(texts::kNo));
  return box.exec() == QMessageBox::Yes;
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
  return QMessageBox::question(parent, QStringLiteral("Kelvarin"), text,
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace kelvarin::app

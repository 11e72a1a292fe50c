#include "app/dialogs.hpp"

#include <QFileDialog>
#include <QMessageBox>

namespace kelvarin::app {

void QtDialogs::error(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, QStringLiteral("Error"), text);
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

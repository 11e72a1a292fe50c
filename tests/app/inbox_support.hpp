// Shared pieces of the inbox tests: stored messages written as the store
// writes them, e-Factura ZIPs, and the "Mesaje" tab with its desktop
// answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPrinter>
#include <QStringList>
#include <QUrl>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app/inbox/inbox_view.hpp"
#include "app_support.hpp"
#include "fixtures/stored_messages.hpp"

namespace kelvarin::app::test {

namespace fs = std::filesystem;
using anaf::Message;

using testing::invoiceZip;
using testing::slurp;
using testing::storeRaw;
using testing::zipOf;

// The text of a PDF as pdftotext reads it (poppler-utils), in the order it
// was drawn (so a cell's wrapped lines stay together), pages apart by form
// feeds; empty when it cannot be read.
inline std::string pdfText(const fs::path& pdf) {
  const std::string cmd = "pdftotext -raw '" + pdf.string() + "' - 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class InboxFixture : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    root = fs::path(home()) / "out";
    fs::create_directories(root);
  }

  // The tab over root, at a size that leaves the pane to its own window
  // unless told otherwise.
  InboxView& makeView(QSize size = QSize(900, 500)) {
    InboxSeams seams;
    seams.openUrl = [this](const QUrl& u) {
      opened << u;
      return openAnswer;
    };
    seams.saveCsvPath = [this](QWidget*) { return saveAnswer; };
    seams.error = [this](QWidget*, const QString& t) { errors << t; };
    seams.savePdfPath = [this](QWidget*, const QString& suggested) {
      suggestedPdf = suggested;
      return pdfAnswer;
    };
    seams.saveAttachmentPath = [this](QWidget*, const QString& suggested) {
      suggestedAttachment = suggested;
      return attachmentAnswer;
    };
    seams.print = [this](QWidget*, QPrinter& printer) {
      if (!printTo) return false;
      // The printer the dialog would have set up, writing to a file.
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(*printTo);
      return true;
    };
    view = std::make_unique<InboxView>(seams);
    tester = std::make_unique<QAbstractItemModelTester>(
        view->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    view->resize(size);
    view->show();
    view->setRoot(root);
    return *view;
  }

  void waitLoaded(int rows) {
    ASSERT_TRUE(waitFor([&] {
      return !view->model()->loading() && view->model()->totalCount() >= rows;
    })) << view->model()->totalCount();
  }

  QString cell(int row, int column) const {
    return view->model()->index(row, column).data().toString();
  }
  QStringList columnTexts(int column) const {
    QStringList out;
    for (int r = 0; r < view->model()->rowCount(); ++r) out << cell(r, column);
    return out;
  }
  // The shown row of the message with this id, or -1.
  int rowOf(const QString& id) const {
    const QStringList ids = columnTexts(InboxModel::IdColumn);
    return static_cast<int>(ids.indexOf(id));
  }

  fs::path root;
  std::unique_ptr<InboxView> view;
  std::unique_ptr<QAbstractItemModelTester> tester;
  QList<QUrl> opened;
  bool openAnswer = true;
  std::optional<QString> saveAnswer;
  std::optional<QString> pdfAnswer;
  QString suggestedPdf;
  std::optional<QString> attachmentAnswer;
  QString suggestedAttachment;
  std::optional<QString> printTo;
  QStringList errors;
};

inline QString q(const char* s) { return QString::fromUtf8(s); }

}  // namespace kelvarin::app::test

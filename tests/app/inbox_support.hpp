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

#include "app/inbox_view.hpp"
#include "app_support.hpp"
#include "store/store.hpp"
#include "invoice/ubl.hpp"

namespace kelvarin::app::test {

namespace fs = std::filesystem;
using anaf::Message;

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A stored message written the way the store writes it (without the store's
// flushes, which would make a large fixture slow).
inline void storeRaw(const fs::path& root, const Message& m, const std::string& kind,
                     const std::string& data, bool forwarded = false) {
  const fs::path d = store::Store(root).dir(m);
  fs::create_directories(d);
  std::ofstream(d / "meta.txt", std::ios::binary)
      << "id=" << m.ID << "\ntip=" << m.Tip << "\ncif=" << m.CIF << "\ndata_creare=" << m.DataCreare
      << "\nid_solicitare=" << m.IDSolicit << "\ndetalii=" << m.Detalii << "\n";
  std::ofstream(d / ("mesaj." + kind), std::ios::binary) << data;
  if (forwarded) std::ofstream(d / "ingested.orvane") << "ok\n";
}

inline std::string zipOf(const fs::path& scratch, const std::string& xml) {
  invoice::test::writeEfactura(scratch, xml);
  std::string b = slurp(scratch);
  fs::remove(scratch);
  return b;
}

inline std::string invoiceZip(const fs::path& scratch, const invoice::test::Ubl& u) {
  return zipOf(scratch, invoice::test::ublXml(u));
}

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
  std::optional<QString> printTo;
  QStringList errors;
};

inline QString q(const char* s) { return QString::fromUtf8(s); }

}  // namespace kelvarin::app::test

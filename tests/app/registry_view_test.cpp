// ANAF's register where the window shows firms: their names beside the
// form's CIFs, the inbox's "Firmă" column and its filter, and each party's
// state under an invoice, filled in as the register answers; the setting
// that turns it off.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTextBrowser>
#include <regex>

#include "app/firms/firm_register.hpp"
#include "app/settings_form.hpp"
#include "app/invoice/party_register.hpp"
#include "util/user_dirs.hpp"
#include "fixtures/registry_standin.hpp"
#include "inbox_support.hpp"
#include "invoice/ubl.hpp"
#include "registry/local.hpp"

namespace kelvarin::app::test {
namespace {

using namespace std::chrono_literals;
using M = InboxModel;
using testing::RegistryStandin;

// Without the isolates around each value from outside: what a reader sees.
std::string bare(std::string s) {
  for (const char* isolate : {"\u2066", "\u2068", "\u2069"}) {
    for (std::size_t at; (at = s.find(isolate)) != std::string::npos;) s.erase(at, 3);
  }
  return s;
}
std::string flat(std::string s) { return std::regex_replace(bare(s), std::regex("\\s+"), " "); }

// A service against the stand-in, keeping its answers in the test's cache.
std::shared_ptr<agent::Firms> firmsAt(const RegistryStandin& s) {
  agent::Firms::Options o;
  o.endpoint.url = s.url();
  o.endpoint.extraCaFile = testing::TestPki::shared().caFile;
  o.endpoint.timeout = 5s;
  o.folder = util::userDir(util::UserDir::Cache);
  o.pacer = std::make_shared<registry::Pacer>(1ms);
  return std::make_shared<agent::Firms>(std::move(o));
}

// A received invoice from FANTOMA (inactive in the register, under a name of
// its own on the invoice) to ACME, issued on 2 January 2025.
const Message kReceived{"03.02.2025 11:00:00", "12345674",        "",
                        "Factura FANTOMA",     "FACTURA PRIMITA", "9001"};

class RegistryViewTest : public InboxFixture {
 protected:
  void SetUp() override {
    InboxFixture::SetUp();
    for (const auto& f : RegistryStandin::sampleFirms()) standin.add(f);
  }

  void storeInvoice() {
    invoice::test::Ubl u;
    u.issueDate = "2025-01-02";
    u.supplier = {"FANTOMA COMERȚ INTERNAȚIONAL SRL", "RO22222229", "J12/22/2011"};
    u.customer = {"ACME Distribuție S.R.L.", "RO12345674", "J12/1843/2011"};
    storeRaw(root, kReceived, "zip", invoiceZip(root / "x.zip", u));
  }

  std::string paneText() const {
    return flat(view->pane()->browser()->toPlainText().toStdString());
  }

  RegistryStandin standin;
};

TEST_F(RegistryViewTest, TheInvoiceShowsThenFillsInEachPartysStateOnItsDate) {
  storeInvoice();
  auto firms = firmsAt(standin);
  FirmRegister reg(firms);
  InboxView& v = makeView();
  v.setFirmRegister(&reg);
  waitLoaded(1);
  // Nothing known yet: the column shows the firm's CIF.
  EXPECT_EQ(view->model()->index(0, M::FirmColumn).data().toString(), "12345674");

  v.table()->setCurrentIndex(v.model()->index(0, 0));
  ASSERT_TRUE(waitFor([&] { return paneText().find("Furnizor inactiv") != std::string::npos; }))
      << paneText();
  const std::string text = paneText();
  // The supplier: inactive, outside VAT, under another name in the register.
  EXPECT_NE(text.find("Furnizor inactiv la data facturii"), std::string::npos) << text;
  EXPECT_NE(text.find("inactiv din 15.03.2024"), std::string::npos) << text;
  EXPECT_NE(text.find("În registrul ANAF: FANTOMA COM SRL (altă denumire decât pe factură)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Neplătitor de TVA"), std::string::npos) << text;
  // The customer: a VAT payer in RO e-Factura, its name the same once case,
  // diacritics and dots are set aside.
  EXPECT_NE(text.find("Plătitor de TVA"), std::string::npos) << text;
  EXPECT_NE(text.find("Înregistrată în RO e-Factura"), std::string::npos) << text;
  EXPECT_EQ(text.find("ACME DISTRIBUȚIE SRL (altă"), std::string::npos) << text;
  EXPECT_NE(text.find("Registrul ANAF, la data facturii (02.01.2025); verificat la"),
            std::string::npos)
      << text;
  // The invoice's own text is as it was.
  EXPECT_NE(text.find("FANTOMA COMERȚ INTERNAȚIONAL SRL"), std::string::npos);
  // Asked once, for both parties on the invoice's date.
  ASSERT_EQ(standin.requestCount(), 1u);
  const auto sent = standin.requests()[0].queries;
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"22222229", "2025-01-02"},
                                                                    {"12345674", "2025-01-02"}}));

  // The row carries the mark too: an icon beside the partner, the
  // register's word in its tooltip.
  const QModelIndex partner = v.model()->index(0, M::PartyColumn);
  ASSERT_TRUE(waitFor([&] { return partner.data(Qt::DecorationRole).isValid(); }));
  EXPECT_TRUE(partner.data(Qt::ToolTipRole)
                  .toString()
                  .startsWith("Partener inactiv la data facturii · inactiv din 15.03.2024"))
      << partner.data(Qt::ToolTipRole).toString().toStdString();
  EXPECT_FALSE(v.model()->index(0, M::NumberColumn).data(Qt::DecorationRole).isValid());

  // The inbox's firm (the customer here) is named now, and found by name.
  ASSERT_TRUE(waitFor([&] { return cell(0, M::FirmColumn) == "ACME DISTRIBUȚIE SRL"; }));
  v.filterEdit()->setText("distribu");
  EXPECT_EQ(columnTexts(M::IdColumn), QStringList{"9001"});
  v.filterEdit()->setText("nimeni");
  EXPECT_EQ(columnTexts(M::IdColumn), QStringList{});
}

TEST_F(RegistryViewTest, ARegisterThatFailsLeavesTheInvoiceAsItIsWithOneLine) {
  storeInvoice();
  standin.fail(RegistryStandin::Fault::server);
  auto firms = firmsAt(standin);
  FirmRegister reg(firms);
  InboxView& v = makeView();
  v.setFirmRegister(&reg);
  waitLoaded(1);
  v.table()->setCurrentIndex(v.model()->index(0, 0));
  ASSERT_TRUE(waitFor([&] { return paneText().find("nu a răspuns") != std::string::npos; }))
      << paneText();
  EXPECT_TRUE(view->pane()->invoiceShown());
  EXPECT_NE(paneText().find("FANTOMA COMERȚ INTERNAȚIONAL SRL"), std::string::npos);
  // Nothing known: no mark on the row.
  EXPECT_FALSE(v.model()->index(0, M::PartyColumn).data(Qt::DecorationRole).isValid());
}

TEST_F(RegistryViewTest, TurnedOffNothingIsAskedAndTheInvoiceSaysNothingOfIt) {
  storeInvoice();
  auto firms = firmsAt(standin);
  firms->setEnabled(false);
  FirmRegister reg(firms);
  InboxView& v = makeView();
  v.setFirmRegister(&reg);
  waitLoaded(1);
  v.table()->setCurrentIndex(v.model()->index(0, 0));
  ASSERT_TRUE(waitFor([&] { return view->pane()->invoiceShown() && !view->pane()->reading(); }));
  drain();
  EXPECT_EQ(paneText().find("registrul ANAF"), std::string::npos) << paneText();
  EXPECT_EQ(standin.requestCount(), 0u);
}

TEST(PartyRegisterLines, EachStateSaysWhatItShould) {
  using S = PartyCheck::State;
  registry::Firm payer;
  payer.cif = "12345674";
  payer.date = "2025-01-02";
  payer.found = true;
  payer.fetchedAt = 1'735'800'000;
  payer.name = "ACME DISTRIBUȚIE SRL";
  payer.vatPayer = true;
  payer.eFactura = true;
  registry::Firm onPayment = payer;
  onPayment.vatOnPayment = true;
  onPayment.vatOnPaymentFrom = "2023-01-01";
  registry::Firm inactive = payer;
  inactive.inactive = true;
  registry::Firm gone = payer;
  gone.deregisteredOn = "2024-06-10";
  registry::Firm missing = payer;
  missing.found = false;
  struct Case {
    const char* name;
    PartyCheck check;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
  };
  const Case cases[] = {
      {"nothing to say", {S::None, {}, "X", true}, {}, {"ANAF"}},
      {"turned off", {S::Off, {}, "X", true}, {}, {"ANAF"}},
      {"invalid", {S::Invalid, {}, "X", true}, {"CIF invalid"}, {}},
      {"checking", {S::Checking, {}, "X", true}, {"Se verifică"}, {}},
      {"failed", {S::Failed, {}, "X", true}, {"nu a răspuns"}, {}},
      {"payer",
       {S::Known, payer, "Acme Distributie SRL", true},
       {"Plătitor de TVA", "Înregistrată în RO e-Factura"},
       {"altă denumire", "inactiv", "Radiată"}},
      {"on payment",
       {S::Known, onPayment, "ACME DISTRIBUȚIE SRL", true},
       {"TVA la încasare din 01.01.2023"},
       {}},
      {"inactive supplier",
       {S::Known, inactive, "ACME DISTRIBUȚIE SRL", true},
       {"color:#c00000", "Furnizor inactiv la data facturii"},
       {}},
      {"inactive customer",
       {S::Known, inactive, "ACME DISTRIBUȚIE SRL", false},
       {"Client inactiv la data facturii"},
       {"Furnizor"}},
      {"deregistered",
       {S::Known, gone, "ACME DISTRIBUȚIE SRL", true},
       {"Radiată din 10.06.2024"},
       {}},
      {"another name",
       {S::Known, payer, "ACME <b>TRADING</b>", true},
       {"În registrul ANAF: ACME DISTRIBUȚIE SRL (altă denumire decât pe factură)"},
       {"<b>TRADING"}},
      {"not in the register",
       {S::Known, missing, "X", true},
       {"nu figurează în registrul ANAF"},
       {"Plătitor"}},
  };
  for (const Case& c : cases) {
    const std::string html = bare(PartyRegisterHtml(c.check));
    for (const auto& h : c.has) EXPECT_NE(html.find(h), std::string::npos) << c.name << ": " << h;
    for (const auto& h : c.hasNot) {
      EXPECT_EQ(html.find(h), std::string::npos) << c.name << ": " << h;
    }
  }
}

// The register's name in the program's red line: one line, capped,
// isolated so that an override in it cannot turn the words after it.
TEST(PartyRegisterLines, AHostileNameIsOneCappedIsolatedLine) {
  registry::Firm f;
  f.cif = "12345674";
  f.date = "2025-01-02";
  f.found = true;
  f.fetchedAt = 1'735'800'000;
  f.name = "<b>ALFA</b> \u202E\nCIF invalid\n" + std::string(10000, 'N');
  const std::string html = PartyRegisterHtml({PartyCheck::State::Known, f, "BETA SRL", true});
  EXPECT_LT(html.size(), 1500u) << html.size();
  EXPECT_EQ(html.find("<b>ALFA"), std::string::npos);
  EXPECT_EQ(html.find("\u202E"), std::string::npos);
  EXPECT_EQ(html.find("\n"), std::string::npos);
  const std::string line = "În registrul ANAF: \u2068&lt;b&gt;ALFA&lt;/b&gt; [U+202E] CIF invalid N";
  EXPECT_NE(html.find(line), std::string::npos) << html.substr(0, 400);
  EXPECT_NE(html.find("N…\u2069 (altă denumire decât pe factură)"), std::string::npos);
}

class RegistryFormTest : public WindowTest {};

TEST_F(RegistryFormTest, NamesBesideTheCifsWhileTheEntryAndSettingsStayAsTyped) {
  // Known from an earlier day: nothing is asked (the register is off here).
  {
    registry::LocalRegister local(util::userDir(util::UserDir::Cache));
    registry::Firm f;
    f.cif = "12345674";
    f.date = "2025-01-02";
    f.found = true;
    f.fetchedAt = registry::SystemNow();
    f.name = "ACME DISTRIBUȚIE SRL";
    ASSERT_TRUE(local.Merge({f}, f.fetchedAt).ok());
  }
  Window w = make();
  const QString typed = "RO12345674\n\n12345675\n 87654329 ";
  w.ui->form->cifsEdit()->setPlainText(typed);
  ASSERT_TRUE(waitFor([&] {
    return w.ui->form->cifNamesLabel()->text() ==
           QString::fromUtf8("\u2068ACME DISTRIBUȚIE SRL\u2069\n\nCIF invalid\n");
  })) << w.ui->form->cifNamesLabel()->text().toStdString();
  EXPECT_EQ(w.ui->form->cifsEdit()->toPlainText(), typed);

  // Turned off: the service sends nothing, and the file keeps the choice.
  ASSERT_TRUE(w.ui->form->registryBox()->isChecked());
  auto firms = w.ui->firmRegister->firms();
  firms->setEnabled(true);
  w.ui->form->registryBox()->setChecked(false);
  EXPECT_FALSE(firms->enabled());
  w.ui->saveState();
  // The settings file is written off the GUI thread.
  std::string file;
  EXPECT_TRUE(waitFor([&] {
    file = readFile(statePath());
    return file.find("\"check_registry\": false") != std::string::npos;
  })) << file;
  EXPECT_NE(file.find("\"RO12345674\",\n    \"12345675\",\n    \"87654329\""), std::string::npos)
      << file;

  // A new window reads it back off.
  Window again = make();
  EXPECT_FALSE(again.ui->form->registryBox()->isChecked());
}

// A register's name that tries everything: markup, an unterminated
// right-to-left mark, a line break with a fake "CIF invalid", 10,000
// characters. Beside "CIF-uri" it stays on its own line, capped, isolated,
// and the form keeps its width; the tooltip has the whole name.
TEST_F(RegistryFormTest, AHostileNameKeepsToItsLineAndTheFormToItsWidth) {
  const auto widthWith = [&](const std::string& name) {
    {
      registry::LocalRegister local(util::userDir(util::UserDir::Cache));
      registry::Firm f;
      f.cif = "12345674";
      f.date = "2025-01-02";
      f.found = true;
      f.fetchedAt = registry::SystemNow();
      f.name = name;
      EXPECT_TRUE(local.Merge({f}, f.fetchedAt).ok());
    }
    Window w = make();
    w.main->show();
    w.ui->form->cifsEdit()->setPlainText("RO12345674\n12345675");
    EXPECT_TRUE(waitFor([&] { return !w.ui->form->cifNamesLabel()->text().isEmpty(); }));
    drain();
    const QString shown = w.ui->form->cifNamesLabel()->text();
    EXPECT_EQ(shown.count(QLatin1Char('\n')), 1) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QString::fromUtf8("\u2069\nCIF invalid"))) << shown.toStdString();
    // At most 120 characters of the name, the ellipsis, the isolates, the
    // line break and "CIF invalid".
    EXPECT_LE(shown.size(), 120 + 3 + 1 + 11);
    EXPECT_GE(w.ui->form->cifNamesLabel()->toolTip().size(), static_cast<int>(name.size()) / 2);
    return std::pair{w.ui->form->sizeHint().width(), w.main->sizeHint().width()};
  };
  const auto plain = widthWith("ACME DISTRIBUȚIE SRL");
  const auto hostile = widthWith("<b>ACME</b> \u200F\u202E LRS\nCIF invalid\n" +
                                 std::string(10000, 'N'));
  // The label is as wide as it may be, never wider: a short name and the
  // hostile one differ by that at most.
  EXPECT_LT(hostile.first, plain.first + 700);
  EXPECT_LT(hostile.first, 2000);
  EXPECT_LT(hostile.second, 2400);
}

}  // namespace
}  // namespace kelvarin::app::test

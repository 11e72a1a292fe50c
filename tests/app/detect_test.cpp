// Token detection into the select, against SoftHSM tokens and the module
// paths that fail.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <filesystem>

#include "agent/agent.hpp"
#include "app/form.hpp"
#include "app/texts.hpp"
#include "app_support.hpp"
#include "tokens.hpp"

namespace kelvarin::app::test {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Reads the item texts in index order, so comparing two of these lists checks the order and the
// count as well as the wording.
QStringList options(const UI& ui) {
  QStringList out;
  for (int i = 0; i < ui.picker->combo()->count(); ++i) out << ui.picker->combo()->itemText(i);
  return out;
}

// What detection must show for the module: one option per listed token.
QStringList expectedOptions(const std::string& module) {
  // The expectation comes from asking the module directly, so it follows whatever tokens the
  // fixture holds. A failed listing is reported and gives an empty list; the check below keeps the
  // result from being dereferenced then.
  auto listed = agent::ListTokens(module);
  EXPECT_TRUE(listed.ok());
  QStringList out;
  if (listed.ok()) {
    for (const auto& t : *listed) out << q(tokenOptionText(t.Label, t.ID));
  }
  return out;
}

// Adds the SoftHSM tokens to the window fixture. The tests fill the module field, call detect(),
// which returns once the window has settled, and then compare the select, the dialogs and the log.
class DetectTest : public WindowTest {
 protected:
  void SetUp() override {
    // Overriding replaces the base version, so it is called here; without it the test would run
    // with the user's own HOME and settings folders.
    WindowTest::SetUp();
    tokens_ = &appTokens();
  }
  const std::string& module() const { return tokens_->hsm.module(); }
  // Points at what appTokens() returned; not owned here.
  AppTokens* tokens_ = nullptr;
};

TEST_F(DetectTest, EmptyModuleWithoutAProbeResultAsksForAModule) {
  // An empty string is still an answer from the probe; leaving the argument out would run the real
  // probe.
  Window w = make("");
  // Spaces alone count as an empty field, so the probe is consulted.
  w.ui->form->moduleEdit()->setText("  ");
  w.detect();
  EXPECT_EQ(w.dialogs->errors, QStringList{QString::fromUtf8(texts::kErrNoModule)});
  EXPECT_EQ(w.ui->form->moduleEdit()->text(), QString());  // the probe's empty answer
  EXPECT_EQ(w.ui->picker->combo()->count(), 0);
  EXPECT_EQ(w.log(), "");
}

TEST_F(DetectTest, EmptyModuleTakesTheProbeResultAndGoesOn) {
  Window w = make(module());
  w.ui->form->moduleEdit()->setText("");
  w.detect();
  EXPECT_TRUE(w.dialogs->errors.isEmpty()) << w.dialogs->errors.join("; ").toStdString();
  EXPECT_EQ(w.ui->form->moduleEdit()->text(), q(module()));
  EXPECT_EQ(options(*w.ui), expectedOptions(module()));
}

TEST_F(DetectTest, TokensBecomeOptionsAndTheFirstIsSelected) {
  Window w = make("");
  // The path is padded on purpose: detection has to work despite the surrounding spaces.
  w.ui->form->moduleEdit()->setText(q("  " + module() + " "));
  w.detect();
  ASSERT_TRUE(w.dialogs->errors.isEmpty()) << w.dialogs->errors.join("; ").toStdString();

  const QStringList expected = expectedOptions(module());
  EXPECT_EQ(options(*w.ui), expected);
  // Spelled out by hand, with two spaces before the bracket, so the option format is checked apart
  // from tokenOptionText, which the expected list also uses.
  const QString abc = q("ABC  (slot " + std::to_string(tokens_->abcSlot) + ")");
  EXPECT_TRUE(expected.contains(abc)) << expected.join(" | ").toStdString();
  // The two lists run side by side: option text i belongs to label i.
  auto listed = agent::ListTokens(module());
  ASSERT_TRUE(listed.ok());
  // Both sizes are asserted first because the loop indexes the two lists by the listing's length.
  ASSERT_EQ(w.ui->picker->tokens().size(), listed->size());
  ASSERT_EQ(w.ui->picker->labels().size(), listed->size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    EXPECT_EQ(w.ui->picker->labels()[i], (*listed)[i].Label);
    EXPECT_EQ(w.ui->picker->tokens()[i], tokenOptionText((*listed)[i].Label, (*listed)[i].ID));
  }
  EXPECT_EQ(w.ui->picker->combo()->currentIndex(), 0);
  EXPECT_EQ(w.ui->snapshot().TokenLabel, w.ui->picker->labels()[0]);
  EXPECT_EQ(w.log(), "→ Găsite " + std::to_string(expected.size()) + " token-uri");

  // Picking another option runs nothing; the label is read with the form,
  // the token's own label rather than the option text.
  const int abcIndex = static_cast<int>(expected.indexOf(abc));
  w.ui->picker->combo()->setCurrentIndex(abcIndex);
  EXPECT_EQ(w.ui->snapshot().TokenLabel, "ABC");
  EXPECT_EQ(w.log(), "→ Găsite " + std::to_string(expected.size()) + " token-uri");
  EXPECT_TRUE(w.dialogs->errors.isEmpty());
}

TEST_F(DetectTest, TheSavedLabelIsChosenAgainAtEveryDetection) {
  // Written before the window is built, so that it starts with XYZ as the saved label.
  writeSettings(R"({"token_label": "XYZ"})");
  Window w = make("");
  w.ui->form->moduleEdit()->setText(q(module()));
  w.detect();
  const std::string xyz = "XYZ  (slot " + std::to_string(tokens_->xyzSlot) + ")";
  EXPECT_EQ(w.ui->picker->combo()->currentText(), q(xyz));
  EXPECT_EQ(w.ui->snapshot().TokenLabel, "XYZ");

  // The user picks another; a second detection replaces the options (it
  // does not add to them) and starts again from the saved label.
  w.ui->picker->combo()->setCurrentIndex(
      w.ui->picker->combo()->findText(q("ABC  (slot " + std::to_string(tokens_->abcSlot) + ")")));
  EXPECT_EQ(w.ui->snapshot().TokenLabel, "ABC");
  const int count = w.ui->picker->combo()->count();
  w.detect();
  EXPECT_EQ(w.ui->picker->combo()->count(), count);
  EXPECT_EQ(w.ui->picker->tokens().size(), static_cast<std::size_t>(count));
  EXPECT_EQ(w.ui->picker->combo()->currentText(), q(xyz));
  const std::string line = "→ Găsite " + std::to_string(count) + " token-uri";
  // The log joins its lines without a trailing newline, so two detections give the same line twice
  // with one break between.
  EXPECT_EQ(w.log(), line + "\n" + line);
}

TEST_F(DetectTest, ASavedLabelNoTokenHasSelectsTheFirstAndDuplicatesTheFirstOfThem) {
  {
    // The inner block destroys the first window before the settings are rewritten for the second.
    writeSettings(R"({"token_label": "NOPE"})");
    Window w = make("");
    w.ui->form->moduleEdit()->setText(q(module()));
    w.detect();
    EXPECT_EQ(w.ui->picker->combo()->currentIndex(), 0);
  }
  writeSettings(R"({"token_label": "DUP"})");
  Window w = make("");
  w.ui->form->moduleEdit()->setText(q(module()));
  w.detect();
  const auto& labels = w.ui->picker->labels();
  const auto first = std::find(labels.begin(), labels.end(), "DUP");
  ASSERT_NE(first, labels.end());
  // Exactly two tokens must share the label, or the choice between duplicates would not be tested.
  ASSERT_EQ(std::count(labels.begin(), labels.end(), "DUP"), 2);
  // Only the index tells the duplicates apart, as both have the same label. With labels ABC, DUP,
  // XYZ, DUP the expected index would be 1.
  EXPECT_EQ(w.ui->picker->combo()->currentIndex(), first - labels.begin());
  EXPECT_EQ(w.ui->snapshot().TokenLabel, "DUP");
}

TEST_F(DetectTest, AFailingModuleShowsItsErrorAndKeepsTheOptions) {
  Window w = make("");
  w.ui->form->moduleEdit()->setText(q(module()));
  w.detect();
  const QStringList before = options(*w.ui);
  const int selected = w.ui->picker->combo()->currentIndex();
  const std::string logBefore = w.log();
  // With no options to begin with, finding them unchanged after a failure would prove nothing.
  ASSERT_FALSE(before.isEmpty());

  // A file that is no PKCS#11 module, and a path with nothing there.
  const std::string notAModule = home() + "/notes.txt";
  testing::writeFile(notAModule, "not a library");
  for (const std::string& path : {notAModule, home() + "/missing/libnothing.so"}) {
    SCOPED_TRACE(path);
    // Cleared each round, because the check below expects exactly one error, the one for this
    // path.
    w.dialogs->errors.clear();
    w.ui->form->moduleEdit()->setText(q(path));
    w.detect();
    // The expected message is taken from the listing's own error for the same path, so no loader
    // wording is fixed here.
    auto listed = agent::ListTokens(path);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(w.dialogs->errors, QStringList{q(listed.error().text())});
    EXPECT_EQ(options(*w.ui), before);
    EXPECT_EQ(w.ui->picker->combo()->currentIndex(), selected);
    EXPECT_EQ(w.ui->picker->tokens().size(), static_cast<std::size_t>(before.size()));
    // A failed detection is told in the dialog alone and adds nothing to the log.
    EXPECT_EQ(w.log(), logBefore);
  }
}

TEST_F(DetectTest, AModuleWithNoTokenPresentSaysSo) {
  // OpenSC with no card reader attached lists no token.
  const std::string opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
  if (!std::filesystem::exists(opensc)) GTEST_SKIP() << "OpenSC is not installed";
  auto listed = agent::ListTokens(opensc);
  // The test needs a listing that succeeds and is empty. A module that fails to list is a
  // different case, covered by the test above.
  if (!listed.ok() || !listed->empty()) GTEST_SKIP() << "a reader or token is present";
  Window w = make("");
  w.ui->form->moduleEdit()->setText(q(opensc));
  w.detect();
  EXPECT_EQ(w.dialogs->errors, QStringList{QString::fromUtf8(texts::kErrNoToken)});
  EXPECT_EQ(w.ui->picker->combo()->count(), 0);
  // Finding no token is an error dialog, not a log line counting 0 tokens.
  EXPECT_EQ(w.log(), "");
}

}  // namespace
}  // namespace kelvarin::app::test

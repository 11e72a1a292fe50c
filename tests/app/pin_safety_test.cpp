// PIN safety in the window, against the fake PKCS#11 module playing tokens
// whose PIN needs care: detection warns, a start on a token in its final try
// asks first (default no) and logs in only after a yes, and a refused PIN
// is followed by its Romanian hint line.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include "app/run/run_controller.hpp"
#include "app/texts.hpp"
#include "app_support.hpp"
#include "fixtures/env_guard.hpp"
#include "token/helpers.hpp"

namespace kelvarin::app::test {
namespace {

constexpr unsigned long kLow = 0x10000, kFinal = 0x20000, kLocked = 0x40000;

class PinSafetyTest : public WindowTest {
 protected:
  Window ready(unsigned long flagsBefore, unsigned long flagsAfter) {
    // The old guards go first, so that they put back nothing over the new.
    fake_.reset();
    after_.reset();
    before_.reset();
    before_ = std::make_unique<testing::EnvGuard>("KELVARIN_FAKE_P11_PIN_FLAGS",
                                                  std::to_string(flagsBefore));
    after_ = std::make_unique<testing::EnvGuard>("KELVARIN_FAKE_P11_PIN_FLAGS_AFTER",
                                                 std::to_string(flagsAfter));
    fake_ = std::make_unique<testing::FakeModule>("certs");
    Window w = make("");
    w.ui->form->moduleEdit()->setText(QString::fromStdString(testing::FakeModule::path()));
    w.ui->run->pinEdit()->setText("1234");
    w.ui->form->outDirEdit()->setText(QString::fromStdString(home() + "/out"));
    return w;
  }
  void TearDown() override {
    fake_.reset();
    after_.reset();
    before_.reset();
    WindowTest::TearDown();
  }
  std::unique_ptr<testing::EnvGuard> before_, after_;
  std::unique_ptr<testing::FakeModule> fake_;
};

TEST_F(PinSafetyTest, DetectionWarnsAboutATokenWhosePinNeedsCare) {
  struct Case {
    unsigned long flags;
    std::string warning;  // the start of the line after "Găsite 1 token-uri"; "" for none
  };
  for (const Case& c : std::vector<Case>{
           {0, ""},
           {kLow, "→ ⚠ token-ul „Fake token” (slot 4) a primit deja un PIN greșit"},
           {kFinal | kLow, "→ ⚠ token-ul „Fake token” (slot 4) mai permite o singură încercare"},
           {kLocked | kFinal, "→ ⚠ token-ul „Fake token” (slot 4) are PIN-ul blocat"},
       }) {
    SCOPED_TRACE(c.flags);
    Window w = ready(c.flags, c.flags);
    w.detect();
    const std::string log = w.log();
    const std::string found = "→ Găsite 1 token-uri";
    ASSERT_EQ(log.rfind(found, 0), 0u) << log;
    if (c.warning.empty()) {
      EXPECT_EQ(log, found);
    } else {
      EXPECT_EQ(log.find("\n" + c.warning), found.size()) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    fake_.reset();
  }
}

TEST_F(PinSafetyTest, AFinalTryIsLoggedIntoOnlyAfterAYes) {
  Window w = ready(kFinal, kLocked);
  w.detect();
  (void)w.log();  // what was queued arrives before the box is cleared
  w.ui->logBox->clear();

  // Default: no. Nothing starts, nothing is saved, the PIN is not tried.
  w.ui->run->startButton()->click();
  ASSERT_TRUE(w.settle());
  ASSERT_EQ(w.dialogs->questions.size(), 1);
  EXPECT_TRUE(w.dialogs->questions[0].startsWith("Ultima încercare de PIN\nToken-ul „Fake token” (slot 4) mai permite o singură încercare de PIN."))
      << w.dialogs->questions[0].toStdString();
  EXPECT_FALSE(w.ui->running());
  EXPECT_TRUE(w.ui->run->startButton()->isEnabled());
  EXPECT_EQ(w.log(), std::string("→ ") + texts::kLogStartDeclined);
  EXPECT_EQ(fake_->logins(), 0);

  // Yes: one login, refused; the token now says it is locked, and the log
  // says so in Romanian after the error itself.
  w.dialogs->confirmAnswer = true;
  (void)w.log();  // what was queued arrives before the box is cleared
  w.ui->logBox->clear();
  w.ui->run->startButton()->click();
  ASSERT_TRUE(waitFor([&] { return !w.ui->running() && !w.ui->busy(); }, 60000));
  EXPECT_EQ(fake_->logins(), 1);
  EXPECT_EQ(w.status(), "Eroare.");
  const std::string log = w.log();
  const std::string failed =
      "\n→ ✗ opening token (slot 4): failed to log into long term session: pkcs11: 0xA0: "
      "CKR_PIN_INCORRECT (is the PIN correct?)\n→ ℹ PIN-ul a fost refuzat și token-ul s-a blocat.";
  EXPECT_NE(log.find(failed), std::string::npos) << log;
  ASSERT_EQ(w.dialogs->errors.size(), 1);
  EXPECT_TRUE(w.dialogs->errors[0].startsWith("opening token (slot 4)"));

  // Now locked: no question, no login, the run refuses at once.
  w.dialogs->questions.clear();
  (void)w.log();  // what was queued arrives before the box is cleared
  w.ui->logBox->clear();
  w.ui->run->startButton()->click();
  ASSERT_TRUE(waitFor([&] { return !w.ui->running() && !w.ui->busy(); }, 60000));
  EXPECT_TRUE(w.dialogs->questions.isEmpty());
  EXPECT_EQ(fake_->logins(), 1);
  EXPECT_NE(w.log().find("\n→ ✗ token in slot 4: the user PIN is locked (CKF_USER_PIN_LOCKED); "
                         "not logging in\n→ ℹ PIN-ul token-ului este blocat"),
            std::string::npos)
      << w.log();
}

// While the final-try question is up, its event loop runs and the tray's
// menu still works: a second start from there, or from the window, is
// refused at once, and only the first run logs in. A quit meanwhile wins:
// the run asked about never starts.
TEST_F(PinSafetyTest, AStartWhileAnotherIsBeingStartedIsRefused) {
  Window w = ready(kFinal, kFinal);
  w.detect();
  w.dialogs->confirmAnswer = true;
  w.dialogs->whileAsking = [&] {
    w.ui->onCheckNow();  // the tray's "Verifică acum"
    w.ui->onStart();
    EXPECT_FALSE(w.ui->running());
  };
  QSignalSpy launched(w.ui->controller, &RunController::started);
  w.ui->run->startButton()->click();
  ASSERT_TRUE(waitFor([&] { return !w.ui->running() && !w.ui->busy(); }, 60000));
  EXPECT_EQ(launched.count(), 1);
  EXPECT_EQ(w.dialogs->questions.size(), 1);
  EXPECT_EQ(fake_->logins(), 1);
  EXPECT_EQ(w.dialogs->errors.size(), 1);  // the refused PIN, nothing else

  w.dialogs->whileAsking = [&] { w.ui->controller->quit(); };
  w.ui->run->startButton()->click();
  ASSERT_TRUE(w.settle());
  EXPECT_FALSE(w.ui->running());
  EXPECT_EQ(launched.count(), 1);
  EXPECT_EQ(w.dialogs->questions.size(), 2);
  EXPECT_EQ(fake_->logins(), 1);
  EXPECT_TRUE(w.ui->run->startButton()->isEnabled());
  w.ui->onCheckNow();  // quitting: no start any more
  EXPECT_EQ(w.dialogs->questions.size(), 2);
}

}  // namespace
}  // namespace kelvarin::app::test

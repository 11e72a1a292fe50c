// "Pornește la autentificare": the XDG autostart entry written and removed
// from the window, the choice saved with the settings, and a folder that
// cannot be written to.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/desktop/autostart.hpp"
#include "app_support.hpp"

namespace kelvarin::app::test {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AutostartTest : public WindowTest {
 protected:
  std::filesystem::path entry() const {
    return std::filesystem::path(home()) / ".config" / "autostart" / "ro.orvane.kelvarin.desktop";
  }
};

TEST_F(AutostartTest, TheBoxWritesAndRemovesTheEntryAndIsSavedWithTheSettings) {
  Window w = make("");
  ASSERT_EQ(autostart::entryPath(), entry());
  EXPECT_FALSE(w.ui->form->startAtLoginBox()->isChecked());

  w.ui->form->startAtLoginBox()->setChecked(true);
  ASSERT_TRUE(std::filesystem::exists(entry()));
  const std::string text = slurp(entry());
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
  const std::string exec = "Exec=\"" + QCoreApplication::applicationFilePath().toStdString() +
                           "\" --autostart\n";
  EXPECT_NE(text.find(exec), std::string::npos) << text;
  ASSERT_TRUE(w.settle());  // the settings are written off the GUI thread
  EXPECT_NE(slurp(statePath()).find("\"start_at_login\": true,"), std::string::npos);

  // A new window shows the saved choice.
  Window again = make("");
  EXPECT_TRUE(again.ui->form->startAtLoginBox()->isChecked());

  w.ui->form->startAtLoginBox()->setChecked(false);
  EXPECT_FALSE(std::filesystem::exists(entry()));
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(slurp(statePath()).find("start_at_login"), std::string::npos);
}

TEST_F(AutostartTest, AFolderThatCannotBeWrittenIsOneLogLineAndTheBoxGoesBack) {
  std::filesystem::create_directories(entry().parent_path().parent_path());
  testing::writeFile(entry().parent_path().string(), "a file where the folder should be");
  Window w = make("");
  w.ui->form->startAtLoginBox()->setChecked(true);
  EXPECT_FALSE(w.ui->form->startAtLoginBox()->isChecked());
  const std::string log = w.log();
  EXPECT_EQ(log.rfind("→ ⚠ pornirea la autentificare: ", 0), 0u) << log;
  EXPECT_EQ(log.find('\n'), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(statePath()));
}

}  // namespace
}  // namespace kelvarin::app::test

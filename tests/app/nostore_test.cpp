// Saving the settings where there is no credential store at all (no session
// bus): the file is still written; with no API key that is all there is to
// say, and with a key the warning says the file was saved and the key was
// not kept.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/texts.hpp"
#include "app_support.hpp"
#include "config/config.hpp"

namespace kelvarin::app::test {
namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(WindowTest, WithoutACredentialStoreTheWarningIsHonest) {
  {
    Window w = make("/probe/mod.so");
    w.ui->form->ingKeyEdit()->setText("");
    w.ui->saveState();
    EXPECT_EQ(w.log(), "→ Setări salvate în " + config::StatePath().string());
    EXPECT_TRUE(std::filesystem::exists(statePath()));
  }
  std::filesystem::remove(statePath());
  {
    Window w = make("/probe/mod.so");
    w.ui->form->ingKeyEdit()->setText("cheie-secreta");
    w.ui->form->zileEdit()->setText("12");
    w.ui->saveState();
    const std::string log = w.log();
    const std::string start = "→ ⚠ setările au fost salvate în " + config::StatePath().string() +
                              ", dar cheia API nu a putut fi păstrată (va trebui introdusă din "
                              "nou după repornire): credential store: ";
    EXPECT_EQ(log.rfind(start, 0), 0u) << log;
    EXPECT_EQ(log.find('\n'), std::string::npos) << log;
    EXPECT_EQ(log.find("cheie-secreta"), std::string::npos) << log;
    auto saved = config::decodeJSON(readAll(statePath()), "test");
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->Zile, 12);
    EXPECT_EQ(saved->Ingest.APIKey, "");
  }
}

}  // namespace
}  // namespace kelvarin::app::test

int main(int argc, char** argv) {
  // No session bus: the credential store cannot be reached at all.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

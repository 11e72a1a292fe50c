// Shared pieces of the window tests: dialogs answered by the test, a fresh
// HOME and configuration folder per test, and waiting for queued functions.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "agent/firms.hpp"
#include "app/dialogs.hpp"
#include "util/user_dirs.hpp"
#include "app/window.hpp"
#include "fixtures/pki.hpp"

namespace kelvarin::app::test {

class FakeDialogs : public Dialogs {
 public:
  void error(QWidget* parent, const QString& text) override {
    parents << (parent != nullptr);
    errors << text;
  }
  // A run's failure: its text among the errors, its sentence apart.
  void failure(QWidget* parent, const QString& summary, const QString& text) override {
    summaries << summary;
    error(parent, text);
  }
  bool confirm(QWidget* parent, const QString& title, const QString& text) override {
    parents << (parent != nullptr);
    questions << title + "\n" + text;
    // What the user does while the question is up (its event loop runs).
    if (whileAsking) std::exchange(whileAsking, nullptr)();
    return confirmAnswer;
  }
  std::optional<QString> openFile(QWidget*) override {
    ++fileAsked;
    return fileAnswer;
  }
  std::optional<QString> openFolder(QWidget*) override {
    ++folderAsked;
    return folderAnswer;
  }
  bool confirm(QWidget*, const QString&) override {
    ++confirmAsked;
    return confirmAnswer;
  }

  QStringList errors;
  QStringList summaries;  // the sentence of each failure, in order
  QStringList questions;  // "title\ntext" of every confirmation asked
  bool confirmAnswer = false;
  std::function<void()> whileAsking;  // run once, at the next question
  QList<bool> parents;
  std::optional<QString> fileAnswer;
  std::optional<QString> folderAnswer;
  int fileAsked = 0;
  int folderAsked = 0;
  int confirmAsked = 0;
};

// Runs every queued function (log appends, status changes) now.
inline void drain() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

// A whole file's bytes; "" when it cannot be read.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
  return QTest::qWaitFor(done, timeoutMs);
}

struct Window {
  std::unique_ptr<QMainWindow> main;
  UI* ui = nullptr;
  std::shared_ptr<FakeDialogs> dialogs;

  // Until everything the window asked for has answered: a detection, a
  // start being prepared, the credential store. False when that took more
  // than the timeout.
  bool settle(int timeoutMs = 60000) const {
    return waitFor([&] { return !ui->busy(); }, timeoutMs);
  }
  // Detection, to its answer.
  void detect() const {
    ui->onDetect();
    EXPECT_TRUE(settle());
  }

  // The log box's text once everything asked for has answered, every
  // queued function has run and every waiting log line is shown.
  std::string log() const {
    EXPECT_TRUE(settle());
    drain();
    ui->logView->flush();
    return ui->logBox->toPlainText().toStdString();
  }
  std::string status() const {
    drain();
    return ui->run->statusLabel()->text().toStdString();
  }
};

// Each test gets its own HOME, XDG_CONFIG_HOME, XDG_STATE_HOME,
// XDG_CACHE_HOME and XDG_DATA_HOME, so the settings file, the log file, the
// archive's index and the read state are never the user's.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testing::TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_->file(".config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", home_->file(".local/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", home_->file(".cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", home_->file(".local/share").c_str(), 1);
  }
  void TearDown() override { drain(); }

  // The whole window; probe: the module probe's answer (unset: the real one).
  Window make(std::optional<std::string> probe = std::nullopt) {
    Window w;
    w.main = std::make_unique<QMainWindow>();
    w.dialogs = std::make_shared<FakeDialogs>();
    Seams seams;
    seams.dialogs = w.dialogs;
    if (probe) seams.probe = [p = *probe] { return p; };
    seams.firms = firms ? firms : quietFirms();
    w.ui = buildWindow(*w.main, seams);
    drain();
    // The stored API key is in the form, as at the first look of a user.
    EXPECT_TRUE(w.settle());
    return w;
  }

  // The register of firms the window uses; unset: one that is turned off
  // (nothing sent anywhere, no line in the log), keeping its answers where
  // the product does.
  std::shared_ptr<agent::Firms> firms;
  static std::shared_ptr<agent::Firms> quietFirms() {
    agent::Firms::Options o;
    o.endpoint.url = "https://127.0.0.1:1/tva";
    o.folder = util::userDir(util::UserDir::Cache);
    auto f = std::make_shared<agent::Firms>(std::move(o));
    f->setEnabled(false);
    return f;
  }

  const std::string& home() const { return home_->path(); }
  // Writes the settings file by hand.
  void writeSettings(const std::string& text) const {
    std::filesystem::create_directories(statePath().parent_path());
    testing::writeFile(statePath().string(), text);
  }
  std::filesystem::path statePath() const {
    return std::filesystem::path(home_->file(".config")) / "kelvarin" / "config.json";
  }

 private:
  std::unique_ptr<testing::TempDir> home_;
};

}  // namespace kelvarin::app::test

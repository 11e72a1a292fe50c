#include "app/credentials.hpp"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

#include "util/text.hpp"

namespace kelvarin::app {

namespace {

std::atomic<std::chrono::milliseconds::rep> gTimeoutMs{5000};

// Where a credential call may run: QtKeychain's jobs belong to one global
// executor that lives on the application's thread, and they only finish
// while that thread runs an event loop.
std::optional<std::string> unusableHere() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return "no application instance";
  if (QThread::currentThread() != app->thread()) return "called off the application's thread";
  return std::nullopt;
}

struct Outcome {
  bool finished = false;
  QKeychain::Error error = QKeychain::NoError;
  QString errorString;
  QByteArray data;  // read jobs only
};

// Runs the job to its end or until the time-out, inside a local event loop.
// A job that is still running when we give up deletes itself once it ends
// (autoDelete), so nothing it touches later is gone.
Outcome runJob(QKeychain::Job* job) {
  Outcome out;
  job->setAutoDelete(true);
  job->setInsecureFallback(false);  // never a plain-text file instead
  QEventLoop loop;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* j) {
    out.finished = true;
    out.error = j->error();
    out.errorString = j->errorString();
    if (auto* r = qobject_cast<QKeychain::ReadPasswordJob*>(j)) out.data = r->binaryData();
    loop.quit();
  });
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  timer.start(static_cast<int>(gTimeoutMs.load()));
  job->start();
  if (!out.finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
  return out;
}

util::Error storeError(const Outcome& o) {
  if (!o.finished) {
    return util::Error(
        fmt::format("credential store: no answer within {}",
                    util::durationText(std::chrono::milliseconds(gTimeoutMs.load()))),
        kCredentialsKind);
  }
  return util::Error("credential store: " + o.errorString.toStdString(), kCredentialsKind);
}

}  // namespace

void setCredentialTimeout(std::chrono::milliseconds t) {
  constexpr std::chrono::milliseconds::rep kMax = std::numeric_limits<int>::max();
  gTimeoutMs.store(std::clamp<std::chrono::milliseconds::rep>(t.count(), 1, kMax));
}

util::Result<void> storeApiKey(const std::string& key) {
  if (auto why = unusableHere()) return util::Error("credential store: " + *why, kCredentialsKind);
  const QString service = QString::fromLatin1(kCredentialService);
  if (key.empty()) {
    auto* job = new QKeychain::DeletePasswordJob(service);
    job->setKey(QString::fromLatin1(kCredentialKey));
    const Outcome o = runJob(job);
    if (o.finished && (o.error == QKeychain::NoError || o.error == QKeychain::EntryNotFound)) {
      return {};
    }
    return storeError(o);
  }
  auto* job = new QKeychain::WritePasswordJob(service);
  job->setKey(QString::fromLatin1(kCredentialKey));
  // The bytes as they are, so that nothing in the key is re-encoded.
  job->setBinaryData(QByteArray(key.data(), static_cast<qsizetype>(key.size())));
  const Outcome o = runJob(job);
  if (o.finished && o.error == QKeychain::NoError) return {};
  return storeError(o);
}

std::string loadApiKey() {
  if (unusableHere()) return {};
  auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kCredentialService));
  job->setKey(QString::fromLatin1(kCredentialKey));
  const Outcome o = runJob(job);
  // No entry, a locked or absent store, a time-out: all read as no key.
  if (!o.finished || o.error != QKeychain::NoError) return {};
  return o.data.toStdString();
}

util::Result<void> saveSettings(const config::Config& c, const std::filesystem::path& path) {
  if (auto r = c.SaveJSON(path); !r) return r;
  return storeApiKey(c.Ingest.APIKey);
}

util::Result<config::Config> loadSettings(const std::filesystem::path& path) {
  auto loaded = config::LoadJSON(path);
  if (!loaded) return loaded;
  config::Config c = std::move(loaded).value();
  if (c.Ingest.APIKey.empty()) c.Ingest.APIKey = loadApiKey();
  return c;
}

}  // namespace kelvarin::app

#include "app/credentials.hpp"

#include <qt6keychain/keychain.h>

#include <fmt/format.h>

#include <QCoreApplication>
#include <QString>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "app/post.hpp"
#include "util/text.hpp"

namespace kelvarin::app {

namespace {

std::atomic<std::chrono::milliseconds::rep> gTimeoutMs{5000};

// Where a credential call may run: QtKeychain's jobs belong to one global
// executor that lives on the application's thread, and they only finish
// while that thread runs its event loop.
std::optional<std::string> unusableHere() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return "no application instance";
  if (QThread::currentThread() != app->thread()) return "called off the application's thread";
  return std::nullopt;
}

// One call waiting for its answer, a child of the caller's receiver: when
// the receiver goes, the answer goes with it. It answers once, from the job,
// from a thread of its own through its mailbox, or from the time-out,
// whichever comes first; the others then find nobody.
template <class R>
class Pending : public QObject {
 public:
  Pending(QObject* receiver, std::function<void(R)> done)
      : QObject(receiver), done_(std::move(done)), mailbox_(makeMailbox(this)) {}
  ~Pending() override { mailbox_->close(); }

  void answer(R r) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    deleteLater();
    done(std::move(r));
  }
  // Answers later, from this thread's event loop: a job may finish inside
  // its own start().
  void answerLater(R r) {
    QMetaObject::invokeMethod(
        this, [this, r = std::move(r)]() mutable { answer(std::move(r)); }, Qt::QueuedConnection);
  }
  void answerAfter(std::chrono::milliseconds wait, R r) {
    QTimer::singleShot(wait, this, [this, r = std::move(r)]() mutable { answer(std::move(r)); });
  }
  const std::shared_ptr<Mailbox<Pending>>& mailbox() const { return mailbox_; }

 private:
  std::function<void(R)> done_;
  std::shared_ptr<Mailbox<Pending>> mailbox_;
};

struct Outcome {
  bool finished = false;
  QKeychain::Error error = QKeychain::NoError;
  QString errorString;
  QByteArray data;  // read jobs only
};

std::chrono::milliseconds timeout() { return std::chrono::milliseconds(gTimeoutMs.load()); }

// Starts the job; answered gets its outcome, or an unfinished one once the
// time-out has passed. A job still running then deletes itself when it
// ends (autoDelete) and its answer finds nobody.
void runJob(QKeychain::Job* job, QObject* receiver, std::function<void(Outcome)> answered) {
  job->setAutoDelete(true);
  job->setInsecureFallback(false);  // never a plain-text file instead
  auto* pending = new Pending<Outcome>(receiver, std::move(answered));
  QObject::connect(job, &QKeychain::Job::finished, pending, [pending](QKeychain::Job* j) {
    Outcome out;
    out.finished = true;
    out.error = j->error();
    out.errorString = j->errorString();
    if (auto* r = qobject_cast<QKeychain::ReadPasswordJob*>(j)) out.data = r->binaryData();
    pending->answerLater(std::move(out));
  });
  pending->answerAfter(timeout(), Outcome{});
  job->start();
}

util::Error storeError(const Outcome& o) {
  if (!o.finished) {
    return util::Error(fmt::format("credential store: no answer within {}",
                                   util::durationText(timeout())),
                       kCredentialsKind);
  }
  return util::Error("credential store: " + o.errorString.toStdString(), kCredentialsKind);
}

}  // namespace

void setCredentialTimeout(std::chrono::milliseconds t) {
  constexpr std::chrono::milliseconds::rep kMax = std::numeric_limits<int>::max();
  gTimeoutMs.store(std::clamp<std::chrono::milliseconds::rep>(t.count(), 1, kMax));
}

void storeApiKey(QObject* receiver, const std::string& key, Saved done) {
  if (auto why = unusableHere()) {
    done(util::Error("credential store: " + *why, kCredentialsKind));
    return;
  }
  const QString service = QString::fromLatin1(kCredentialService);
  if (key.empty()) {
    auto* job = new QKeychain::DeletePasswordJob(service);
    job->setKey(QString::fromLatin1(kCredentialKey));
    runJob(job, receiver, [done = std::move(done)](const Outcome& o) {
      if (o.finished && (o.error == QKeychain::NoError || o.error == QKeychain::EntryNotFound)) {
        done({});
      } else {
        done(storeError(o));
      }
    });
    return;
  }
  auto* job = new QKeychain::WritePasswordJob(service);
  job->setKey(QString::fromLatin1(kCredentialKey));
  // The bytes as they are, so that nothing in the key is re-encoded.
  job->setBinaryData(QByteArray(key.data(), static_cast<qsizetype>(key.size())));
  runJob(job, receiver, [done = std::move(done)](const Outcome& o) {
    if (o.finished && o.error == QKeychain::NoError) {
      done({});
    } else {
      done(storeError(o));
    }
  });
}

void loadApiKey(QObject* receiver, KeyLoaded done) {
  if (unusableHere()) {
    done({});
    return;
  }
  auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kCredentialService));
  job->setKey(QString::fromLatin1(kCredentialKey));
  runJob(job, receiver, [done = std::move(done)](const Outcome& o) {
    // No entry, a locked or absent store, a time-out: all read as no key.
    if (!o.finished || o.error != QKeychain::NoError) {
      done({});
    } else {
      done(o.data.toStdString());
    }
  });
}

void saveSettings(QObject* receiver, config::Config c, std::filesystem::path path, Saved done) {
  if (auto why = unusableHere()) {
    // No loop to answer on: what the store would say comes after the file,
    // as it does on the GUI thread.
    if (auto r = c.SaveJSON(path); !r) {
      done(std::move(r));
    } else {
      done(util::Error("credential store: " + *why, kCredentialsKind));
    }
    return;
  }
  auto* pending = new Pending<util::Result<void>>(receiver, std::move(done));
  // The file on a thread of its own; the key, once the file is written,
  // back on this thread, where the store's jobs live.
  auto written = [pending, key = c.Ingest.APIKey](util::Result<void> r) {
    if (!r) {
      pending->answer(std::move(r));
      return;
    }
    storeApiKey(pending, key, [pending](util::Result<void> stored) {
      pending->answer(std::move(stored));
    });
  };
  auto* fileDone = new Pending<util::Result<void>>(pending, std::move(written));
  try {
    std::thread([mailbox = fileDone->mailbox(), c = std::move(c), path = std::move(path)] {
      util::Result<void> r = c.SaveJSON(path);
      mailbox->post([r = std::move(r)](Pending<util::Result<void>>& p) mutable {
        p.answer(std::move(r));
      });
    }).detach();
  } catch (const std::system_error& e) {
    fileDone->answerLater(util::Error(fmt::format("writing the settings: {}", e.what())));
  }
}

SettingsKeeper::SettingsKeeper(QObject* parent) : QObject(parent) {}

util::Result<config::Config> SettingsKeeper::load(const std::filesystem::path& path,
                                                  KeyLoaded arrived) {
  auto loaded = config::LoadJSON(path);
  if (!loaded.ok()) {
    // Only what stands at the path is kept from a save: a configuration
    // folder that cannot hold the file at all has nothing to lose.
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(path, ec).type();
    if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none) {
      held_ = loaded.error();
    }
    // The key is the store's, whatever became of the file.
    loadKey(std::move(arrived));
  } else if (loaded->Ingest.APIKey.empty()) {
    loadKey(std::move(arrived));
  }
  return loaded;
}

void SettingsKeeper::loadKey(KeyLoaded arrived) {
  loading_ = true;
  loadApiKey(this, [this, arrived = std::move(arrived)](std::string key) {
    loading_ = false;
    if (arrived) arrived(std::move(key));
    settle();
  });
}

void SettingsKeeper::whenSettled(std::function<void()> fn) {
  if (!busy() && waiting_.empty()) {
    fn();
    return;
  }
  waiting_.push_back(std::move(fn));
}

void SettingsKeeper::save(std::function<config::Config()> snapshot, std::filesystem::path path,
                          Saved done) {
  whenSettled([this, snapshot = std::move(snapshot), path = std::move(path),
               done = std::move(done)]() mutable {
    if (held_) {
      if (done) done(util::Error("the settings file is kept as it is", kSettingsHeldKind));
      settle();
      return;
    }
    saving_ = true;
    saveSettings(this, snapshot(), std::move(path),
                 [this, done = std::move(done)](util::Result<void> r) {
                   saving_ = false;
                   if (done) done(std::move(r));
                   settle();
                 });
  });
}

void SettingsKeeper::settle() {
  while (!busy() && !waiting_.empty()) {
    auto fn = std::move(waiting_.front());
    waiting_.pop_front();
    fn();
  }
}

}  // namespace kelvarin::app

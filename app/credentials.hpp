// The platform's credential store (macOS Keychain, Secret Service on Linux)
// holding the ingest API key, one entry per user, and the settings as the
// window keeps them: the file of config plus that key. It lives beside the
// window because it needs QtCore (QtKeychain); the engine below stays Qt-free.
//
// Every call is an asynchronous job: it returns at once, and its answer
// runs later on the thread that owns the QCoreApplication (the GUI thread),
// never inside the call itself; it is dropped when the receiver (an object
// of that thread, or null) is destroyed first. QtKeychain is not
// thread-safe, so calls are made on that thread only. Called from another
// thread, or with no application object, a call has no loop to answer on:
// its answer (an error, or no key) then runs at once. A store that does not
// answer is given up after a bounded time.
#pragma once

#include <QObject>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "util/error.hpp"

namespace kelvarin::app {

inline constexpr const char* kCredentialService = "kelvarin";
inline constexpr const char* kCredentialKey = "ingest-api-key";
// The kind of every error of the credential store, time-outs included.
inline constexpr const char* kCredentialsKind = "credentials";
// A save that was not made: the settings file is held (SettingsKeeper::held).
inline constexpr const char* kSettingsHeldKind = "settings-held";

using KeyLoaded = std::function<void(std::string key)>;
using Saved = std::function<void(util::Result<void>)>;

// The stored key, or "" when there is none or the store cannot be reached.
void loadApiKey(QObject* receiver, KeyLoaded done);
// Stores the key; an empty key deletes the entry (a missing entry is fine).
void storeApiKey(QObject* receiver, const std::string& key, Saved done);

// How long a call waits for the store before giving up.
void setCredentialTimeout(std::chrono::milliseconds t);

// Writes the settings file (PIN and API key empty, see Config::SaveJSON) on
// a thread of its own, so that the GUI thread never waits for the disk, and
// then keeps the API key in the credential store (an empty key removes the
// entry). A failed file write leaves the stored key as it was.
void saveSettings(QObject* receiver, config::Config c, std::filesystem::path path, Saved done);

// The window's settings between the file, the credential store and the
// form, in the order the user acted: the stored key is read once, at
// start-up, without waiting for it; a save, or anything else that reads the
// form (a start), waits until that key has arrived, so a key still on its
// way is never saved over as empty. Saves run one at a time, in order.
// GUI thread only.
class SettingsKeeper : public QObject {
 public:
  explicit SettingsKeeper(QObject* parent = nullptr);

  // Reads the settings file (see config::LoadJSON) and gives it at once.
  // When its API key is empty, the stored key is read too, and arrived
  // gets it ("" for none) once the store answered.
  util::Result<config::Config> load(const std::filesystem::path& path, KeyLoaded arrived);
  // Runs fn once no read of the key and no save is under way: at once when
  // none is.
  void whenSettled(std::function<void()> fn);
  // Saves what snapshot gives, asked for when this save's turn comes (after
  // the key's read and the saves before it), to path; done gets the outcome.
  void save(std::function<config::Config()> snapshot, std::filesystem::path path, Saved done);

  // A read of the key or a save is under way.
  bool busy() const { return loading_ || saving_; }

  // A settings file that load() found but could not use (a FIFO, a folder,
  // a link to nothing, too large, not JSON) holds the user's settings as
  // far as anyone knows: no save replaces it until the user said so
  // (release()). Meanwhile a save answers kSettingsHeldKind and writes
  // nothing.
  const std::optional<util::Error>& held() const { return held_; }
  void release() { held_.reset(); }

 private:
  void loadKey(KeyLoaded arrived);
  void settle();

  bool loading_ = false;
  bool saving_ = false;
  std::optional<util::Error> held_;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace kelvarin::app

// Proof that the archive is intact: the SHA-256 and size of every stored
// message's files, recorded when the message is first seen, and a check that
// reads every file again and says what changed since.
//
// SPV keeps a message for 60 days; after that the folder this program fills
// is the only copy, and the user must be able to show that it is still what
// SPV sent. The record is the user's evidence, so it lives in the user's
// data folder ("amprente.sqlite"), never in the disposable index (which is
// rebuilt from the store and would only ever agree with it) and never in
// the output folder (where whatever changes a message could change its
// record too). It is never deleted: a damaged file is renamed aside.
//
// The check only reads the store. A file changed by hand is reported, never
// "repaired": which copy is right is for the user to judge.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "store/reader.hpp"
#include "util/error.hpp"

namespace kelvarin::archive {

// The record's file name in the user's data folder.
inline constexpr std::string_view kFingerprintsFile = "amprente.sqlite";

using Sha256 = std::array<std::uint8_t, 32>;
// Lower-case hex, as sha256sum prints it.
std::string HexOf(const Sha256& digest);

// What the check found of one file of a message.
enum class FileState : std::uint8_t {
  Changed,     // same size, other bytes
  Resized,     // another size (its bytes differ too)
  Missing,     // recorded, no longer in the message's folder
  Unreadable,  // there, but it could not be read (or is no longer a plain file)
  New,         // in the folder, never recorded
};

struct FileFinding {
  std::string name;  // "mesaj.zip", "meta.txt"
  FileState state = FileState::Changed;
  std::uint64_t recordedSize = 0, size = 0;  // size: what is there now (0 when missing)
  Sha256 recordedSha{}, sha{};               // zero where not known
  std::string recordedAt;                    // UTC, "YYYY-MM-DDTHH:MM:SSZ"; empty for New
  std::string error;                         // why Unreadable
};

// What the check found of one message.
enum class Change : std::uint8_t {
  Changed,  // a recorded file differs, is gone or cannot be read
  Missing,  // the message's folder is no longer in the store
  New,      // the message, or a file of it, was never recorded
};

struct Finding {
  Change change = Change::Changed;
  std::string id;     // SPV's message id (meta "id"; the record's for a missing one)
  std::string under;  // the message folder below the root, "/"-joined
  std::vector<FileFinding> files;  // empty for a missing message
};

// How far a check or a recording is; handed to the caller's callback on
// the caller's thread, about ten times a second and once at the end.
struct Progress {
  std::size_t messages = 0;       // messages read whole
  std::size_t messagesTotal = 0;  // found so far by the walk (final once hashing starts)
  std::size_t files = 0;          // files read
  std::uint64_t bytes = 0;        // bytes read
  bool walking = true;            // still finding the messages
};

struct VerifyOptions {
  // Records the messages and files found that were never recorded, as if
  // they had been seen now. False: reports them only.
  bool recordNew = true;
  // Files hashed at once (0: by the machine's cores, at least 4, so that a
  // cold disk has several reads to serve).
  unsigned threads = 0;
  std::function<void(const Progress&)> progress;
  std::stop_token stop;
};

struct VerifyReport {
  std::vector<Finding> findings;  // by folder
  std::size_t messages = 0;       // messages read on disk
  std::size_t files = 0;          // files hashed
  std::uint64_t bytes = 0;        // bytes hashed
  std::size_t recordedMessages = 0;  // messages the record held before this check
  std::size_t newlyRecorded = 0;     // files recorded by this check
  std::size_t unreadableFolders = 0; // folders the walk could not list (their messages
                                     // may show as missing)
  bool stopped = false;  // stop was requested: what was not read is not reported,
                         // and nothing is reported missing
  // Why what was new could not be recorded (a read-only or full disk); the
  // findings stand all the same. Empty when it was, or nothing was new.
  std::string recordError;

  // Nothing changed, went missing or came new, and the check ran to its end.
  bool intact() const { return findings.empty() && unreadableFolders == 0 && !stopped; }
  // The record held nothing for this store before: every message is new
  // because none had been seen yet, not because one came behind its back.
  bool firstRecording() const { return recordedMessages == 0; }
};

using Notice = std::function<void(std::string_view line)>;

// The record of one store, in the data folder's "amprente.sqlite" (which
// holds every store the user has had, each by its root's absolute path).
// Safe to use from several threads: calls on one object take turns at the
// file, and a check hashes without holding it.
class Fingerprints {
 public:
  // Opens the record (making the folder and the file when missing). A file
  // that is damaged or not this program's is renamed aside (never deleted)
  // with one notice line, and a new record begun. A link, a FIFO, a folder
  // or a device in the file's place is refused ("… is a symbolic link, not
  // a file", kind "link"; "… is not a plain file", kind "not-a-file") and
  // left as it is: the record is evidence, and a record that is not where
  // it should be must be looked at, not quietly started again.
  static util::Result<std::unique_ptr<Fingerprints>> Open(const std::filesystem::path& dataFolder,
                                                          const std::filesystem::path& root,
                                                          Notice notice = {});
  ~Fingerprints();
  Fingerprints(const Fingerprints&) = delete;
  Fingerprints& operator=(const Fingerprints&) = delete;

  // Records a message a pass has just stored (the store's Describe or the
  // walk's answer): the files of its folder that are not recorded yet.
  // Files already recorded keep their first record, whatever they hold now.
  // Returns how many files were recorded.
  util::Result<std::size_t> record(const store::StoredMessage& message);
  // Records every message of the store that has no record yet (a store
  // that predates the record, or messages a pass stored while the record
  // could not be written). Messages already recorded are not read.
  util::Result<VerifyReport> recordStore(VerifyOptions options = {});
  // Reads every file of the store again and compares it with the record.
  // Errors only when the store's root cannot be listed or the record
  // cannot be read; a file that cannot be read is a finding.
  util::Result<VerifyReport> verify(VerifyOptions options = {});

  // How many messages and files the record holds for this store.
  struct Counts {
    std::size_t messages = 0, files = 0;
  };
  util::Result<Counts> counts();

  const std::filesystem::path& path() const;
  const std::filesystem::path& root() const;

  struct Impl;

 private:
  explicit Fingerprints(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Romanian word of the command line and the report for a change:
// "modificat", "lipsește", "nou".
std::string_view ChangeWord(Change c);
// One file's finding in Romanian, for a line of the report:
// "mesaj.zip: alt conținut", "meta.txt: altă dimensiune (120 → 96 octeți)",
// "mesaj.zip: lipsește", "mesaj.bin: fișier nou", "mesaj.zip: nu poate fi citit (…)".
std::string DescribeFile(const FileFinding& f);

}  // namespace kelvarin::archive

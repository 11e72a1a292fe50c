// What a pass is doing, beside the log lines: the progress bar, the tray,
// the notifications and the inbox are fed from these. Sent on the thread
// that runs the pass, in the order things happen, each right after the log
// line that tells the same thing. A receiver must return at once and never
// fail (the window posts them to its own thread, as it does the lines).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "anaf/message.hpp"
#include "util/error.hpp"

namespace kelvarin::agent {

// The figures of one pass, as its "Gata." line gives them.
struct Counts {
  std::int64_t total = 0;
  std::int64_t downloaded = 0;
  std::int64_t skipped = 0;
  std::int64_t errors = 0;

  bool operator==(const Counts&) const = default;
};

struct Event {
  enum class Type {
    PassStarted,       // cifCount
    CifStarted,        // cifIndex of cifCount, cif ("" for the certificate's own scope)
    CifListed,         // cifIndex, cif, messageCount
    CifFailed,         // cifIndex, cif, error, fault: the list for this CIF failed
    MessageDone,       // cifIndex, messageIndex of messageCount: one message handled, whatever
                       // the outcome (fault: what failed in it, None when nothing did)
    MessageStored,     // message, file, kind: newly downloaded and stored
    MessageForwarded,  // message: uploaded to the ingest endpoint and marked
    PassEnded,         // counts, cifFailures (CIFs whose list failed), unreachable
    Waiting,           // nextAt: auto mode waits for the next tick, due then
    OpenFailed,        // error, fault, retrying: the session could not be opened
  };

  Type type = Type::PassStarted;
  std::size_t cifIndex = 0;
  std::size_t cifCount = 0;
  std::size_t messageIndex = 0;
  std::size_t messageCount = 0;
  std::string cif;
  std::string error;
  // What went wrong, for those who act on failures (notifications, retries):
  // the error's fault, as the layer that made it set it.
  util::Fault fault = util::Fault::None;
  anaf::Message message;
  std::filesystem::path file;
  std::string kind;
  Counts counts;
  std::size_t cifFailures = 0;
  // Every SPV request of the pass failed on the way (no answer, time-out,
  // 5xx, the gateway's page): the session is taken for dead.
  bool unreachable = false;
  std::chrono::system_clock::time_point nextAt{};
  // The failure is transient and auto mode tries again at the next tick.
  bool retrying = false;
};

using EventFn = std::function<void(const Event&)>;

}  // namespace kelvarin::agent

// The firms behind the CIFs the program shows: ANAF's public register of VAT
// payers asked in the background, its answers kept in the local register
// (registry/local.hpp) and handed out from memory. One per program: one
// worker thread, one queue, one pace for every request.
//
// It asks only when told to (after a pass, for an invoice opened), never
// while a pass exchanges with SPV, never faster than the register allows,
// and not at all while it is turned off. Whatever the register does, it
// never fails a pass or a view: what was known stays known.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "registry/client.hpp"
#include "registry/firm.hpp"

namespace kelvarin::agent {

using LogFn = std::function<void(std::string_view line)>;

// A message a pass stored: whose inbox holds it, and its file.
struct StoredFirmRef {
  std::string cif;
  std::filesystem::path file;
  std::string tip;
};

// A CIF as the register knows it (digits, without "RO" or blanks), or ""
// when it fails the check.
std::string CifDigits(std::string_view typed);
// What a party's tax identifier on an invoice is: a Romanian CIF, a foreign
// VAT number (not the register's to know), or neither.
enum class TaxId { Cif, Foreign, Invalid };
TaxId KindOfTaxId(std::string_view id);

class Firms {
 public:
  struct Options {
    registry::Endpoint endpoint = registry::Endpoint::fromBuild();
    // Where the local register lives (the user's cache folder); empty:
    // answers are kept in memory only.
    std::filesystem::path folder;
    std::shared_ptr<registry::Pacer> pacer = registry::ProcessPacer();
    std::function<std::int64_t()> now = &registry::SystemNow;
  };

  explicit Firms(Options options);
  // Stops the worker; an exchange still under way is left to end by itself.
  ~Firms();
  Firms(const Firms&) = delete;
  Firms& operator=(const Firms&) = delete;

  // Off: nothing is sent, and the work waiting is dropped. On at first.
  void setEnabled(bool on);
  bool enabled() const;

  // Called on the worker's thread when what is known changed (the local
  // register read, answers arrived). Must return at once.
  void setListener(std::function<void()> listener);

  // A pass begins its exchanges with SPV: returns at once; a request under
  // way is given up (its exchange ends within a second) and asked again
  // after the pass, and none starts until passEnded.
  void passStarting(std::stop_token stop = {});
  void passEnded();

  // After a pass: the user's own CIFs and those of the messages it stored
  // on today's date, the parties of the invoices among them on their issue
  // date. A failure is one "⚠" line through log, at most, for the whole.
  void afterPass(std::vector<std::string> ownCifs, std::vector<StoredFirmRef> stored, LogFn log);

  // How an asking ended, for the one who asked.
  enum class Asked { Answered, Failed, Off };
  // Asks about the parties of an invoice (CIF and date each); done is
  // called on the worker's thread, also when nothing needed asking.
  void ask(std::vector<registry::Query> queries, std::function<void(Asked)> done);

  // From memory, at once (any thread): the firm's name, every name known,
  // the answer for a CIF ("RO" and blanks allowed) on a date.
  std::optional<std::string> nameOf(std::string_view cif) const;
  std::map<std::string, std::string> names() const;
  std::optional<registry::Firm> stateOn(std::string_view cif, std::string_view date) const;

  // Waits until the queue is empty and nothing is under way (tests).
  bool waitIdle(std::chrono::milliseconds bound) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvarin::agent

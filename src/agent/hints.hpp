// Plain guidance in Romanian after the errors a user can act on. The
// errors' own texts (English, from the lower layers) stay as they are; a
// hint is one more line after them, always marked with kHintMark, saying
// what the error means and what to do.
//
// Hints are chosen by the error's fault (util::Fault), which the layer that
// made the error set; never by the text of another layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "token/token.hpp"
#include "util/error.hpp"

namespace kelvarin::agent {

// The mark that begins every hint line.
inline constexpr std::string_view kHintMark = "ℹ";

// Kinds of Open's error when no certificate was accepted, for diagnostics:
// SPV answered and refused them all (fault NotEnrolled); no trial got an
// answer at all (fault NoneAnswered), or some did not (fault
// ServiceUnanswered), the cause being the first unanswered trial's error.
inline constexpr std::string_view kNoneAccepted = "none-accepted";
inline constexpr std::string_view kNoneAnswered = "none-answered";
inline constexpr std::string_view kSomeUnanswered = "some-unanswered";

// The hint for an error that ended a user action (a session that could not
// be opened), or nothing when there is none for it.
std::optional<std::string> hintFor(const util::Error& e);

// The failure lines that may get a hint: a CIF's list ("✗ <CIF>: …"), a
// message ("✗ id=…: …"), an upload ("⚠ ingest id=…: …"), and an opening
// that auto mode tries again ("✗ <error>").
enum class FailureLine { Cif, Message, Ingest, Opening };

// The hint for one failure line with its error, or nothing.
std::optional<std::string> hintForLine(const util::Error& e, FailureLine where);

// A log function that passes every line on to `inner` and, after a failure
// line logged with logFailure whose error has a hint, adds that hint: each
// hint once per pass (newPassHints starts a new count). Callable from any
// thread.
LogFn withHints(LogFn inner);

// Logs a failure line and, when `log` was made by withHints, its hint.
void logFailure(const LogFn& log, std::string_view line, const util::Error& e, FailureLine where);
// A new pass begins: a log made by withHints may give its hints again.
void newPassHints(const LogFn& log);

// One warning line for every token whose PIN needs care (locked, one try
// left, tries already spent, to be changed), in list order, for detection.
std::vector<std::string> pinWarnings(const std::vector<token::TokenInfo>& tokens);

// The question asked before logging in on a token that allows one more
// wrong PIN only (its title and its text); the answer "no" is the default.
std::string finalTryTitle();
std::string finalTryQuestion(const token::TokenInfo& t);

// The token a run will log into, as the certificate path chooses it: the
// first token whose label equals cfg.TokenLabel, or the first token when no
// label is set. Nothing when the module is not set, cannot be listed, or
// has no such token: the run itself then says why.
std::optional<token::TokenInfo> TokenForRun(const config::Config& cfg);
// The same choice among tokens already listed, for a caller that lists them
// itself (off its own thread, within its own bound).
std::optional<token::TokenInfo> TokenForRun(const std::vector<token::TokenInfo>& listed,
                                            const std::string& tokenLabel);

}  // namespace kelvarin::agent

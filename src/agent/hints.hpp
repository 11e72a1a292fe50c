// Plain guidance in Romanian after the errors a user can act on. The
// errors' own texts (English, from the lower layers) stay as they are; a
// hint is one more line after them, always marked with kHintMark, saying
// what the error means and what to do.
//
// Errors that end a user action are mapped by their kinds; the lines of a
// sync pass carry their error as text only, so those are recognised by the
// stable texts of the lower layers inside them.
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

// Kinds of Open's error when no certificate was accepted: SPV answered and
// refused them all, or no trial got an answer at all (the cause is the
// first trial's error).
inline constexpr std::string_view kNoneAccepted = "none-accepted";
inline constexpr std::string_view kNoneAnswered = "none-answered";

// The hint for an error that ended a user action (a session that could not
// be opened), or nothing when there is none for it.
std::optional<std::string> hintFor(const util::Error& e);

// The hint for one log line of a sync pass ("✗ <CIF>: …", "✗ id=…: …",
// "⚠ ingest id=…: …"), or nothing.
std::optional<std::string> hintForLine(std::string_view line);

// A log function that passes every line on to `inner` and, after a pass
// line with a known error, adds its hint: each hint once per pass (the
// "Gata." line starts a new count). Callable from any thread.
LogFn withHints(LogFn inner);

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

}  // namespace kelvarin::agent

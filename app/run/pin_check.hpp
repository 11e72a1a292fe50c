// PIN safety at the start of a run: a token that allows one more wrong PIN
// only is logged into only after the user said yes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "app/dialogs.hpp"
#include "config/config.hpp"
#include "token/token.hpp"

class QWidget;

namespace kelvarin::app {

class TokenLookup;

// The login policy for a run of cfg, given to answer: when the token it
// will log into is in its final try, asks first (default no) and gives
// nothing when the answer is no. The token's state is read by lookup, off
// the GUI thread and within bound; answer runs on the GUI thread. A token
// that cannot be listed here is left to the run, which says why.
void askBeforeLogin(TokenLookup& lookup, std::chrono::milliseconds bound, Dialogs& dialogs,
                    QWidget* parent, const config::Config& cfg,
                    std::function<void(std::optional<token::LoginPolicy>)> answer);

}  // namespace kelvarin::app

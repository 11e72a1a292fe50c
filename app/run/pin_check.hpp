// PIN safety at the start of a run: a token that allows one more wrong PIN
// only is logged into only after the user said yes.
#pragma once

#include <optional>

#include "app/dialogs.hpp"
#include "config/config.hpp"
#include "token/token.hpp"

class QWidget;

namespace kelvarin::app {

// The login policy for a run of cfg: when the token it will log into is in
// its final try, asks (default no) and gives nothing when the answer is no.
// A token that cannot be listed here is left to the run, which says why.
std::optional<token::LoginPolicy> askBeforeLogin(Dialogs& dialogs, QWidget* parent,
                                                 const config::Config& cfg);

}  // namespace kelvarin::app

#include "app/run/pin_check.hpp"

#include <QString>

#include "agent/hints.hpp"

namespace kelvarin::app {

std::optional<token::LoginPolicy> askBeforeLogin(Dialogs& dialogs, QWidget* parent,
                                                 const config::Config& cfg) {
  token::LoginPolicy policy;
  const auto chosen = agent::TokenForRun(cfg);
  // A locked token is refused by the run itself, without a login to ask about.
  if (!chosen || !chosen->Pin.finalTry || chosen->Pin.locked) return policy;
  if (!dialogs.confirm(parent, QString::fromStdString(agent::finalTryTitle()),
                       QString::fromStdString(agent::finalTryQuestion(*chosen)))) {
    return std::nullopt;
  }
  policy.finalTryConfirmed = true;
  return policy;
}

}  // namespace kelvarin::app

#include "app/run/pin_check.hpp"

#include <QString>

#include "agent/hints.hpp"
#include "app/run/token_lookup.hpp"

namespace kelvarin::app {

void askBeforeLogin(TokenLookup& lookup, std::chrono::milliseconds bound, Dialogs& dialogs,
                    QWidget* parent, const config::Config& cfg,
                    std::function<void(std::optional<token::LoginPolicy>)> answer) {
  if (cfg.PKCS11Module.empty()) {
    answer(token::LoginPolicy{});
    return;
  }
  lookup.list(cfg.PKCS11Module, bound,
              [&dialogs, parent, label = cfg.TokenLabel,
               answer = std::move(answer)](TokenLookup::Listed listed) {
                token::LoginPolicy policy;
                const auto chosen =
                    listed.ok() ? agent::TokenForRun(*listed, label) : std::nullopt;
                // A locked token is refused by the run itself, without a
                // login to ask about.
                if (!chosen || !chosen->Pin.finalTry || chosen->Pin.locked) {
                  answer(policy);
                  return;
                }
                if (!dialogs.confirm(parent, QString::fromStdString(agent::finalTryTitle()),
                                     QString::fromStdString(agent::finalTryQuestion(*chosen)))) {
                  answer(std::nullopt);
                  return;
                }
                policy.finalTryConfirmed = true;
                answer(policy);
              });
}

}  // namespace kelvarin::app

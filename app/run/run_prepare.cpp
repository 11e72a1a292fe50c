// What a start does before its run, one answer at a time, the GUI thread
// free in between: the stored API key must be in the form before the form
// is read, the token's PIN state comes from a listing off the GUI thread,
// the final-try question is asked on its answer, and the save's outcome is
// logged before the run begins.
#include <QMainWindow>
#include <QPushButton>
#include <memory>

#include "app/credentials.hpp"
#include "app/run/pin_check.hpp"
#include "app/run/token_lookup.hpp"
#include "app/texts.hpp"
#include "app/window.hpp"
#include "app/window_text.hpp"

namespace kelvarin::app {

void UI::prepareStart(std::function<void(std::optional<RunSettings>, token::LoginPolicy)> ready) {
  settings->whenSettled([this, ready = std::move(ready)]() mutable {
    auto built = buildConfig();
    if (!built.ok()) {
      dialogs_->error(win, q(built.error().text()));
      ready(std::nullopt, {});
      return;
    }
    // Held once, moved along: the PIN is not copied from step to step.
    auto run = std::make_shared<RunSettings>(std::move(built).value());
    startButton->setText(q(texts::kStartChecking));
    askBeforeLogin(
        *tokenLookup, openOptions.login.loginTimeout, *dialogs_, win, run->cfg,
        [this, run, ready = std::move(ready)](std::optional<token::LoginPolicy> login) mutable {
          startButton->setText(q(texts::kStart));
          if (!login) {
            log(texts::kLogStartDeclined);
            ready(std::nullopt, {});
            return;
          }
          saveState([run, login = *login, ready = std::move(ready)]() mutable {
            ready(std::move(*run), login);
          });
        });
  });
}

}  // namespace kelvarin::app

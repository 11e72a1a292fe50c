// What a start does before its run, one answer at a time, the GUI thread
// free in between: the stored API key must be in the form before the form
// is read, the token's PIN state comes from a listing off the GUI thread,
// the final-try question is asked on its answer, and the save's outcome is
// logged before the run begins.
#include <QMainWindow>
#include <memory>

#include "app/credentials.hpp"
#include "app/run/pin_check.hpp"
#include "app/run_panel.hpp"
#include "app/settings_form.hpp"
#include "app/run/token_lookup.hpp"
#include "app/texts.hpp"
#include "app/window.hpp"
#include "app/window_text.hpp"

namespace kelvarin::app {

void UI::prepareStart(std::function<void(std::optional<RunSettings>, token::LoginPolicy)> ready) {
  keeper->whenSettled([this, ready = std::move(ready)]() mutable {
    QWidget* bad = nullptr;
    auto built = buildConfig(&bad);
    if (!built.ok()) {
      dialogs_->error(win, q(built.error().text()));
      // A start refused for a setting opens the form at that setting.
      if (form->isAncestorOf(bad)) {
        form->setOpen(true, bad);
      } else if (bad != nullptr) {
        bad->setFocus(Qt::OtherFocusReason);
      }
      ready(std::nullopt, {});
      return;
    }
    // Held once, moved along: the PIN is not copied from step to step.
    auto settings = std::make_shared<RunSettings>(std::move(built).value());
    run->setChecking(true);
    askBeforeLogin(
        *tokenLookup, openOptions.login.loginTimeout, *dialogs_, win, settings->cfg,
        [this, settings, ready = std::move(ready)](std::optional<token::LoginPolicy> login) mutable {
          run->setChecking(false);
          if (!login) {
            log(texts::kLogStartDeclined);
            ready(std::nullopt, {});
            return;
          }
          saveState([settings, login = *login, ready = std::move(ready)]() mutable {
            ready(std::move(*settings), login);
          });
        });
  });
}

}  // namespace kelvarin::app

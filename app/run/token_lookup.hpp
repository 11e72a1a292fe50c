// Token listings for the window, off the GUI thread: detection and the
// start's PIN-state check ask here and hear back on the GUI thread, so the
// window keeps painting while a module loads, lists slots slowly or hangs.
// Each listing is bounded as every other token call is: a module that does
// not answer within the bound is abandoned, and the answer is the error
// that says so. Listings run one at a time, in the order asked: two of them
// at once would refuse each other, as a module is initialised once per
// process.
#pragma once

#include <QObject>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/post.hpp"
#include "token/token.hpp"
#include "util/error.hpp"

namespace kelvarin::app {

class TokenLookup : public QObject {
  Q_OBJECT

 public:
  using Listed = util::Result<std::vector<token::TokenInfo>>;
  using Answer = std::function<void(Listed)>;

  explicit TokenLookup(QObject* parent = nullptr);
  // A listing still under way is left to end on its own thread; its answer
  // finds nobody.
  ~TokenLookup() override;

  // Lists the tokens of modulePath within bound, after the listings asked
  // before. answer runs on this object's thread once the listing ended,
  // never inside this call.
  void list(std::string modulePath, std::chrono::milliseconds bound, Answer answer);

  // A listing is under way or waits for its turn.
  bool busy() const { return current_ || !queue_.empty(); }

 signals:
  void busyChanged(bool busy);

 private:
  struct Ask {
    std::string modulePath;
    std::chrono::milliseconds bound;
    Answer answer;
  };
  void next();
  void answered(Listed listed);

  std::shared_ptr<Mailbox<TokenLookup>> mailbox_;
  std::deque<Ask> queue_;
  std::unique_ptr<Ask> current_;
};

}  // namespace kelvarin::app

#include "app/run/token_lookup.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "agent/agent.hpp"

namespace kelvarin::app {

TokenLookup::TokenLookup(QObject* parent) : QObject(parent), mailbox_(makeMailbox(this)) {}

TokenLookup::~TokenLookup() { mailbox_->close(); }

void TokenLookup::list(std::string modulePath, std::chrono::milliseconds bound, Answer answer) {
  const bool wasBusy = busy();
  queue_.push_back(Ask{std::move(modulePath), bound, std::move(answer)});
  if (!wasBusy) emit busyChanged(true);
  // Started from the event loop: the caller finishes what it does (a
  // button's text, a state) before anything can answer.
  QMetaObject::invokeMethod(this, [this] { next(); }, Qt::QueuedConnection);
}

void TokenLookup::next() {
  if (current_ || queue_.empty()) return;
  current_ = std::make_unique<Ask>(std::move(queue_.front()));
  queue_.pop_front();
  try {
    // The listing itself runs on a thread of token::List's own, waited for
    // within the bound; this one only waits for it and posts the answer.
    std::thread([mailbox = mailbox_, path = current_->modulePath, bound = current_->bound] {
      Listed listed = agent::ListTokens(path, bound);
      mailbox->post([listed = std::move(listed)](TokenLookup& l) mutable {
        l.answered(std::move(listed));
      });
    }).detach();
  } catch (const std::system_error& e) {
    QMetaObject::invokeMethod(
        this,
        [this, why = std::string(e.what())] {
          answered(util::Error(fmt::format("listing the tokens: {}", why)));
        },
        Qt::QueuedConnection);
  }
}

void TokenLookup::answered(Listed listed) {
  // Still counted as under way while its answer runs: a listing asked from
  // there waits for its turn like any other.
  if (current_ && current_->answer) current_->answer(std::move(listed));
  current_.reset();
  if (!busy()) {
    emit busyChanged(false);
    return;
  }
  next();
}

}  // namespace kelvarin::app

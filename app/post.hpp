// The way from any thread to one QObject on its own thread when the object
// may be destroyed first: a mailbox shared by the object and every thread
// that posts to it. The owner closes it as it goes, on its own thread; from
// then on a post does nothing, and what was queued before is dropped by Qt
// with the object.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <memory>
#include <mutex>
#include <utility>

namespace kelvarin::app {

template <class T>
class Mailbox {
 public:
  explicit Mailbox(T* target) : target_(target) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Queues fn(target) on the target's thread; false (fn dropped) once the
  // mailbox is closed. Any thread; returns at once.
  template <class F>
  bool post(F fn) {
    // Posted under the lock: the owner cannot close, and so not be
    // destroyed, between the check and the post.
    std::lock_guard lock(mu_);
    if (target_ == nullptr) return false;
    T* t = target_;
    QMetaObject::invokeMethod(
        t, [t, fn = std::move(fn)]() mutable { fn(*t); }, Qt::QueuedConnection);
    return true;
  }

  bool open() const {
    std::lock_guard lock(mu_);
    return target_ != nullptr;
  }

  // The owner's last word, on its thread, before it is destroyed.
  void close() {
    std::lock_guard lock(mu_);
    target_ = nullptr;
  }

 private:
  mutable std::mutex mu_;
  T* target_;
};

template <class T>
std::shared_ptr<Mailbox<T>> makeMailbox(T* target) {
  return std::make_shared<Mailbox<T>>(target);
}

}  // namespace kelvarin::app

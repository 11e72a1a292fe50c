/*
 * Puts an agent::Firms service behind a QObject: lookups go straight to the service, while its
 * change notices pass through a mailbox and come out as changed().
 */
#include "app/firms/firm_register.hpp"

#include "util/user_dirs.hpp"

namespace kelvarin::app {

FirmRegister::FirmRegister(std::shared_ptr<agent::Firms> firms, QObject* parent)
    : QObject(parent), firms_(std::move(firms)), mailbox_(makeMailbox(this)) {
  if (!firms_) {
    agent::Firms::Options o;
    o.folder = util::userDir(util::UserDir::Cache);
    firms_ = std::make_shared<agent::Firms>(std::move(o));
  }
  // Captures the shared mailbox and flag, not this, so a call under way during destruction touches
  // no member.
  firms_->setListener([mailbox = mailbox_, pending = pending_] {
    // One signal for a burst: the next is posted once this one ran.
    if (pending->exchange(true)) return;
    mailbox->post([pending](FirmRegister& r) {
      // Cleared before the signal, so a change that comes while its receivers run posts another.
      pending->store(false);
      emit r.changed();
    });
  });
}

FirmRegister::~FirmRegister() {
  mailbox_->close();
  firms_->setListener(nullptr);
}

std::string FirmRegister::nameOf(std::string_view cif) const {
  return firms_->nameOf(cif).value_or(std::string());
}

std::string FirmRegister::labelOf(std::string_view cif) const {
  const std::string name = nameOf(cif);
  if (name.empty()) return std::string(cif);
  return name + " (" + std::string(cif) + ")";
}

}  // namespace kelvarin::app

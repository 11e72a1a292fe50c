// The register of firms as the window sees it: the agent's service (its
// worker, its local register) and a signal on the GUI thread whenever what
// is known changed. The form, the inbox, the notifications and the invoice
// view read names and states from it at once, from memory; none of them
// ever waits for the register.
#pragma once

#include <QObject>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "agent/firms.hpp"
#include "app/post.hpp"

namespace kelvarin::app {

class FirmRegister : public QObject {
  Q_OBJECT

 public:
  // firms: the service to use; null: the product's own (the build's
  // register, the local register in the user's cache folder).
  explicit FirmRegister(std::shared_ptr<agent::Firms> firms, QObject* parent = nullptr);
  ~FirmRegister() override;

  const std::shared_ptr<agent::Firms>& firms() const { return firms_; }

  // The name the register gave for the CIF ("RO" and blanks allowed), or "".
  std::string nameOf(std::string_view cif) const;
  // "ACME SRL (12345678)", or the CIF alone when no name is known: one line,
  // the name capped, each part isolated (util/outside_text.hpp).
  std::string labelOf(std::string_view cif) const;

 signals:
  // Names or states became known (bursts arrive as one).
  void changed();

 private:
  std::shared_ptr<agent::Firms> firms_;
  std::shared_ptr<Mailbox<FirmRegister>> mailbox_;
  std::shared_ptr<std::atomic<bool>> pending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kelvarin::app

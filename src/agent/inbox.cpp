/*
 * Pairs a stored message with its invoice summary in two steps, so that wrapping it stays cheap
 * and the ZIP is read only in Summarize.
 */
#include "agent/inbox.hpp"

#include <utility>

namespace kelvarin::agent {

InboxMessage ForInbox(store::StoredMessage&& m) {
  InboxMessage out;
  out.stored = std::move(m);
  // Reads out.stored, since m has been moved from.
  out.summaryState = out.stored.kind == "zip" ? SummaryState::Pending : SummaryState::None;
  return out;
}

void Summarize(InboxMessage& m) {
  if (m.summaryState != SummaryState::Pending) return;
  if (auto s = invoice::SummarizeZip(m.stored.file(),
                                     {.cif = m.stored.message.CIF, .type = m.stored.message.Tip})) {
    m.summaryState = SummaryState::Invoice;
    m.summary = std::move(*s);
  } else {
    m.summaryState = SummaryState::None;
  }
  // Set for None too: that answer also depends on the rules.
  m.summaryVersion = invoice::kSummaryVersion;
}

}  // namespace kelvarin::agent

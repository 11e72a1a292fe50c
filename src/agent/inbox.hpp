// The inbox's reading of the store: each stored message with the summary of
// the invoice it holds. The store gives the messages, the invoice module
// their summaries; this is where the two meet, so that neither knows the
// other. (What keeps both between starts is the archive's index.)
#pragma once

#include <cstdint>

#include "invoice/invoice.hpp"
#include "store/reader.hpp"

namespace kelvarin::agent {

enum class SummaryState : std::uint8_t {
  Pending,  // a ZIP whose summary is not known yet (or no longer true)
  None,     // no invoice: not a ZIP, or a ZIP without one, or unreadable
  Invoice,  // the summary is known
};

struct InboxMessage {
  store::StoredMessage stored;
  SummaryState summaryState = SummaryState::None;
  invoice::Summary summary;          // when summaryState is Invoice
  std::uint32_t summaryVersion = 0;  // the rules it was made by (invoice::kSummaryVersion)
};

// A message as the reader found it: a ZIP's summary is Pending.
InboxMessage ForInbox(store::StoredMessage&& m);

// Makes the summary of a message whose state is Pending from its ZIP, under
// the current rules. Other states are left as they are.
void Summarize(InboxMessage& m);

}  // namespace kelvarin::agent

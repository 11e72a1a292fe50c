// The inbox's reading of the store: each stored message with the summary of
// the invoice it holds. The store gives the messages, the invoice module
// their summaries; this is where the two meet, so that neither knows the
// other.
#pragma once

#include <cstdint>
#include <string_view>

#include "invoice/invoice.hpp"
#include "store/reader.hpp"

namespace kelvarin::agent {

// The summary cache in a message folder.
inline constexpr std::string_view kSummaryFile = "rezumat.json";

enum class SummaryState : std::uint8_t {
  Pending,  // a ZIP whose summary is not known yet (or no longer true)
  None,     // no invoice: not a ZIP, or a ZIP without one, or unreadable
  Invoice,  // the summary is known
};

struct InboxMessage {
  store::StoredMessage stored;
  SummaryState summaryState = SummaryState::None;
  invoice::Summary summary;  // when summaryState is Invoice
};

// A message as the reader found it: a ZIP's summary is Pending.
InboxMessage ForInbox(store::StoredMessage&& m);

// Fills in the summary of a message whose state is Pending: from the cache
// when it matches the stored file, else from the ZIP itself, and then writes
// the cache (atomically; a failure to write only costs the next start a
// re-read). Other states are left as they are.
void Summarize(InboxMessage& m);

}  // namespace kelvarin::agent

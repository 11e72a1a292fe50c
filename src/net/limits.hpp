// Every cap on what a peer can make this program hold, in one place. The
// agent runs unattended against a gateway and an endpoint it does not
// control: an answer past its cap ends the exchange at once and fails the
// call, so neither memory nor disk can be driven beyond these figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvarin::net::limits {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// A message list answer, after gzip is undone.
inline constexpr std::size_t kListBody = 64 * kMiB;
// Messages in one list answer.
inline constexpr std::size_t kListElements = 1'000'000;
// One downloaded message, after gzip is undone. Real messages are PDFs and
// zips of a few MiB; a 100 MiB PDF still fits with room to spare.
inline constexpr std::size_t kDownloadBody = 256 * kMiB;
// The ingest endpoint's answer; only its start is ever shown, in an error.
// Past it the body is cut and the answer's status still counts.
inline constexpr std::size_t kIngestAnswer = 1 * kMiB;
// An answer of ANAF's public register of VAT payers: at most 100 firms of a
// few KB each.
inline constexpr std::size_t kRegistryAnswer = 8 * kMiB;
// Any other answer read whole.
inline constexpr std::size_t kDefaultBody = kDownloadBody;

// "64 MiB", "1 MiB", or a plain byte count for sizes that are not whole MiB.
inline std::string sizeText(std::size_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace kelvarin::net::limits

// Bounded reading of a stored message for its invoice: the ZIP file (its
// size, its entry count and its central directory checked before libzip
// reads it), each XML entry inflated up to a cap and a ratio of its
// compressed size, or a bare XML file up to the same cap. A damaged or
// hostile file costs little and ends in an error, never in a crash; links
// are not followed and nothing is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kelvarin::invoice {

inline constexpr std::uint64_t kMaxZipEntries = 64;
inline constexpr int kMaxXmlCandidates = 4;
// An entry may inflate to this many times its compressed size (beyond the
// first MiB): UBL text compresses some 5 to 40 times, a ZIP bomb a thousand.
inline constexpr std::uint64_t kMaxInflateRatio = 200;

// The error of a document that cannot be shown: "Factura nu poate fi
// afișată: " and the reason, with one of the kinds of document.hpp.
util::Error viewError(std::string_view kind, std::string_view reason);

// Calls `each` with the bytes of the XML entries of the ZIP that may hold
// the invoice (in archive order, the "semnatura_…" signature and other
// files skipped, at most kMaxXmlCandidates of them) until it returns true.
// The bytes are the callback's to change or keep. Fails when the file
// cannot be opened or is not a sound, plausible ZIP, when an entry goes
// past the caps, or when the archive has no such entry.
util::Result<void> forEachZipXml(const std::filesystem::path& zip,
                                 const std::function<bool(std::string& xml)>& each);

// Whether the file starts as a ZIP does ("PK\3\4" or an empty archive's
// "PK\5\6"); false when it cannot be read.
bool looksLikeZip(const std::filesystem::path& file);

// The whole file, at most kMaxXmlBytes of it, not through a link.
util::Result<std::string> readXmlFile(const std::filesystem::path& file);

}  // namespace kelvarin::invoice

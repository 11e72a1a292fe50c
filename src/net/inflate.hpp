// gzip undone while an answer arrives, members one after another, with a cap
// on what it may unpack: a small compressed answer can stand for gigabytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kelvarin::net {

// The error kind of an answer whose body grew past its cap (after gzip is
// undone); the exchange was stopped there.
inline constexpr std::string_view kTooLarge = "cap";

class Inflater {
 public:
  explicit Inflater(std::size_t cap);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Unpacks the next compressed bytes onto the end of `out`. Fails on data
  // that is not gzip, and (kind kTooLarge) as soon as `out` would grow past the
  // cap; after a failure the inflater takes nothing more.
  util::Result<void> feed(std::string_view in, std::string& out);
  // The answer ended: fails when its last member is incomplete, so a cut
  // answer never passes for a whole one. No input at all is an empty body.
  util::Result<void> finish();

 private:
  struct Impl;
  Impl* impl_;
};

// The text of the cap error: "answer body larger than the 64 MiB cap".
std::string capText(std::size_t cap);

// Appends `piece` to `out`, whose size with it stays within `cap`. The room
// doubles as std::string's would, but once doubling would pass half the cap
// the room becomes the cap itself: the copy a regrowth makes then moves at
// most half the cap, and the old and new buffers together never hold (nor
// touch) more than the cap. Doubling up to past the cap would reserve up to
// twice the cap, and the last copy would fill most of it.
void appendWithinCap(std::string& out, std::string_view piece, std::size_t cap);

}  // namespace kelvarin::net

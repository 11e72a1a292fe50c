/*
 * Decodes a gzip body chunk by chunk with zlib, holding decoder state between calls so a chunk may
 * end anywhere, even inside a header. Each feed appends its output to the caller's string, and
 * finish, called after the last chunk, tells a complete body from a cut one. The first failure is
 * latched, and both calls then return its text without touching the stream.
 */
#include "net/inflate.hpp"

#include <zlib.h>

#include <algorithm>

#include "net/limits.hpp"

namespace kelvarin::net {

struct Inflater::Impl {
  z_stream zs{};
  // Limits the whole size of the caller's string, including what it held before the first feed.
  std::size_t cap;
  bool started = false;   // inflateInit2 was called
  bool inMember = false;  // a member began and has not ended
  bool sawInput = false;
  std::string failure;

  explicit Impl(std::size_t c) : cap(c) {}
  ~Impl() {
    if (started) inflateEnd(&zs);
  }
};

std::string capText(std::size_t cap) {
  return "answer body larger than the " + limits::sizeText(cap) + " cap";
}

void appendWithinCap(std::string& out, std::string_view piece, std::size_t cap) {
  const std::size_t need = out.size() + piece.size();
  if (need > out.capacity()) {
    // With a 64 MiB cap, 20 MiB of capacity and 21 MiB needed, doubling gives 40, past 32, so 64
    // MiB is reserved.
    std::size_t room = std::max(need, 2 * out.capacity());
    if (room > cap / 2) room = std::max(need, cap);
    out.reserve(room);
  }
  out.append(piece);
}

Inflater::Inflater(std::size_t cap) : impl_(new Impl(cap)) {}

Inflater::~Inflater() { delete impl_; }

util::Result<void> Inflater::feed(std::string_view in, std::string& out) {
  Impl& d = *impl_;
  if (!d.failure.empty()) return util::Error(d.failure);
  auto fail = [&](std::string text, std::string_view kind = {}) {
    d.failure = text;
    return util::Result<void>(util::Error(std::move(text), std::string(kind)));
  };
  if (in.empty()) return {};
  d.sawInput = true;
  if (!d.started) {
    // 15 is zlib's largest window, 32 KiB; adding 16 accepts only the gzip wrapper.
    if (inflateInit2(&d.zs, 15 + 16) != Z_OK) return fail("gzip: cannot start the decoder");
    // Set only after success, so the destructor never ends a stream that was not initialised.
    d.started = true;
  }
  while (!in.empty()) {
    // zlib counts in 32 bits; feed it slices.
    const std::size_t n = std::min<std::size_t>(in.size(), 1u << 30);
    d.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    d.zs.avail_in = static_cast<uInt>(n);
    in.remove_prefix(n);
    while (d.zs.avail_in > 0) {
      if (!d.inMember) {
        // A new member begins (the first, or one after a member's end).
        if (inflateReset(&d.zs) != Z_OK) return fail("gzip: cannot restart the decoder");
        d.inMember = true;
      }
      unsigned char buf[65536];
      d.zs.next_out = buf;
      d.zs.avail_out = sizeof buf;
      const int rc = inflate(&d.zs, Z_NO_FLUSH);
      const std::size_t produced = sizeof buf - d.zs.avail_out;
      // The inner min keeps the unsigned subtraction from wrapping when out already exceeds the
      // cap.
      if (produced > d.cap - std::min(d.cap, out.size())) {
        return fail(capText(d.cap), kTooLarge);
      }
      appendWithinCap(out, std::string_view(reinterpret_cast<const char*>(buf), produced), d.cap);
      if (rc == Z_STREAM_END) {
        // Resetting waits for further bytes, so finish sees a completed last member as ended.
        d.inMember = false;
        continue;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR) break;  // needs more input
      return fail(std::string("gzip: ") + (d.zs.msg != nullptr ? d.zs.msg : "invalid data"));
    }
  }
  return {};
}

util::Result<void> Inflater::finish() {
  Impl& d = *impl_;
  if (!d.failure.empty()) return util::Error(d.failure);
  if (d.sawInput && d.inMember) {
    d.failure = "gzip: unexpected EOF";
    return util::Error(d.failure);
  }
  return {};
}

}  // namespace kelvarin::net

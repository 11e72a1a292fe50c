// The download answer: the first line of the input is the Content-Type, the
// rest is the body. A download either fails with SPV's error text or gives
// the body back byte for byte with the kind its first bytes name.
//
// The same body also goes through the streaming gzip decoder the HTTP layer
// runs while an answer arrives: as compressed input (any bytes: never more
// than the cap out, the same outcome however the input is cut into pieces),
// and gzip-compressed by zlib (back byte for byte, or the cap error when it
// is larger than the cap).
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "anaf/spv.hpp"
#include "fuzz.hpp"
#include "net/inflate.hpp"

using namespace kelvarin;

namespace {

constexpr std::string_view kId = "3001234567";

std::string expectedKind(std::string_view b) {
  if (b.size() >= 4 && b[0] == 'P' && b[1] == 'K') return "zip";
  if (b.size() >= 4 && b[0] == '%' && b[1] == 'P' && b[2] == 'D' && b[3] == 'F') return "pdf";
  return "bin";
}

// A small cap, so that inputs of the fuzzer's sizes reach it.
constexpr std::size_t kCap = 4096;

struct Inflated {
  bool ok;
  std::string out;
  std::string error;
};

// The input fed in pieces: cut at the given points.
Inflated inflatePieces(std::string_view in, std::size_t a, std::size_t b) {
  net::Inflater z(kCap);
  Inflated r{true, {}, {}};
  std::size_t cuts[] = {std::min(a, b) % (in.size() + 1), std::max(a, b) % (in.size() + 1),
                        in.size()};
  if (cuts[0] > cuts[1]) std::swap(cuts[0], cuts[1]);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    auto fed = z.feed(in.substr(at, cut - at), r.out);
    KELVARIN_CHECK(r.out.size() <= kCap, "the cap must hold");
    if (!fed) return {false, r.out, fed.error().text()};
    at = cut;
  }
  auto done = z.finish();
  if (!done) return {false, r.out, done.error().text()};
  return r;
}

std::string gzipOf(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void checkInflater(std::string_view body) {
  const std::size_t a = body.empty() ? 0 : static_cast<unsigned char>(body[0]) * 7u;
  const std::size_t b = body.size() / 3;
  // Any bytes as compressed input: one outcome, whatever the pieces.
  const Inflated whole = inflatePieces(body, body.size(), body.size());
  const Inflated cut = inflatePieces(body, a, b);
  KELVARIN_CHECK(whole.ok == cut.ok, whole.error + " / " + cut.error);
  if (whole.ok) KELVARIN_CHECK(whole.out == cut.out, "the pieces must not change the bytes");
  if (!whole.ok) KELVARIN_CHECK(whole.error == cut.error, whole.error + " / " + cut.error);
  // The body compressed, alone and as two members: back byte for byte.
  const std::string gz = gzipOf(body);
  const Inflated one = inflatePieces(gz, a, b);
  const Inflated two = inflatePieces(gz + gz, a, gz.size() + b);
  if (body.size() <= kCap) {
    KELVARIN_CHECK(one.ok && one.out == body, one.error);
  } else {
    KELVARIN_CHECK(!one.ok && one.error == net::capText(kCap), one.error);
  }
  if (2 * body.size() <= kCap) {
    KELVARIN_CHECK(two.ok && two.out == std::string(body) + std::string(body), two.error);
  } else {
    KELVARIN_CHECK(!two.ok && two.error == net::capText(kCap), two.error);
  }
  // Cut short anywhere inside: never a whole answer.
  if (!gz.empty() && body.size() <= kCap) {
    const Inflated shortened = inflatePieces(gz.substr(0, gz.size() - 1), a, b);
    KELVARIN_CHECK(!shortened.ok, "a cut gzip stream must fail");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [contentType, body] = fuzz::headLine(fuzz::asText(data, size));
  checkInflater(body);
  const std::string kind = anaf::sniffKind(body);
  KELVARIN_CHECK(kind == expectedKind(body), body.substr(0, 8));

  auto res = anaf::readDownload(kId, contentType, std::string(body));
  const bool looksJson =
      contentType.find("json") != std::string_view::npos || (!body.empty() && body.front() == '{');
  if (res.ok()) {
    KELVARIN_CHECK(res->data == body, "the body must come back unchanged");
    KELVARIN_CHECK(res->kind == kind, res->kind);
    return 0;
  }
  // Only an answer read as an error object fails, and then with its text.
  KELVARIN_CHECK(looksJson, body);
  const std::string& text = res.error().text();
  const std::string prefix = "descarcare " + std::string(kId) + ": ";
  KELVARIN_CHECK(fuzz::startsWith(text, prefix) && text.size() > prefix.size(), text);
  // Such a body is JSON, and an object.
  auto doc = nlohmann::json::parse(util::toValidUtf8(body), nullptr, false);
  KELVARIN_CHECK(!doc.is_discarded() && doc.is_object(), body);
  return 0;
}

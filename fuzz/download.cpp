// The download answer: the first line of the input is the Content-Type, the
// rest is the body. A download either fails with SPV's error text or gives
// the body back byte for byte with the kind its first bytes name.
#include <nlohmann/json.hpp>
#include <string>

#include "anaf/spv.hpp"
#include "fuzz.hpp"

using namespace kelvarin;

namespace {

constexpr std::string_view kId = "3001234567";

std::string expectedKind(std::string_view b) {
  if (b.size() >= 4 && b[0] == 'P' && b[1] == 'K') return "zip";
  if (b.size() >= 4 && b[0] == '%' && b[1] == 'P' && b[2] == 'D' && b[3] == 'F') return "pdf";
  return "bin";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [contentType, body] = fuzz::headLine(fuzz::asText(data, size));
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

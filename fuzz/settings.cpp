// The settings file reader and writer. Any text either fails with
// "parsing <path>: ..." or gives a record; a record's file text is valid JSON
// in UTF-8, reads back as the same record, and is written the same again.
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.hpp"
#include "fuzz.hpp"

using namespace kelvarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  auto first = config::decodeJSON(in, "config.json");
  if (!first.ok()) {
    KELVARIN_CHECK(fuzz::startsWith(first.error().text(), "parsing config.json: "),
                   first.error().text());
    return 0;
  }
  const std::string text = config::encodeJSON(*first);
  KELVARIN_CHECK(fuzz::validUtf8(text), text);
  KELVARIN_CHECK(nlohmann::json::accept(text), text);
  auto second = config::decodeJSON(text, "config.json");
  KELVARIN_CHECK(second.ok(), second.ok() ? text : second.error().text() + "\n" + text);
  KELVARIN_CHECK(*second == *first, text);
  KELVARIN_CHECK(config::encodeJSON(*second) == text, text);
  return 0;
}

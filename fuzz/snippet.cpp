// snippet turns any bytes into one line: no tag brackets, no line breaks or
// tabs, no run of two spaces, valid UTF-8, and cutting it to 400 characters
// keeps it valid.
#include <string>

#include "anaf/spv.hpp"
#include "fuzz.hpp"

using namespace kelvarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::asText(data, size);
  const std::string out = anaf::snippet(in);
  KELVARIN_CHECK(fuzz::validUtf8(out), out);
  KELVARIN_CHECK(out.find_first_of("<>\n\r\t") == std::string::npos, out);
  KELVARIN_CHECK(out.find("  ") == std::string::npos, out);
  // Each input byte gives at most one character of at most three bytes.
  KELVARIN_CHECK(out.size() <= 3 * in.size(), out);
  // Without any markup or white space to fold, the text comes back unchanged.
  if (in.find_first_of("<>\n\r\t ") == std::string_view::npos && fuzz::validUtf8(in)) {
    KELVARIN_CHECK(out == in, out);
  }
  const std::string_view cut = util::truncateChars(out, 400);
  KELVARIN_CHECK(fuzz::validUtf8(cut) && fuzz::startsWith(out, cut), cut);
  return 0;
}

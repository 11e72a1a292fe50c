// Message folders from hostile fields: the input is the root, CIF, Tip and ID
// separated by NUL bytes. Each part is name-safe (never empty where used,
// never "." or "..", no separator), and the folder always lies below the
// root: lexically, with no ".." that climbs out, starting with the root.
#include <filesystem>
#include <string>

#include "fuzz.hpp"
#include "store/store.hpp"

using namespace kelvarin;
namespace fs = std::filesystem;

namespace {

void checkSafe(std::string_view in) {
  const std::string s = store::safe(in);
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    KELVARIN_CHECK(ok, s);
  }
  KELVARIN_CHECK(s != "." && s != "..", s);
  // One character in, one out: never longer than the input.
  KELVARIN_CHECK(s.size() <= in.size(), s);
}

// The path's elements, without the empty one a trailing separator leaves.
std::vector<std::string> elements(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& e : p) {
    if (!e.empty()) out.push_back(e.string());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::pieces(fuzz::asText(data, size), 4);
  anaf::Message m;
  m.CIF = parts[1];
  m.Tip = parts[2];
  m.ID = parts[3];
  for (std::size_t i = 1; i < 4; ++i) checkSafe(parts[i]);

  const fs::path root(parts[0]);
  const fs::path d = store::Store(root).dir(m);
  const std::string detail = root.string() + " -> " + d.string();
  KELVARIN_CHECK(d == d.lexically_normal(), detail);

  // Below the root: the root's own clean elements first (a root that cleans to
  // "." or "" is the working folder, and the folder is then relative), then
  // one to three name-safe parts.
  const fs::path cleanRoot = root.lexically_normal();
  std::vector<std::string> want = elements(cleanRoot);
  if (want.size() == 1 && want[0] == ".") want.clear();
  const std::vector<std::string> got = elements(d);
  KELVARIN_CHECK(got.size() >= want.size() + 1 && got.size() <= want.size() + 3, detail);
  for (std::size_t i = 0; i < want.size(); ++i) KELVARIN_CHECK(got[i] == want[i], detail);
  for (std::size_t i = want.size(); i < got.size(); ++i) {
    KELVARIN_CHECK(got[i] != ".." && got[i] != "." && got[i] != "/", detail);
  }
  // The same folder, seen from the root, never climbs out of it.
  const fs::path rel = d.lexically_relative(cleanRoot.empty() ? fs::path(".") : cleanRoot);
  KELVARIN_CHECK(!rel.empty(), detail);
  for (const auto& e : rel) KELVARIN_CHECK(e != "..", detail);
  return 0;
}

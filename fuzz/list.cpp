// The list answer: the first line of the input is the Content-Type, the rest
// is the body. Whatever comes, readList gives a list or one of its errors,
// never a crash, and its outcome follows the Content-Type rule. Where the
// body is plain enough (known keys spelled exactly, each once, no nulls), a
// whole-document parse of it says what the list must be.
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "anaf/spv.hpp"
#include "fuzz.hpp"

using namespace kelvarin;
using Json = nlohmann::json;

namespace {

const std::set<std::string> kTopKeys{"mesaje", "serial", "cui", "titlu", "eroare"};
const std::set<std::string> kMessageKeys{"data_creare", "cif", "id_solicitare",
                                         "detalii",     "tip", "id"};

struct Expected {
  bool ok = false;
  std::string eroare;
  std::vector<anaf::Message> list;
};

// What the list must be, or nullopt when the body is outside the oracle's
// plain subset.
std::optional<Expected> oracle(std::string_view body) {
  const std::string text = util::toValidUtf8(body);
  bool plain = true;
  std::vector<std::set<std::string>> seen;
  Json doc = Json::parse(
      text,
      [&](int, Json::parse_event_t ev, Json& parsed) {
        if (ev == Json::parse_event_t::object_start) seen.emplace_back();
        if (ev == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
        if (ev == Json::parse_event_t::key && !seen.empty()) {
          if (!seen.back().insert(parsed.get<std::string>()).second) plain = false;
        }
        return true;
      },
      /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Expected{};  // not JSON: a decoding error
  if (!plain || !doc.is_object()) return std::nullopt;
  Expected e;
  for (auto& [k, v] : doc.items()) {
    if (!kTopKeys.count(k)) {
      // Unknown here; a key that folds to a known one is outside the subset.
      std::string up = k;
      for (char& c : up) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (kTopKeys.count(up) || up.find('\xc4') != std::string::npos ||
          up.find('\xc5') != std::string::npos || up.find('\xe2') != std::string::npos) {
        return std::nullopt;
      }
      continue;
    }
    if (v.is_null()) return std::nullopt;
    if (k == "mesaje") {
      if (!v.is_array()) return Expected{};
      for (auto& m : v) {
        if (!m.is_object()) return std::nullopt;
        anaf::Message msg;
        for (auto& [mk, mv] : m.items()) {
          if (!kMessageKeys.count(mk)) return std::nullopt;
          if (!mv.is_string())
            return mv.is_null() ? std::nullopt : std::optional<Expected>(Expected{});
          const std::string s = mv.get<std::string>();
          if (mk == "data_creare") msg.DataCreare = s;
          if (mk == "cif") msg.CIF = s;
          if (mk == "id_solicitare") msg.IDSolicit = s;
          if (mk == "detalii") msg.Detalii = s;
          if (mk == "tip") msg.Tip = s;
          if (mk == "id") msg.ID = s;
        }
        e.list.push_back(std::move(msg));
      }
    } else {
      if (!v.is_string()) return Expected{};
      if (k == "eroare") e.eroare = v.get<std::string>();
    }
  }
  e.ok = e.eroare.empty() || e.eroare.find("Nu exista mesaje") != std::string::npos;
  if (!e.eroare.empty()) e.list.clear();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [contentType, body] = fuzz::headLine(fuzz::asText(data, size));
  auto res = anaf::readList(contentType, body);
  const bool jsonType = contentType.empty() || contentType.find("json") != std::string_view::npos;
  if (!jsonType) {
    KELVARIN_CHECK(!res.ok(), contentType);
    KELVARIN_CHECK(
        fuzz::startsWith(res.error().text(), "listaMesaje: răspuns ne-JSON (content-type "),
        res.error().text());
    return 0;
  }
  if (!res.ok()) {
    const std::string& text = res.error().text();
    KELVARIN_CHECK(fuzz::startsWith(text, "listaMesaje: decoding response: ") ||
                       fuzz::startsWith(text, "listaMesaje: ANAF error: "),
                   text);
  }
  if (auto want = oracle(body)) {
    KELVARIN_CHECK(res.ok() == want->ok, res.ok() ? std::string("ok") : res.error().text());
    if (res.ok()) KELVARIN_CHECK(*res == want->list, body);
    if (!res.ok() && !want->eroare.empty()) {
      KELVARIN_CHECK(res.error().text() == "listaMesaje: ANAF error: " + want->eroare,
                     res.error().text());
    }
  }
  return 0;
}

// How SPV's answers are read: the list, the download, the kind, the one-line
// snippet of a web page and the query escaping, as tables of answers.
#include <gtest/gtest.h>

#include "anaf/spv.hpp"
#include "util/text.hpp"

namespace kelvarin::anaf {
namespace {

// Expected text of the non-JSON refusal. The first slot takes the content type already quoted and
// escaped by the case, the second the snippet of the body. The template is a variable, so the
// cases pass it through fmt::runtime, and a wrong slot count shows up only when the test runs.
const char* kNonJson =
    "listaMesaje: răspuns ne-JSON (content-type {}) — de obicei certificatul nu a fost acceptat / "
    "CIF neînrolat. Răspuns: {}";

// Letters, digits and - _ . ~ pass unchanged, a space becomes a plus, and other bytes become a
// percent sign with two capital hex digits. The work is done on bytes, not characters: ă is C4 83
// in UTF-8 and gives %C4%83. The last case gives its length, 3, because a literal starting with a
// NUL would otherwise read as empty.
TEST(QueryEscape, EscapesAsAQueryComponent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"123", "123"},
      {"a b", "a+b"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"RO 123/4", "RO+123%2F4"},
      {"&=?#+%", "%26%3D%3F%23%2B%25"},
      {"ă", "%C4%83"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryEscape(c.in), c.out) << c.in;
}

// A tag turns into a space, runs of white space shrink to one space, and the ends are not trimmed,
// so a page that opens with a tag gives a snippet that opens with a space. A tag ends at the first
// > even inside quotes: from <a href="x>y"> the part y" survives. An unclosed < drops the rest of
// the text, and a byte that is not UTF-8 becomes U+FFFD.
TEST(Snippet, FlattensAPageToOneLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<html><body><h1>Eroare</h1><p>Certificat lipsă</p></body></html>",
       " Eroare Certificat lipsă "},
      {"a > b", "a b"},
      {"text <unclosed rest of it", "text "},
      {"line1\r\nline2\tx", "line1 line2 x"},
      {"  lead and trail  ", " lead and trail "},
      {"a\xc2\xa0\xc2\xa0"
       "b",
       "a\xc2\xa0\xc2\xa0"
       "b"},  // only U+0020 collapses
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"<a href=\"x>y\">link</a>", " y\" link "},
      {"", ""},
  };
  // The no-break space case is split into two literals because a b right after \xa0 would be read
  // as one more hex digit of the escape.
  for (const auto& c : cases) EXPECT_EQ(snippet(c.in), c.out) << c.in;
}

// Four bytes are needed before a kind is given. PK followed by two bytes of whatever value is a
// zip, so "PKzz whatever" passes while the three bytes PK\x03 stay bin. A PDF needs exactly %PDF,
// in capitals.
TEST(SniffKind, LooksAtTheFirstBytes) {
  struct Case {
    std::string body, kind;
  } cases[] = {
      {"", "bin"},         {"PK", "bin"},         {"PK\x03", "bin"},
      {"abc", "bin"},      {"PK\x03\x04", "zip"}, {"PKzz whatever", "zip"},
      {"%PDF", "pdf"},     {"%PDF-1.7\n", "pdf"}, {"%PD", "bin"},
      {"%pdf-1.7", "bin"}, {"{\"a\":1}", "bin"},  {"pk\x03\x04", "bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffKind(c.body), c.kind) << c.body;
}

Message msg(std::string id, std::string tip = "RECIPISA") {
  Message m;
  m.ID = std::move(id);
  m.Tip = std::move(tip);
  return m;
}

// The content type is judged first: a type that is not JSON is refused even when the body is valid
// JSON, while an empty type goes on to the decoder. Then eroare decides: a text containing "Nu
// exista mesaje" means an empty list, whatever mesaje holds, and another non-empty text is an
// error. Only after that do the messages count.
TEST(ReadList, DecodesTheListAndItsErrors) {
  const std::string page = "<html><body><h1>Eroare</h1><p>Certificat lipsă</p></body></html>";
  // The second record shuffles its keys and carries outer spaces in detalii and tip, to show that
  // fields are matched by key and their text is not trimmed. The null id_solicitare of the first
  // must read as empty text.
  const std::string real =
      R"({"titlu":"Lista Mesaje disponibile din ultimele 50 zile","mesaje":[)"
      R"({"id":"100000000","detalii":"recipisa pentru CIF 8000000000","cif":"8000000000",)"
      R"("data_creare":"20.12.2017 12:00:00","id_solicitare":null,"tip":"RECIPISA"},)"
      R"({"data_creare":"21.12.2017 08:01:02","cif":"8000000001","id_solicitare":"5001",)"
      R"("detalii":"  spaces kept ","tip":"DECLARATIE ","id":"100000001"}],)"
      R"("cnp":"1900101000000","cui":"8000000000,8000000001","serial":"abc"})";
  // The initialisers go by position: data_creare, cif, id_solicitare, detalii, tip, id. They are
  // texts throughout, so two swapped values would still compile and only the comparison would
  // notice.
  Message first{"20.12.2017 12:00:00",
                "8000000000",
                "",
                "recipisa pentru CIF 8000000000",
                "RECIPISA",
                "100000000"};
  Message second{"21.12.2017 08:01:02", "8000000001",  "5001",
                 "  spaces kept ",      "DECLARATIE ", "100000001"};

  // Key names match without regard to case, even the long ſ of id_ſolicitare, so id and ID fill
  // the same field and the later one wins. The content type and the "Nu exista mesaje" phrase, by
  // contrast, are matched with case. A null element keeps its place in the list as an empty
  // Message.
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::vector<Message> messages;  // when error is empty
    std::string error;
  } cases[] = {
      {"real answer", "application/json", real, {first, second}, ""},
      {"charset parameter", "application/json; charset=utf-8", real, {first, second}, ""},
      {"no content type", "", real, {first, second}, ""},
      {"html page",
       "text/html; charset=UTF-8",
       page,
       {},
       fmt::format(fmt::runtime(kNonJson), "\"text/html; charset=UTF-8\"",
                   " Eroare Certificat lipsă ")},
      {"JSON in capitals is not JSON",
       "APPLICATION/JSON",
       real,
       {},
       fmt::format(fmt::runtime(kNonJson), "\"APPLICATION/JSON\"",
                   util::truncateChars(snippet(real), 400))},
      {"quoted content type",
       "text/\"x\"\n",
       "hi",
       {},
       fmt::format(fmt::runtime(kNonJson), "\"text/\\\"x\\\"\\n\"", "hi")},
      {"no messages",
       "application/json",
       R"({"titlu":"Lista Mesaje","eroare":"Nu exista mesaje in ultimele 5 zile"})",
       {},
       ""},
      {"no messages within a sentence, mesaje ignored",
       "application/json",
       R"({"eroare":"Atentie: Nu exista mesaje noi.","mesaje":[{"id":"1"}]})",
       {},
       ""},
      {"no messages in other capitals",
       "application/json",
       R"({"eroare":"Nu exista MESAJE in ultimele 5 zile"})",
       {},
       "listaMesaje: ANAF error: Nu exista MESAJE in ultimele 5 zile"},
      {"CIF without rights",
       "application/json",
       R"({"titlu":"Lista Mesaje","eroare":"Nu veti drept sa solictati informatii despre CIF=9"})",
       {},
       "listaMesaje: ANAF error: Nu veti drept sa solictati informatii despre CIF=9"},
      {"empty eroare, no mesaje", "application/json", R"({"eroare":"","titlu":"x"})", {}, ""},
      {"empty object", "application/json", "{}", {}, ""},
      {"mesaje null", "", R"({"mesaje":null})", {}, ""},
      {"null fields read as empty",
       "",
       R"({"mesaje":[{"id":"7","tip":null,"cif":null}],"cui":null,"eroare":null})",
       {msg("7", "")},
       ""},
      {"null element", "", R"({"mesaje":[null,{"id":"8"}]})", {Message{}, msg("8", "")}, ""},
      {"unknown keys of any shape",
       "",
       R"({"x":{"y":[1,{"z":null}]},"mesaje":[{"id":"9","tip":"PLATA","extra":[true,{}]}],"n":1.5})",
       {msg("9", "PLATA")},
       ""},
      {"keys in other capitals",
       "",
       R"({"MESAJE":[{"ID":"10","Tip":"PLATA","id_ſolicitare":"s","DATA_CREARE":"d"}]})",
       {Message{"d", "", "s", "", "PLATA", "10"}},
       ""},
      {"later duplicate wins",
       "",
       R"({"mesaje":[{"id":"1","ID":"2","tip":"A","tip":"B"}]})",
       {msg("2", "B")},
       ""},
      {"invalid UTF-8 kept as replacement",
       "",
       "{\"mesaje\":[{\"id\":\"1\",\"detalii\":\"factur\xe3\"}]}",
       {Message{"", "", "", "factur\xef\xbf\xbd", "", "1"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readList(c.contentType, c.body);
    if (c.error.empty()) {
      // ASSERT ends the whole test here, because reading the value of a failed result below would
      // make no sense. Cases after a failed one therefore do not run.
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.messages);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Here the type is JSON but the body cannot be used. A wrong type is reported with its path,
// counted from zero: the 42 in the second message is mesaje[1].id. Bad syntax outranks a wrong
// type, so {"eroare":1,} reports the stray comma and not the number. A null is accepted as a field
// but not as the whole answer.
TEST(ReadList, AnswersThatCannotBeDecoded) {
  struct Case {
    const char* name;
    std::string body;
    std::string detail;  // expected within the decoder's text
  } cases[] = {
      {"html without content type", "<html><body>x</body></html>", "syntax error"},
      {"empty body", "", "unexpected end of input"},
      {"cut short", R"({"mesaje":[{"id":"1")", "unexpected end of input"},
      {"trailing bytes", R"({"mesaje":[]} x)", "syntax error"},
      {"number for text", R"({"mesaje":[{"id":"1"},{"id":42}]})",
       "cannot unmarshal number into field mesaje[1].id of type string"},
      {"bool for text", R"({"eroare":true})",
       "cannot unmarshal bool into field eroare of type string"},
      {"object for text", R"({"cui":{"a":1}})",
       "cannot unmarshal object into field cui of type string"},
      {"mesaje an object", R"({"mesaje":{"id":"1"}})",
       "cannot unmarshal object into field mesaje of type array"},
      {"mesaje a text", R"({"mesaje":"none"})",
       "cannot unmarshal string into field mesaje of type array"},
      {"element a text", R"({"mesaje":["1"]})",
       "cannot unmarshal string into field mesaje[0] of type object"},
      {"an array", R"([{"id":"1"}])", "cannot unmarshal array into an answer object"},
      {"a bare null", "null", "null"},
      {"a text", R"("Nu exista mesaje")", "cannot unmarshal string into an answer object"},
      {"syntax error after a type error", R"({"eroare":1,})", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readList("application/json", c.body);
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error().text();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind("listaMesaje: decoding response: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    // These bodies are shorter than the 200 character limit, so the error repeats them whole.
    EXPECT_TRUE(text.ends_with(" (body: " + c.body + ")")) << text;
    ASSERT_NE(r.error().cause(), nullptr);
  }
}

TEST(ReadList, ErrorTextsCutByCharacters) {
  // 300 two-byte letters: the decoding error keeps 200 of them, whole.
  std::string letters;
  for (int i = 0; i < 300; ++i) letters += "ă";
  // With no content type the letters reach the decoder, which fails on them and quotes the body in
  // its error.
  auto r = readList("", letters);
  ASSERT_FALSE(r.ok());
  std::string kept;
  // An ă takes two bytes, so the 200 letters kept are 400 bytes. A limit counted in bytes would
  // stop after 100 letters.
  for (int i = 0; i < 200; ++i) kept += "ă";
  EXPECT_TRUE(r.error().text().ends_with(" (body: " + kept + ")")) << r.error().text();

  // The non-JSON error keeps 400 characters of the snippet.
  std::string page = "<p>" + std::string(1000, 'x') + "</p>";
  // The snippet is a space, 1000 x and a space. Its first 400 characters are that leading space
  // and 399 x, which is why two spaces follow the colon in the expected text.
  auto h = readList("text/html", page);
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().text().ends_with("Răspuns:  " + std::string(399, 'x'))) << h.error().text();
}

// The body decides, not the content type: an object whose eroare is a non-empty text is an error
// under whatever label it came. Anything else is handed over as the file, including JSON without a
// usable eroare, and its kind comes from the first bytes. The identifier appears in the error as
// the caller gave it, not escaped.
TEST(ReadDownload, ErrorObjectsAndMessages) {
  const std::string refused =
      R"({"titlu":"Descarcare mesaj 123","eroare":"Nu aveti dreptul sa descarcati acest mesaj"})";
  struct Case {
    const char* name;
    std::string id;
    std::string contentType;
    std::string body;
    std::string kind;  // when error is empty
    std::string error;
  } cases[] = {
      {"JSON error", "123", "application/json", refused, "",
       "descarcare 123: Nu aveti dreptul sa descarcati acest mesaj"},
      {"error without JSON content type", "123", "application/pdf", refused, "",
       "descarcare 123: Nu aveti dreptul sa descarcati acest mesaj"},
      {"identifier unescaped in the text", "a b&c", "", R"({"eroare":"x"})", "",
       "descarcare a b&c: x"},
      {"other keys of any type ignored", "1", "", R"({"mesaje":5,"eroare":"y"})", "",
       "descarcare 1: y"},
      {"object without eroare", "1", "", R"({"titlu":"x"})", "bin", ""},
      {"empty eroare", "1", "application/json", R"({"eroare":""})", "bin", ""},
      {"null eroare", "1", "application/json", R"({"eroare":null})", "bin", ""},
      {"eroare not a text", "1", "", R"({"eroare":5})", "bin", ""},
      {"not JSON after all", "1", "", "{not json", "bin", ""},
      {"pdf labelled JSON", "1", "application/json", "%PDF-1.4 ...", "pdf", ""},
      {"zip", "1", "application/zip", std::string("PK\x03\x04rest", 8), "zip", ""},
      {"pdf", "1", "", "%PDF-1.7", "pdf", ""},
      {"short PK", "1", "", "PK!", "bin", ""},
      {"empty", "1", "application/octet-stream", "", "bin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readDownload(c.id, c.contentType, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      // The data must be the body byte for byte, also where the body was first tried as JSON.
      EXPECT_EQ(r->data, c.body);
      EXPECT_EQ(r->kind, c.kind);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(Endpoint, FromBuildHasNoTrailingSlash) {
  Endpoint e = Endpoint::fromBuild();
  EXPECT_FALSE(e.baseUrl.empty());
  // The client appends paths that begin with a slash, such as /listaMesaje, so a slash at the end
  // here would double it.
  EXPECT_NE(e.baseUrl.back(), '/');
  EXPECT_EQ(e.baseUrl.rfind("https://", 0), 0u);
  EXPECT_EQ(e.timeout, std::chrono::seconds(60));
}

}  // namespace
}  // namespace kelvarin::anaf

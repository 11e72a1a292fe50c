#include "anaf/spv.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "util/text.hpp"

namespace kelvarin::anaf {

namespace {

constexpr std::string_view kNoMessages = "Nu exista mesaje";
// The word of SPV's error for a CIF the certificate has no rights for.
constexpr std::string_view kNoRights = "drept";

// What SPV's JSON answers carry. The list object and the download error
// object share it; the download reads only "eroare".
struct Answer {
  std::vector<Message> Mesaje;
  std::string Serial;
  std::string CUI;
  std::string Titlu;
  std::string Eroare;
};

// Matches a JSON key to a field name (lower-case ASCII) as Go's decoder does:
// exactly, or else ignoring case, where the Kelvin sign, the long s and the
// dotted and dotless I fold to their ASCII letters.
bool keyMatches(std::string_view key, std::string_view field) {
  if (key == field) return true;
  std::size_t i = 0;
  for (char f : field) {
    if (i >= key.size()) return false;
    char want = (f >= 'a' && f <= 'z') ? static_cast<char>(f - 'a' + 'A') : f;
    util::Rune r = util::decodeRune(key, i);
    i += r.width;
    char32_t c = r.value;
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    switch (c) {
      case 0x017F:
        c = 'S';
        break;  // long s
      case 0x212A:
        c = 'K';
        break;      // Kelvin sign
      case 0x0130:  // capital I with dot
      case 0x0131:
        c = 'I';
        break;  // dotless i
      default:
        break;
    }
    if (c != static_cast<unsigned char>(want)) return false;
  }
  return i == key.size();
}

using Json = nlohmann::json;

// The media type of a Content-Type names an HTML page (case does not matter
// in a media type).
bool isHtml(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view kHtml = "text/html";
  if (type.size() != kHtml.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHtml[i]) return false;
  }
  return true;
}

// Reads an answer object straight from the parser's events, in document
// order: known keys fill their fields (a later duplicate wins), unknown keys
// are skipped whatever they hold, a null leaves a field as it is, any other
// wrong type is an error. Nothing is built for skipped values, so no input
// can make the reader recurse or grow beyond the answer's own fields.
class AnswerReader final : public nlohmann::json_sax<Json> {
 public:
  AnswerReader(Answer& out, bool list) : out_(out), list_(list) {}

  // The list held more messages than a list may (the rest was not read).
  bool overCap() const { return overCap_; }
  // The decoding error, or "" when the answer was read.
  std::string error() const {
    if (!syntaxError_.empty()) return syntaxError_;
    if (!typeError_.empty()) return typeError_;
    return {};
  }
  bool topNull() const { return topNull_; }

  bool null() override {
    switch (slot()) {
      case Slot::top:
        topNull_ = true;
        break;
      case Slot::element:
        return addMessage();
      default:
        break;  // a null text or list is left as it is
    }
    return true;
  }
  bool boolean(bool) override { return scalar("bool"); }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool binary(binary_t&) override { return scalar("binary"); }
  bool string(string_t& s) override {
    if (slot() == Slot::text) {
      *text_ = std::move(s);
      return true;
    }
    return scalar("string");
  }

  bool start_object(std::size_t) override {
    switch (slot()) {
      case Slot::top:
        stack_.push_back(Ctx::answer);
        break;
      case Slot::element:
        if (!addMessage()) return false;
        stack_.push_back(Ctx::message);
        break;
      case Slot::ignored:
        stack_.push_back(Ctx::skip);
        break;
      default:
        mismatch("object");
        stack_.push_back(Ctx::skip);
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (slot() == Slot::mesaje) {
      out_.Mesaje.clear();
      stack_.push_back(Ctx::mesaje);
      return true;
    }
    if (slot() != Slot::ignored) mismatch("array");
    stack_.push_back(Ctx::skip);
    return true;
  }
  bool end_object() override { return pop(); }
  bool end_array() override { return pop(); }

  bool key(string_t& k) override {
    key_ = Slot::ignored;
    text_ = nullptr;
    if (stack_.empty()) return true;
    if (stack_.back() == Ctx::answer) {
      if (list_) {
        if (keyMatches(k, "mesaje")) {
          key_ = Slot::mesaje;
          field_ = "mesaje";
          return true;
        }
        textKey(k, "serial", out_.Serial) || textKey(k, "cui", out_.CUI) ||
            textKey(k, "titlu", out_.Titlu) || textKey(k, "eroare", out_.Eroare);
      } else {
        textKey(k, "eroare", out_.Eroare);
      }
    } else if (stack_.back() == Ctx::message) {
      Message& m = out_.Mesaje.back();
      std::string at = "mesaje[" + std::to_string(out_.Mesaje.size() - 1) + "].";
      textKey(k, "data_creare", m.DataCreare, at) || textKey(k, "cif", m.CIF, at) ||
          textKey(k, "id_solicitare", m.IDSolicit, at) || textKey(k, "detalii", m.Detalii, at) ||
          textKey(k, "tip", m.Tip, at) || textKey(k, "id", m.ID, at);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string text = ex.what();
    // The library's "[json.exception.parse_error.101] " says nothing a user needs.
    if (!text.empty() && text.front() == '[') {
      std::size_t close = text.find("] ");
      if (close != std::string::npos) text.erase(0, close + 2);
    }
    syntaxError_ = text;
    return false;
  }

 private:
  enum class Ctx { answer, mesaje, message, skip };
  enum class Slot { top, text, mesaje, element, ignored };

  // Where the value now arriving goes.
  Slot slot() const {
    if (stack_.empty()) return Slot::top;
    switch (stack_.back()) {
      case Ctx::mesaje:
        return Slot::element;
      case Ctx::skip:
        return Slot::ignored;
      default:
        return key_;
    }
  }

  // One more message, unless the list is full: then reading stops here.
  bool addMessage() {
    if (out_.Mesaje.size() >= net::limits::kListElements) {
      overCap_ = true;
      return false;
    }
    out_.Mesaje.emplace_back();
    return true;
  }

  bool textKey(std::string_view k, std::string_view name, std::string& field,
               const std::string& at = {}) {
    if (!keyMatches(k, name)) return false;
    key_ = Slot::text;
    text_ = &field;
    field_ = at + std::string(name);
    return true;
  }

  bool scalar(const char* type) {
    if (slot() != Slot::ignored) mismatch(type);
    return true;
  }

  void mismatch(const char* type) {
    if (!typeError_.empty()) return;  // the first one is reported
    switch (slot()) {
      case Slot::top:
        typeError_ = std::string("cannot unmarshal ") + type + " into an answer object";
        break;
      case Slot::text:
        typeError_ =
            std::string("cannot unmarshal ") + type + " into field " + field_ + " of type string";
        break;
      case Slot::mesaje:
        typeError_ = std::string("cannot unmarshal ") + type + " into field mesaje of type array";
        break;
      case Slot::element:
        typeError_ = std::string("cannot unmarshal ") + type + " into field mesaje[" +
                     std::to_string(out_.Mesaje.size()) + "] of type object";
        break;
      case Slot::ignored:
        break;
    }
  }

  bool pop() {
    if (!stack_.empty()) stack_.pop_back();
    key_ = Slot::ignored;
    return true;
  }

  Answer& out_;
  bool list_;
  std::vector<Ctx> stack_;
  Slot key_ = Slot::ignored;
  std::string* text_ = nullptr;
  std::string field_;
  std::string syntaxError_;
  std::string typeError_;
  bool topNull_ = false;
  bool overCap_ = false;
};

// Decodes an answer object; the error text when it cannot be read.
util::Result<Answer> decode(std::string_view body, bool list) {
  Answer out;
  AnswerReader reader(out, list);
  std::string text = util::toValidUtf8(body);
  try {
    Json::sax_parse(text, &reader);
  } catch (const std::exception& e) {
    return util::Error(e.what(), "json");
  }
  if (reader.overCap()) {
    return util::Error(fmt::format("more than {} messages in one answer (the cap)",
                                   net::limits::kListElements),
                       std::string(net::kTooLarge))
        .withFault(util::Fault::TooLarge);
  }
  if (std::string err = reader.error(); !err.empty()) return util::Error(err, "json");
  if (list && reader.topNull()) {
    // A bare null is no list: taking it for "no messages" would hide the
    // answer's fault.
    return util::Error("the answer is null, not a list object", "json");
  }
  return out;
}

}  // namespace

Endpoint Endpoint::fromBuild() {
  Endpoint e;
  e.baseUrl = KELVARIN_SPV_BASE_URL;
  while (!e.baseUrl.empty() && e.baseUrl.back() == '/') e.baseUrl.pop_back();
  e.extraCaFile = KELVARIN_EXTRA_CA_FILE;
  return e;
}

Client::Client(std::unique_ptr<net::Client> http, std::string baseUrl)
    : http_(std::move(http)), baseUrl_(std::move(baseUrl)) {}

util::Result<net::Response> Client::get(std::string_view path, std::size_t maxBody) {
  auto res = http_->get(baseUrl_ + std::string(path), maxBody);
  if (!res) {
    util::Error cause = std::move(res).takeError();
    std::string text = cause.text();
    if (cause.kind() == net::kBody) {
      return util::wrapf(std::move(cause), "GET {}: reading body: {}", path, text);
    }
    return util::wrapf(std::move(cause), "GET {}: {}", path, text);
  }
  net::Response& r = *res;
  if (r.status == 302 || r.status == 401 || r.status == 403) {
    return util::Error(
        fmt::format("GET {}: HTTP {} — the client certificate was not accepted (is it the one "
                    "enrolled in SPV for this CIF?)",
                    path, r.status),
        std::string(kRefused))
        .withFault(util::Fault::CertRefused);
  }
  if (r.status >= 500 && r.status <= 599) {
    return util::Error(fmt::format("GET {}: HTTP {}", path, r.status), std::string(kServerError))
        .withFault(util::Fault::ServerError);
  }
  if (r.status != 200) {
    return util::errorf("GET {}: HTTP {}", path, r.status).withFault(util::Fault::HttpStatus);
  }
  return std::move(r);
}

util::Result<std::vector<Message>> Client::ListMessages(std::int64_t days, std::string_view cif) {
  // Keys in byte order: "cif" before "zile".
  std::string query;
  if (!cif.empty()) query = "cif=" + queryEscape(cif) + "&";
  query += "zile=" + queryEscape(std::to_string(days));
  auto res = get("/listaMesaje?" + query, net::limits::kListBody);
  if (!res) return std::move(res).takeError();
  return readList(res->contentType, res->body);
}

util::Result<Downloaded> Client::Download(std::string_view id) {
  auto res = get("/descarcare?id=" + queryEscape(id), net::limits::kDownloadBody);
  if (!res) return std::move(res).takeError();
  return readDownload(id, res->contentType, std::move(res->body));
}

std::unique_ptr<Client> New(net::Credential cert, const Endpoint& endpoint) {
  net::Options o;
  o.timeout = endpoint.timeout;
  o.tls12Only = true;
  o.credential = std::move(cert);
  o.extraCaFile = endpoint.extraCaFile;
  o.proxyFromEnvironment = false;
  o.cookieJar = true;
  o.maxRedirects = 10;
  // The gateway's own hops stay on its host; a redirect elsewhere would hand
  // the session cookies, and a handshake signed by the token, to a stranger.
  o.redirects = net::Redirects::sameOriginHttps;
  return std::make_unique<Client>(std::make_unique<net::Client>(std::move(o)), endpoint.baseUrl);
}

util::Result<std::vector<Message>> readList(std::string_view contentType, std::string_view body) {
  if (!contentType.empty() && contentType.find("json") == std::string_view::npos) {
    return util::Error(
        fmt::format("listaMesaje: răspuns ne-JSON (content-type {}) — de obicei certificatul nu "
                    "a fost acceptat / CIF neînrolat. Răspuns: {}",
                    util::quote(contentType), util::truncateChars(snippet(body), 400)),
        std::string(kNotJson))
        .withFault(util::Fault::NotJson);
  }
  auto answer = decode(body, true);
  if (!answer) {
    util::Error cause = std::move(answer).takeError();
    std::string text = cause.text();
    if (cause.kind() == net::kTooLarge) {
      return util::wrapf(std::move(cause), "listaMesaje: {}", text);
    }
    return util::wrapf(std::move(cause), "listaMesaje: decoding response: {} (body: {})", text,
                       util::truncateChars(body, 200));
  }
  Answer& a = *answer;
  if (a.Eroare.empty()) return std::move(a.Mesaje);
  if (a.Eroare.find(kNoMessages) != std::string::npos) return std::vector<Message>{};
  const bool noRights = a.Eroare.find(kNoRights) != std::string::npos;
  return util::errorf("listaMesaje: ANAF error: {}", a.Eroare)
      .withFault(noRights ? util::Fault::AnafNoRights : util::Fault::AnafError);
}

util::Result<Downloaded> readDownload(std::string_view id, std::string_view contentType,
                                      std::string body) {
  if (contentType.find("json") != std::string_view::npos ||
      (!body.empty() && body.front() == '{')) {
    auto answer = decode(body, false);
    if (answer && !answer->Eroare.empty()) {
      return util::errorf("descarcare {}: {}", id, answer->Eroare).withFault(util::Fault::AnafError);
    }
    // Not an error object after all: the body is the message.
  }
  // A web page under a 200 is a gateway's or a proxy's page (an ended
  // session, a refused certificate), never a message: stored, it would stand
  // in the message's place for good, as it is never downloaded again.
  if (isHtml(contentType)) {
    return util::Error(
        fmt::format("descarcare {}: an HTML page instead of the message (content-type {}): {}", id,
                    util::quote(contentType), util::truncateChars(snippet(body), 400)),
        std::string(kNotJson))
        .withFault(util::Fault::NotJson);
  }
  std::string kind = sniffKind(body);
  return Downloaded{std::move(body), std::move(kind)};
}

std::string sniffKind(std::string_view body) {
  if (body.size() < 4) return "bin";
  if (body.substr(0, 2) == "PK") return "zip";
  if (body.substr(0, 4) == "%PDF") return "pdf";
  return "bin";
}

std::string snippet(std::string_view body) {
  std::string flat;
  bool inTag = false;
  for (std::size_t i = 0; i < body.size();) {
    util::Rune r = util::decodeRune(body, i);
    i += r.width;
    char32_t c = r.value;
    if (c == '<') {
      inTag = true;
    } else if (c == '>') {
      flat += ' ';
      inTag = false;
    } else if (inTag) {
      continue;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      flat += ' ';
    } else {
      util::appendRune(flat, c);
    }
  }
  std::string out;
  out.reserve(flat.size());
  for (char ch : flat) {
    if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
    out += ch;
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace kelvarin::anaf

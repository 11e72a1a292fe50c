// The settings file's JSON: our own writer, so that the file has one exact
// form, and a reader on nlohmann's SAX interface, so that members are applied
// in the order they stand in the file (of two equal keys the later wins) and a
// key that differs only in letter case still finds its field.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>

#include "config/config.hpp"
#include "util/text.hpp"

namespace kelvarin::config {

namespace {

// ---- writing ----

void appendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const util::Rune r = util::decodeRune(s, i);
    i += r.width;
    if (!r.valid) {
      out += "\\ufffd";
      continue;
    }
    switch (r.value) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      // Safe to embed in HTML and in JavaScript source.
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        appendHex4(out, static_cast<unsigned>(r.value));
        continue;
      default:
        break;
    }
    if (r.value < 0x20) {
      appendHex4(out, static_cast<unsigned>(r.value));
    } else {
      util::appendRune(out, r.value);
    }
  }
  out.push_back('"');
}

// ---- reading ----

// Go's rule for matching a key without regard to case: ASCII letters are
// upper-cased and other characters are mapped through lower and then upper
// case. Only four non-ASCII characters come out as ASCII letters that way.
std::string foldKey(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const util::Rune r = util::decodeRune(s, i);
    i += r.width;
    char32_t c = r.valid ? r.value : util::kReplacementChar;
    if (c >= 'a' && c <= 'z') {
      c -= 'a' - 'A';
    } else if (c == 0x212A) {  // KELVIN SIGN
      c = 'K';
    } else if (c == 0x017F) {  // LATIN SMALL LETTER LONG S
      c = 'S';
    } else if (c == 0x0130 || c == 0x0131) {  // dotted capital I, dotless small i
      c = 'I';
    }
    util::appendRune(out, c);
  }
  return out;
}

using Json = nlohmann::json;

class Reader final : public nlohmann::json_sax<Json> {
 public:
  explicit Reader(Config& c) : c_(c) {}

  std::optional<std::string> syntaxError;
  std::optional<std::string> typeError;

  bool null() override {
    switch (target().kind) {
      case Kind::Cifs:
        c_.CIFs.clear();  // null means no list
        break;
      case Kind::CifElem:
        c_.CIFs.emplace_back();  // an element left at its zero value
        break;
      default:
        break;  // the field keeps what it had
    }
    return true;
  }

  bool boolean(bool v) override {
    const Target t = target();
    if (t.kind == Kind::Bool) {
      *t.flag = v;
      return true;
    }
    return scalar("bool");
  }

  bool number_integer(number_integer_t v) override {
    const Target t = target();
    if (t.kind == Kind::Int) {
      *t.integer = v;
      return true;
    }
    return scalar("number");
  }

  bool number_unsigned(number_unsigned_t v) override {
    const Target t = target();
    if (t.kind == Kind::Int) {
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        *t.integer = static_cast<std::int64_t>(v);
        return true;
      }
      return scalar(fmt::format("number {}", v));
    }
    return scalar("number");
  }

  bool number_float(number_float_t, const string_t& raw) override {
    // Fractions, exponents and numbers beyond 64 bits all arrive here.
    return scalar(target().kind == Kind::Int ? "number " + raw : std::string("number"));
  }

  bool string(string_t& v) override {
    const Target t = target();
    if (t.kind == Kind::Str) {
      *t.text = std::move(v);
      return true;
    }
    if (t.kind == Kind::CifElem) {
      c_.CIFs.push_back(std::move(v));
      return true;
    }
    return scalar("string");
  }

  bool binary(binary_t&) override { return scalar("binary"); }

  bool start_object(std::size_t) override {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    const Target t = target();
    if (t.kind == Kind::Root) {
      frames_.push_back(Frame{Frame::Settings, {}});
    } else if (t.kind == Kind::Ingest) {
      frames_.push_back(Frame{Frame::Ingest, {}});
    } else {
      if (t.kind != Kind::Skip) mismatch("object", t);
      skipDepth_ = 1;
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    const Target t = target();
    if (t.kind == Kind::Cifs) {
      c_.CIFs.clear();  // a later list replaces an earlier one
      frames_.push_back(Frame{Frame::CifList, {}});
    } else {
      if (t.kind != Kind::Skip) mismatch("array", t);
      skipDepth_ = 1;
    }
    return true;
  }

  bool key(string_t& k) override {
    if (skipDepth_ > 0 || frames_.empty()) return true;
    Frame& f = frames_.back();
    if (f.kind == Frame::Settings) {
      f.pending = settingsField(k);
    } else if (f.kind == Frame::Ingest) {
      f.pending = ingestField(k);
    }
    return true;
  }

  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string msg = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = msg.find("] "); !msg.empty() && msg.front() == '[' && pos != std::string::npos) {
      msg.erase(0, pos + 2);
    }
    syntaxError = std::move(msg);
    return false;
  }

 private:
  enum class Kind { Root, Skip, Str, Int, Bool, Cifs, CifElem, Ingest };
  struct Target {
    Kind kind = Kind::Skip;
    std::string* text = nullptr;
    std::int64_t* integer = nullptr;
    const char* name = "";
    const char* type = "";
    bool* flag = nullptr;
  };
  struct Frame {
    enum { Settings, Ingest, CifList } kind;
    Target pending;  // the field the next value goes to
  };

  static bool matches(std::string_view key, std::string_view name) {
    return key == name || foldKey(key) == foldKey(name);
  }

  Target settingsField(std::string_view k) {
    struct Field {
      const char* name;
      Target t;
    };
    const Field fields[] = {
        {"pkcs11_module", {Kind::Str, &c_.PKCS11Module, nullptr, "pkcs11_module", "string"}},
        {"token_label", {Kind::Str, &c_.TokenLabel, nullptr, "token_label", "string"}},
        {"pin", {Kind::Str, &c_.PIN, nullptr, "pin", "string"}},
        {"cert_file", {Kind::Str, &c_.CertFile, nullptr, "cert_file", "string"}},
        {"key_file", {Kind::Str, &c_.KeyFile, nullptr, "key_file", "string"}},
        {"zile", {Kind::Int, nullptr, &c_.Zile, "zile", "int64"}},
        {"cifs", {Kind::Cifs, nullptr, nullptr, "cifs", "[]string"}},
        {"output_dir", {Kind::Str, &c_.OutputDir, nullptr, "output_dir", "string"}},
        {"interval_minutes",
         {Kind::Int, nullptr, &c_.IntervalMinutes, "interval_minutes", "int64"}},
        {"ingest", {Kind::Ingest, nullptr, nullptr, "ingest", "object"}},
        {"start_at_login",
         {Kind::Bool, nullptr, nullptr, "start_at_login", "bool", &c_.StartAtLogin}},
        {"check_registry",
         {Kind::Bool, nullptr, nullptr, "check_registry", "bool", &c_.CheckRegistry}},
    };
    for (const auto& f : fields) {
      if (k == f.name) return f.t;
    }
    for (const auto& f : fields) {
      if (matches(k, f.name)) return f.t;
    }
    return Target{};  // unknown: ignored
  }

  Target ingestField(std::string_view k) {
    if (matches(k, "url")) return {Kind::Str, &c_.Ingest.URL, nullptr, "ingest.url", "string"};
    if (matches(k, "api_key")) {
      return {Kind::Str, &c_.Ingest.APIKey, nullptr, "ingest.api_key", "string"};
    }
    return Target{};
  }

  // Where the value that arrives now belongs.
  Target target() const {
    if (skipDepth_ > 0) return Target{};
    if (frames_.empty()) {
      if (rootSeen_) return Target{};
      return Target{Kind::Root, nullptr, nullptr, "", ""};
    }
    const Frame& f = frames_.back();
    if (f.kind == Frame::CifList) return Target{Kind::CifElem, nullptr, nullptr, "cifs", "string"};
    return f.pending;
  }

  bool scalar(const std::string& what) {
    const Target t = target();
    if (t.kind != Kind::Skip) mismatch(what, t);
    return true;
  }

  void mismatch(const std::string& what, const Target& t) {
    if (typeError) return;  // the first one is reported
    if (t.kind == Kind::Root) {
      typeError = fmt::format("json: cannot unmarshal {} into the settings object", what);
    } else {
      typeError =
          fmt::format("json: cannot unmarshal {} into field {} of type {}", what, t.name, t.type);
    }
  }

  bool end() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else if (!frames_.empty()) {
      frames_.pop_back();
    }
    if (frames_.empty() && skipDepth_ == 0) rootSeen_ = true;
    return true;
  }

  Config& c_;
  std::vector<Frame> frames_;
  std::size_t skipDepth_ = 0;
  bool rootSeen_ = false;
};

}  // namespace

Config defaults() {
  Config c;
  c.Zile = 30;
  c.OutputDir = "spv_downloads";
  return c;
}

std::string encodeJSON(const Config& c) {
  std::string out = "{\n";
  auto member = [&](std::string_view indent, std::string_view key) {
    out += indent;
    out += '"';
    out += key;
    out += "\": ";
  };
  auto text = [&](std::string_view key, std::string_view value) {
    member("  ", key);
    appendString(out, value);
    out += ",\n";
  };
  text("pkcs11_module", c.PKCS11Module);
  text("token_label", c.TokenLabel);
  text("pin", c.PIN);
  text("cert_file", c.CertFile);
  text("key_file", c.KeyFile);
  member("  ", "zile");
  out += fmt::format("{},\n", c.Zile);
  member("  ", "cifs");
  if (c.CIFs.empty()) {
    out += "null,\n";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < c.CIFs.size(); ++i) {
      out += "    ";
      appendString(out, c.CIFs[i]);
      out += i + 1 < c.CIFs.size() ? ",\n" : "\n";
    }
    out += "  ],\n";
  }
  text("output_dir", c.OutputDir);
  member("  ", "interval_minutes");
  out += fmt::format("{},\n", c.IntervalMinutes);
  // Written only when set, so a file without it reads as before and the
  // file of a user who never set it stays as it always was.
  if (c.StartAtLogin) {
    member("  ", "start_at_login");
    out += "true,\n";
  }
  // The same for the register: written only when turned off.
  if (!c.CheckRegistry) {
    member("  ", "check_registry");
    out += "false,\n";
  }
  member("  ", "ingest");
  out += "{\n";
  member("    ", "url");
  appendString(out, c.Ingest.URL);
  out += ",\n";
  member("    ", "api_key");
  appendString(out, c.Ingest.APIKey);
  out += "\n  }\n}";
  return out;
}

util::Result<Config> decodeJSON(std::string_view text, std::string_view source) {
  Config c = defaults();
  Reader reader(c);
  const std::string input = util::toValidUtf8(text);
  try {
    Json::sax_parse(input, &reader, Json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // The SAX parser reports through parse_error; anything else is unexpected.
    if (!reader.syntaxError) reader.syntaxError = e.what();
  }
  if (reader.syntaxError || reader.typeError) {
    util::Error cause(reader.syntaxError ? *reader.syntaxError : *reader.typeError, "json");
    const std::string causeText = cause.text();
    return util::wrapf(std::move(cause), "parsing {}: {}", source, causeText);
  }
  return c;
}

}  // namespace kelvarin::config

/*
 * Checks how the settings record travels between memory, JSON text and disk, and how the settings
 * path and the PKCS#11 module are found. The ConfigJSON tests work on text alone, while the
 * ConfigFile tests save and load in temporary folders, with links, odd file types and failing
 * writes. Both groups compare with the same two texts, kDefaultText and kFullText, byte for byte.
 * fullRecord and kFullText describe one record from two sides, so a change to one needs the same
 * change in the other.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "helpers.hpp"

namespace fs = std::filesystem;
namespace cfg = kelvarin::config;
using kelvarin::testing::EnvGuard;
using kelvarin::testing::mode;
using kelvarin::testing::put;
using kelvarin::testing::slurp;
using kelvarin::testing::TempDir;

namespace {

// The exact bytes of a default file: two-space indent, no newline at the end, and null for an
// empty CIF list. The two switches, start_at_login and check_registry, are absent because they are
// written only when they differ from their defaults.
const std::string kDefaultText = R"({
  "pkcs11_module": "",
  "token_label": "",
  "pin": "",
  "cert_file": "",
  "key_file": "",
  "zile": 30,
  "cifs": null,
  "output_dir": "spv_downloads",
  "interval_minutes": 0,
  "ingest": {
    "url": "",
    "api_key": ""
  }
})";

// A record that exercises every escape of the file's form.
cfg::Config fullRecord() {
  cfg::Config c;
  c.PKCS11Module = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
  c.TokenLabel = "Token <A&B> „Firmă”";
  // A PIN is set here so that the save tests can show that it does not reach the file.
  c.PIN = "1234";
  c.CertFile = "c\"q\\b";
  c.KeyFile = "tab\there\nnl\rcr\b\f\x01\x1f\x7f";
  c.Zile = 7;
  c.CIFs = {"RO123", "ăîșț"};
  c.OutputDir = "out\xffx\xe2\x80\xa8y\xe2\x80\xa9z\xe2\x82";
  // A negative interval is written and read back as it is; the file layer does not clamp it.
  c.IntervalMinutes = -5;
  c.Ingest.URL = "https://h/x?a=1&b=<2>";
  c.Ingest.APIKey = "rt-key";
  return c;
}

// The raw string is broken off around "\x7f" because escapes do not work inside a raw literal, and
// the file holds that byte itself. Adjacent literals are joined by the compiler.
const std::string kFullText = R"({
  "pkcs11_module": "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
  "token_label": "Token \u003cA\u0026B\u003e „Firmă”",
  "pin": "",
  "cert_file": "c\"q\\b",
  "key_file": "tab\there\nnl\rcr\u0008\u000c\u0001\u001f)"
                              "\x7f"
                              R"(",
  "zile": 7,
  "cifs": [
    "RO123",
    "ăîșț"
  ],
  "output_dir": "out\ufffdx\u2028y\u2029z\ufffd\ufffd",
  "interval_minutes": -5,
  "ingest": {
    "url": "https://h/x?a=1\u0026b=\u003c2\u003e",
    "api_key": ""
  }
})";

// Starts from the defaults, so that a row of the table names only the fields its text changes. The
// change gets the record by reference and edits it in place.
cfg::Config with(auto change) {
  cfg::Config c = cfg::defaults();
  change(c);
  return c;
}

}  // namespace

TEST(ConfigJSON, WritesTheExactForm) {
  EXPECT_EQ(cfg::encodeJSON(cfg::defaults()), kDefaultText);
  cfg::Config c = fullRecord();
  // kFullText shows the record without its two secrets, so they are cleared here before encoding.
  c.PIN.clear();
  c.Ingest.APIKey.clear();
  EXPECT_EQ(cfg::encodeJSON(c), kFullText);

  cfg::Config one = cfg::defaults();
  one.CIFs = {"RO1"};
  // The two ends of the 64-bit range must keep every digit. A detour through double would lose
  // them, as 9223372036854775807 has no exact double.
  one.Zile = std::numeric_limits<std::int64_t>::min();
  one.IntervalMinutes = std::numeric_limits<std::int64_t>::max();
  const std::string text = cfg::encodeJSON(one);
  EXPECT_NE(text.find("  \"zile\": -9223372036854775808,\n  \"cifs\": [\n    \"RO1\"\n  ],\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"interval_minutes\": 9223372036854775807,\n"), std::string::npos);
  // What we write, we read back.
  auto back = cfg::decodeJSON(text, "x");
  // The second argument of decodeJSON, here "x", only names the source in error messages.
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, one);

  // Start at login is written only when set (a file without it reads as
  // off), after the interval.
  cfg::Config login = cfg::defaults();
  login.StartAtLogin = true;
  const std::string loginText = cfg::encodeJSON(login);
  // The neighbouring keys are part of the search text, so the place of the new key is checked
  // along with its value.
  EXPECT_NE(loginText.find("\"interval_minutes\": 0,\n  \"start_at_login\": true,\n  \"ingest\""),
            std::string::npos)
      << loginText;
  auto loginBack = cfg::decodeJSON(loginText, "x");
  ASSERT_TRUE(loginBack.ok()) << loginBack.error().text();
  EXPECT_EQ(*loginBack, login);

  // The register check is on unless turned off, and written only then: the
  // file of a user who never turned it off stays as it was.
  EXPECT_EQ(cfg::encodeJSON(cfg::defaults()).find("check_registry"), std::string::npos);
  cfg::Config off = cfg::defaults();
  off.CheckRegistry = false;
  const std::string offText = cfg::encodeJSON(off);
  // With start at login off, check_registry follows the interval directly.
  EXPECT_NE(offText.find("\"interval_minutes\": 0,\n  \"check_registry\": false,\n  \"ingest\""),
            std::string::npos)
      << offText;
  auto offBack = cfg::decodeJSON(offText, "x");
  ASSERT_TRUE(offBack.ok()) << offBack.error().text();
  EXPECT_EQ(*offBack, off);
}

// Reading starts from the defaults and applies the keys in the order of the text. A key that is
// missing or null changes nothing, with one exception: null for cifs empties the list.
TEST(ConfigJSON, ReadingRules) {
  struct Case {
    std::string name, text;
    cfg::Config want;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", cfg::defaults()},
      {"null at the top", " null ", cfg::defaults()},
      {"zile 7", R"({"zile": 7})", with([](auto& c) { c.Zile = 7; })},
      {"start at login", R"({"start_at_login": true})",
       with([](auto& c) { c.StartAtLogin = true; })},
      {"start at login off", R"({"start_at_login": false})", cfg::defaults()},
      {"register check off", R"({"check_registry": false})",
       with([](auto& c) { c.CheckRegistry = false; })},
      {"register check on", R"({"check_registry": true})", cfg::defaults()},
      {"zile null", R"({"zile": null})", cfg::defaults()},
      {"zile -0", R"({"zile": -0})", with([](auto& c) { c.Zile = 0; })},
      {"64-bit limits",
       R"({"zile": -9223372036854775808, "interval_minutes": 9223372036854775807})",
       with([](auto& c) {
         // Both limits are still inside the accepted range; the fault table below goes one step
         // beyond each of them.
         c.Zile = std::numeric_limits<std::int64_t>::min();
         c.IntervalMinutes = std::numeric_limits<std::int64_t>::max();
       })},
      {"empty output_dir replaces the default", R"({"output_dir": ""})",
       with([](auto& c) { c.OutputDir = ""; })},
      {"unknown keys, nested ones too", R"({"x": {"zile": [1, {"zile": 3}]}, "y": [], "zile": 5})",
       with([](auto& c) { c.Zile = 5; })},
      {"keys in capitals",
       R"({"ZILE": 8, "Output_Dir": "o", "INGEST": {"URL": "u", "Api_Key": "k"}})",
       with([](auto& c) {
         // Letter case is ignored for the keys inside ingest as well.
         c.Zile = 8;
         c.OutputDir = "o";
         c.Ingest.URL = "u";
         c.Ingest.APIKey = "k";
       })},
      {"keys folded as Go folds them",
       "{\"Z\xc4\xb0LE\": 4, \"cif\xc5\xbf\": [\"a\"], "
       "\"\xe2\x84\xaa"
       "ey_file\": \"kf\"}",
       with([](auto& c) {
         // The keys use U+0130 for i, U+017F for s and U+212A, the Kelvin sign, for k. The literal
         // is split after \xaa because the e that follows would be read as another hex digit.
         c.Zile = 4;
         c.CIFs = {"a"};
         c.KeyFile = "kf";
       })},
      {"later key wins", R"({"zile": 7, "zile": 9})", with([](auto& c) { c.Zile = 9; })},
      {"later key wins across case", R"({"zile": 7, "ZILE": 8})",
       with([](auto& c) { c.Zile = 8; })},
      {"order decides, not exactness", R"({"zile": 7, "ZILE": 8, "zile": 9, "Zile": 6})",
       with([](auto& c) { c.Zile = 6; })},
      {"a later null keeps the value", R"({"zile": 7, "zile": null})",
       with([](auto& c) { c.Zile = 7; })},
      {"a later list replaces", R"({"cifs": ["a"], "cifs": ["b", "c"]})", with([](auto& c) {
         // The second list takes the place of the first and is not added to it, so "a" is gone.
         c.CIFs = {"b", "c"};
       })},
      {"null cifs: no list", R"({"cifs": ["a"], "cifs": null})", cfg::defaults()},
      {"empty cifs", R"({"cifs": []})", cfg::defaults()},
      {"pin and api key in the file", R"({"pin": "0000", "ingest": {"api_key": "file-key"}})",
       with([](auto& c) {
         // Secrets found in a file are accepted on reading, although saving does not write them.
         c.PIN = "0000";
         c.Ingest.APIKey = "file-key";
       })},
      {"ingest null", R"({"ingest": null})", cfg::defaults()},
      {"escapes", R"({"token_label": "a\u003cb\n\"\u0103"})",
       with([](auto& c) { c.TokenLabel = "a<b\n\"ă"; })},
      {"invalid bytes in a string",
       "{\"token_label\": \"a\xff"
       "b\"}",
       with([](auto& c) {
         // One invalid byte becomes one U+FFFD, here as its three UTF-8 bytes. The literal is
         // split because b is a hex digit.
         c.TokenLabel =
             "a\xef\xbf\xbd"
             "b";
       })},
      {"every field", kFullText, with([](auto& c) {
         c = fullRecord();
         c.PIN.clear();
         c.Ingest.APIKey.clear();
         // Writing already replaced the invalid bytes, so reading gives U+FFFD in their place and
         // not the bytes of fullRecord.
         c.OutputDir = "out\xef\xbf\xbdx\xe2\x80\xa8y\xe2\x80\xa9z\xef\xbf\xbd\xef\xbf\xbd";
       })},
  };
  for (const auto& c : cases) {
    auto r = cfg::decodeJSON(c.text, "cfg.json");
    // Stops at the first failing row, since *r may be read only when there is a record.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// A fault in one field rejects the text as a whole; there is no half-filled record and no falling
// back to the defaults.
TEST(ConfigJSON, FaultsGiveAnErrorAndNoRecord) {
  struct Case {
    std::string text, says;
  };
  // Whole numbers must be written as integers, so 1.0 and 1e3 are refused like 1.5. A value one
  // past a 64-bit limit, such as 9223372036854775808, is an error and is neither wrapped nor
  // clamped. The message names the field by its path, as in ingest.url, and a bad list item by the
  // name of its list.
  const std::vector<Case> cases = {
      {"", "end of input"},
      {"  \n", ""},
      {R"({"zile": "30"})", "cannot unmarshal string into field zile of type int64"},
      {R"({"zile": 1.5})", "cannot unmarshal number 1.5 into field zile"},
      {R"({"zile": 1.0})", "number 1.0"},
      {R"({"zile": 1e3})", "number 1e3"},
      {R"({"zile": 9223372036854775808})", "number 9223372036854775808"},
      {R"({"interval_minutes": -9223372036854775809})", "interval_minutes"},
      {R"({"zile": 123456789012345678901234567890})", "zile"},
      {R"({"zile": true})", "bool"},
      {R"({"start_at_login": "yes"})", "cannot unmarshal string into field start_at_login of type bool"},
      {R"({"start_at_login": 1})", "number into field start_at_login of type bool"},
      {R"({"check_registry": "no"})", "string into field check_registry of type bool"},
      {R"({"zile": {}})", "object"},
      {R"({"output_dir": 5})", "number into field output_dir of type string"},
      {R"({"cifs": ["RO1", 2]})", "number into field cifs of type string"},
      {R"({"cifs": "RO1"})", "string into field cifs"},
      {R"({"cifs": [["a"]]})", "array into field cifs"},
      {R"({"ingest": "x"})", "string into field ingest"},
      {R"({"ingest": {"url": 1}})", "field ingest.url"},
      {"[]", "array into the settings object"},
      {"\"x\"", "string into the settings object"},
      {"7", "number into the settings object"},
      {R"({"zile": 7)", ""},
      {R"({"zile": 7,})", ""},
      {R"({"zile": 7} {})", ""},
      {"// comment\n{}", ""},
      {"{\"zile\": 7}\xff", ""},
      {"{'zile': 7}", ""},
      // A syntax fault anywhere outranks an earlier type fault.
      {R"({"zile": "x", )", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = cfg::decodeJSON(c.text, "/some/cfg.json");
    ASSERT_FALSE(r.ok()) << c.text;
    const std::string& t = r.error().text();
    EXPECT_TRUE(t.starts_with("parsing /some/cfg.json: ")) << t;
    // Something must follow the prefix, so that the user gets a reason and not just the file's
    // name.
    EXPECT_GT(t.size(), std::string("parsing /some/cfg.json: ").size()) << t;
    EXPECT_NE(t.find(c.says), std::string::npos) << c.text << " -> " << t;
    // The JSON library's own exception tag must not show in the text; the underlying error stays
    // reachable through cause().
    EXPECT_EQ(t.find("[json.exception"), std::string::npos) << t;
    ASSERT_NE(r.error().cause(), nullptr) << c.text;
  }
}

TEST(ConfigFile, SaveThenLoadRoundTrip) {
  TempDir t;
  const fs::path path = t.path / "kelvarin" / "config.json";
  const cfg::Config c = fullRecord();
  // The kelvarin folder does not exist yet, so the save has to create it.
  ASSERT_TRUE(c.SaveJSON(path).ok());
  EXPECT_EQ(slurp(path), kFullText);  // neither the PIN nor the API key

  auto back = cfg::LoadJSON(path);
  ASSERT_TRUE(back.ok()) << back.error().text();
  cfg::Config want = c;
  want.PIN.clear();            // never written
  want.Ingest.APIKey.clear();  // the window's credential store keeps it
  want.OutputDir = "out\xef\xbf\xbdx\xe2\x80\xa8y\xe2\x80\xa9z\xef\xbf\xbd\xef\xbf\xbd";
  EXPECT_EQ(*back, want);

  // The default text is shorter than the one it replaces, so a leftover tail of the old file would
  // show here.
  ASSERT_TRUE(cfg::defaults().SaveJSON(path).ok());
  EXPECT_EQ(slurp(path), kDefaultText);
  back = cfg::LoadJSON(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, cfg::defaults());
}

TEST(ConfigFile, LoadingFromDisk) {
  TempDir t;

  // No file: the defaults.
  auto none = cfg::LoadJSON(t.path / "absent.json");
  // Only a file that is missing counts as a first start. The cases below, where something is there
  // but cannot be read, are errors, so broken settings are not silently taken for defaults.
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_EQ(*none, cfg::defaults());

  // A key and a PIN in the file (an older or hand-written one) are read.
  put(t.path / "withkey.json", R"({"pin": "9", "ingest": {"api_key": "file-key"}})");
  auto withKey = cfg::LoadJSON(t.path / "withkey.json");
  ASSERT_TRUE(withKey.ok());
  EXPECT_EQ(withKey->Ingest.APIKey, "file-key");
  EXPECT_EQ(withKey->PIN, "9");

  put(t.path / "empty.json", "");
  auto empty = cfg::LoadJSON(t.path / "empty.json");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(
      empty.error().text().starts_with("parsing " + (t.path / "empty.json").string() + ": "));

  auto dir = cfg::LoadJSON(t.path);
  ASSERT_FALSE(dir.ok());
  // The folder is reported at the read step, while a path that leads through a plain file fails at
  // the open step.
  EXPECT_EQ(dir.error().text(), "read " + t.path.string() + ": Is a directory");

  auto under = cfg::LoadJSON(t.path / "empty.json" / "config.json");
  ASSERT_FALSE(under.ok());
  EXPECT_EQ(under.error().text(),
            "open " + (t.path / "empty.json" / "config.json").string() + ": Not a directory");

  // A file far larger than any settings file (a long CIF list is some tens
  // of KB) is refused once it passes 1 MiB, without being read whole; one
  // just under the cap is read as usual.
  const std::string tooLargeText =
      "read " + (t.path / "huge.json").string() +
      ": larger than 1 MiB, the most a settings file may hold (a real one is a few KB)";
  std::string justUnder = R"({"zile": 7, "cifs": [)";
  while (justUnder.size() < (1u << 20) - 16) justUnder += R"("RO1234567",)";
  // The opening has 21 bytes, and 87379 entries of 12 bytes bring the text to 1048569. These last
  // 7 bytes make it 1048576, exactly 1 MiB, so the cap itself is still accepted. A change to
  // either literal moves this sum.
  justUnder += R"("RO1"]})";
  ASSERT_LE(justUnder.size(), 1u << 20);
  put(t.path / "big.json", justUnder);
  auto big = cfg::LoadJSON(t.path / "big.json");
  ASSERT_TRUE(big.ok()) << big.error().text();
  EXPECT_EQ(big->Zile, 7);
  // 600 MiB, sparse: nothing of it is written to the disk.
  put(t.path / "huge.json", R"({"zile": 7, "output_dir": ")");
  fs::resize_file(t.path / "huge.json", std::uintmax_t{600} << 20);
  auto huge = cfg::LoadJSON(t.path / "huge.json");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text(), tooLargeText);
  // The name has to be free again, since create_symlink fails on an existing path.
  fs::remove(t.path / "huge.json");
  // Nothing is followed through a link, not even to a device without end,
  // and a FIFO that nobody writes is refused at once instead of waited on.
  fs::create_symlink("/dev/zero", t.path / "huge.json");
  huge = cfg::LoadJSON(t.path / "huge.json");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text(), (t.path / "huge.json").string() + " is a symbolic link, not a file");
  // A link to a plain file of the user's (as dotfile managers make) is read
  // through; a link to a link to one too.
  fs::create_symlink(t.path / "withkey.json", t.path / "link.json");
  // The relative target is resolved from the link's own folder, not from the working directory.
  fs::create_symlink("link.json", t.path / "link2.json");
  for (const char* name : {"link.json", "link2.json"}) {
    auto linked = cfg::LoadJSON(t.path / name);
    ASSERT_TRUE(linked.ok()) << linked.error().text();
    EXPECT_EQ(linked->Ingest.APIKey, "file-key");
  }
  // A link to nothing is refused as a link.
  fs::create_symlink(t.path / "nowhere.json", t.path / "dangling.json");
  auto dangling = cfg::LoadJSON(t.path / "dangling.json");
  ASSERT_FALSE(dangling.ok());
  // A dangling link is not treated like a missing file, which would give the defaults.
  EXPECT_EQ(dangling.error().kind(), "link");
  ASSERT_EQ(::mkfifo((t.path / "fifo.json").c_str(), 0600), 0);
  auto fifo = cfg::LoadJSON(t.path / "fifo.json");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().text(), (t.path / "fifo.json").string() + " is not a plain file (a FIFO)");
  // Saving through a link to a plain file replaces that file, atomically in
  // its own folder, and the link stays a link.
  ASSERT_TRUE(cfg::defaults().SaveJSON(t.path / "link2.json").ok());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(t.path / "link2.json")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(t.path / "link.json")));
  // The save went through link2.json and link.json to withkey.json, so the new content is looked
  // for there.
  auto saved = cfg::LoadJSON(t.path / "withkey.json");
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(*saved, cfg::defaults());
}

TEST(ConfigFile, FirstSaveCreatesPrivateFolderAndFile) {
  TempDir t;
  EnvGuard xdg("XDG_CONFIG_HOME", (t.path / "xdg").string());
  const fs::path path = cfg::StatePath();
  ASSERT_EQ(path, t.path / "xdg" / "kelvarin" / "config.json");
  ASSERT_TRUE(cfg::defaults().SaveJSON(path).ok());
  // The XDG folder itself was missing too, and it gets the same private mode as the folder inside
  // it.
  EXPECT_EQ(mode(t.path / "xdg"), 0700u);
  EXPECT_EQ(mode(t.path / "xdg" / "kelvarin"), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  // Later saves keep the modes that are there.
  ::chmod(path.c_str(), 0640);
  ::chmod((t.path / "xdg" / "kelvarin").c_str(), 0750);
  // A save puts a new file in place of the old one, so the mode set by hand has to be carried over
  // to it.
  ASSERT_TRUE(fullRecord().SaveJSON(path).ok());
  EXPECT_EQ(mode(path), 0640u);
  EXPECT_EQ(mode(t.path / "xdg" / "kelvarin"), 0750u);
  EXPECT_EQ(slurp(path), kFullText);
}

TEST(ConfigFile, FailedSaveKeepsThePreviousFile) {
  TempDir t;
  const fs::path path = t.path / "config.json";
  cfg::Config before = cfg::defaults();
  before.Ingest.APIKey = "before-key";
  ASSERT_TRUE(before.SaveJSON(path).ok());
  // Kept as the bytes on disk, so that the comparison at the end notices even a partial rewrite.
  const std::string old = slurp(path);
  cfg::Config after = fullRecord();
  after.Ingest.APIKey = "after-key";

  // The parent folder cannot be made: the error comes back unchanged.
  put(t.path / "file", "x");
  // The parent is the plain file made above, so creating the folder fails before there is anything
  // to write.
  auto blocked = after.SaveJSON(t.path / "file" / "config.json");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text(), "mkdir " + (t.path / "file").string() + ": Not a directory");

  // The write itself fails half-way (file size limit): the old file stays whole.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write that crosses the limit
  // returns an error instead, which the save can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The settings text is longer than 64 bytes, so the write starts and then fails. Only the soft
  // limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = after.SaveJSON(path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  // The limit and the handler are back in place before this check. A fatal failure leaves the test
  // at once, and later tests would otherwise run with the small limit.
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text().find("File too large"), std::string::npos)
      << failed.error().text();
  // An error text may end up on a screen or in a log, so it must not quote the key being saved.
  EXPECT_EQ(failed.error().text().find("after-key"), std::string::npos);
  EXPECT_EQ(slurp(path), old);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.path)) names.push_back(e.path().filename());
  // The iterator gives names in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "file"}));  // no temporary left
}

TEST(StatePath, FollowsTheEnvironment) {
  struct Case {
    // An unset variable, nullopt, and one set to an empty string are separate inputs, though they
    // lead to the same path in this table.
    std::optional<std::string> home, xdg;
    std::string want;
  };
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME, and on macOS even an absolute one is.
  // Paths are tidied as text, so "/x//cfg/./a/.." becomes "/x/cfg". Without a usable variable the
  // result is relative to the working directory.
  const std::vector<Case> cases = {
#ifdef __APPLE__
      {"/Users/ana", std::nullopt, "/Users/ana/Library/Application Support/kelvarin/config.json"},
      {"/Users/ana", "/x", "/Users/ana/Library/Application Support/kelvarin/config.json"},
#else
      {"/home/ana", std::nullopt, "/home/ana/.config/kelvarin/config.json"},
      {"/home/ana", "", "/home/ana/.config/kelvarin/config.json"},
      {"/home/ana", "/x/cfg/", "/x/cfg/kelvarin/config.json"},
      {"/home/ana", "relative/cfg", "/home/ana/.config/kelvarin/config.json"},
      {std::nullopt, "/x//cfg/./a/..", "/x/cfg/kelvarin/config.json"},
      {"/home//ana/../bob/", std::nullopt, "/home/bob/.config/kelvarin/config.json"},
      {"/", std::nullopt, "/.config/kelvarin/config.json"},
#endif
      {"", std::nullopt, "kelvarin/config.json"},
      {std::nullopt, std::nullopt, "kelvarin/config.json"},
  };
  for (const auto& c : cases) {
    // Both guards live for one pass of the loop, so each row sets its own pair of variables.
    EnvGuard home("HOME", c.home);
    EnvGuard xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(cfg::StatePath().string(), c.want)
        << "HOME=" << c.home.value_or("(unset)") << " XDG=" << c.xdg.value_or("(unset)");
  }
}

TEST(ModuleProbe, FirstEntryThatExists) {
  TempDir t;
  const std::string dir = t.path.string();
  // The files are empty: the probe looks only at whether the path exists, not at whether it is a
  // loadable module.
  put(t.path / "libeToken.dylib", "");
  put(t.path / "opensc-pkcs11.so", "");
  fs::create_directory(t.path / "folder");
  fs::create_symlink(t.path / "opensc-pkcs11.so", t.path / "link.so");
  // The probe follows links, so this one, whose target does not exist, counts as missing.
  fs::create_symlink(t.path / "gone.so", t.path / "dangling.so");
  struct Case {
    std::vector<std::string> candidates;
    std::string want;
  };
  // The order of the list decides: in the second row both installed files exist and the earlier
  // entry wins. A path below a plain file, such as opensc-pkcs11.so/x, is passed over like a
  // missing one, and a folder counts as existing. If nothing exists, the result is an empty
  // string.
  const std::vector<Case> cases = {
      {{dir + "/libeToken.dylib", dir + "/opensc-pkcs11.so"}, dir + "/libeToken.dylib"},
      {{dir + "/missing.so", dir + "/opensc-pkcs11.so", dir + "/libeToken.dylib"},
       dir + "/opensc-pkcs11.so"},
      {{dir + "/dangling.so", dir + "/link.so"}, dir + "/link.so"},
      {{dir + "/opensc-pkcs11.so/x", dir + "/folder"}, dir + "/folder"},
      {{dir + "/missing.so", dir + "/dangling.so", dir + "/libeToken.dylib/x"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cfg::firstExisting(c.candidates), c.want) << c.want;
  }
}

TEST(ModuleProbe, KnownLocationsInOrder) {
  const std::vector<std::string> known = cfg::pkcs11Candidates();
  // These four are expected on every platform, macOS paths included. Their order is the order of
  // preference, since the first that exists is taken.
  std::vector<std::string> want = {
      "/usr/local/lib/libeToken.dylib",
      "/Library/Frameworks/eToken.framework/Versions/A/libeToken.dylib",
      "/usr/local/lib/opensc-pkcs11.so",
      "/opt/homebrew/lib/opensc-pkcs11.so",
  };
#ifdef __linux__
  // Linux adds its own places after the common ones, so a library under /usr/local/lib is
  // preferred to the distribution's.
  want.insert(want.end(),
              {"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
               "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so", "/usr/lib/libeToken.so"});
#endif
  EXPECT_EQ(known, want);
  // Whatever this machine has installed, the product's probe is the list's.
  EXPECT_EQ(cfg::DefaultPKCS11Module(), cfg::firstExisting(known));
}

// `kelvarin-arhiva verifica` as scripts meet it: its exit statuses, its
// one line per message, and its one line on an error.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "store/store.hpp"

namespace fs = std::filesystem;

namespace kelvarin::cli::test {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The status starts at -1, which matches none of the exit statuses the tests expect.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Wraps text in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The program with the user's folders inside the test's own.
struct VerificaCli : ::testing::Test {
  fs::path tmp;
  fs::path root, state, configHome;
  // A placeholder, since the folder is not known until SetUp, which assigns the real store before
  // the first save.
  store::Store st{""};

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelvarin-verifica-XXXXXX").string();
    tmp = ::mkdtemp(tmpl.data());
    root = tmp / "arhiva";
    state = tmp / "state";
    configHome = tmp / "config";
    // The store has to exist on disk before save() can put messages in it.
    ASSERT_TRUE(store::New(root));
    st = store::Store(root);
    save("5001", "PK factura 5001");
    save("5002", "PK factura 5002");
  }
  // gtest calls this even when SetUp or the test body failed, so the folder is removed then too.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  void save(const std::string& id, const std::string& data) {
    ASSERT_TRUE(st.Save(data, "zip", message(id)));
  }
  // Tests also call this to find a message's folder through st.dir, so it must give the same
  // fields that save() used.
  static anaf::Message message(const std::string& id) {
    return anaf::Message{"02.12.2026 10:30:00", "RO123", "", "d", "FACTURA PRIMITA", id};
  }

  // Runs the program through the shell with its state and config folders redirected, so the user's
  // own are left alone. args goes in unquoted because it may hold several arguments; callers quote
  // any path in it. Each run overwrites the out and err files of the one before.
  Outcome run(const std::string& args) {
    const std::string cmd = fmt::format(
        "env XDG_STATE_HOME={} XDG_CONFIG_HOME={} {} verifica {} >{} 2>{}", quoted(state.string()),
        quoted(configHome.string()), KELVARIN_ARHIVA, args, quoted((tmp / "out").string()),
        quoted((tmp / "err").string()));
    const int raw = std::system(cmd.c_str());
    Outcome r;
    // system() returns a wait status, not an exit code: on Linux, exit 1 arrives as 256. Anything
    // but a normal exit becomes -1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(tmp / "out");
    r.err = slurp(tmp / "err");
    return r;
  }
  std::string folderArg() { return "--folder " + quoted(root.string()); }
};

TEST_F(VerificaCli, FirstCheckRecordsThenAnUnchangedArchivePasses) {
  Outcome first = run(folderArg());
  EXPECT_EQ(first.status, 0) << first.err;
  // Standard output is kept for findings, so a script sees nothing there when there are none; the
  // text for people goes to standard error.
  EXPECT_EQ(first.out, "");
  EXPECT_NE(first.err.find("Prima verificare"), std::string::npos) << first.err;
  EXPECT_TRUE(fs::is_regular_file(state / "kelvarin" / "amprente.sqlite"));

  Outcome again = run(folderArg());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "");
  // Two messages with a mesaj.zip and a meta.txt each make the four files.
  EXPECT_NE(again.err.find("Arhiva este așa cum a fost înregistrată: 2 mesaje, 4 fișiere"),
            std::string::npos)
      << again.err;
}

TEST_F(VerificaCli, ChangesGiveOneLinePerMessageAndExitOne) {
  // Records the archive as it is, so that the changes made next have something to be compared
  // with.
  ASSERT_EQ(run(folderArg()).status, 0);
  const fs::path zip = st.dir(message("5001")) / "mesaj.zip";
  std::string b = slurp(zip);
  // Byte 3 of "PK factura 5001" is 'f' (0x66), which becomes 'F' (0x46). The length stays the
  // same, hence "aceeași dimensiune" below.
  b[3] ^= 0x20;
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << b;
  fs::remove_all(st.dir(message("5002")));
  save("5003", "PK factura 5003");

  Outcome r = run(folderArg());
  EXPECT_EQ(r.status, 1) << r.err;
  // The fields are separated by tabs: change, id, folder and details. Several files of one message
  // share the last field, joined by "; ", so a message stays on one line.
  EXPECT_EQ(r.out,
            "modificat\t5001\tRO123/FACTURA_PRIMITA/5001\tmesaj.zip: alt conținut (aceeași "
            "dimensiune)\n"
            "lipsește\t5002\tRO123/FACTURA_PRIMITA/5002\tdosarul mesajului nu mai există\n"
            "nou\t5003\tRO123/FACTURA_PRIMITA/5003\tmesaj.zip: fișier nou; meta.txt: fișier nou\n");

  // The new one is recorded now; the change stays until the user acts.
  Outcome after = run(folderArg() + " --nu-inregistra");
  EXPECT_EQ(after.status, 1);
  // 5003 was recorded by the run before this one. The option would not hide it: it stops
  // recording, not reporting.
  EXPECT_EQ(after.out.find("nou\t"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("modificat\t5001"), std::string::npos) << after.out;
}

TEST_F(VerificaCli, TheSettingsOutputFolderIsTheDefault) {
  fs::create_directories(configHome / "kelvarin");
  std::ofstream(configHome / "kelvarin" / "config.json")
      << "{\"output_dir\": " << '"' << root.string() << '"' << "}";
  // No --folder is given, so the path in the message below can only come from the settings.
  Outcome r = run("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(root.string()), std::string::npos) << r.err;
}

TEST_F(VerificaCli, AnErrorIsOneLineAndExitTwo) {
  fs::create_directories(state / "kelvarin");
  // The link points to a file that does not exist. Opening through it for writing could create
  // that file, which the last check of this test would show.
  fs::create_symlink(tmp / "elsewhere.sqlite", state / "kelvarin" / "amprente.sqlite");
  const struct {
    std::string args;
    std::string says;
  } cases[] = {
      {"--folder " + quoted((tmp / "nu-exista").string()), "nu există"},
      {folderArg(), "symbolic link"},
      {folderArg() + " --repede", "argument necunoscut"},
  };
  // The link stays in place for all three cases, so the first and third also show that a missing
  // folder and an unknown argument are reported ahead of the bad record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("eroare: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // The unknown argument is exempt from the one-line rule, so its error may be followed by
    // further text.
    if (c.says != "argument necunoscut") {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(tmp / "elsewhere.sqlite"));
}

}  // namespace
}  // namespace kelvarin::cli::test

// kelvarin-bench-spv: the SPV stand-in as a process of its own, for
// benchmarks that time a whole program against it (bench/pass_vs_curl.sh).
//
//   kelvarin-bench-spv --dir=DIR --messages=N --size=BYTES [--cif=CIF]
//
// Writes DIR/ca.pem (the CA to trust), DIR/cert.pem and DIR/key.pem (a
// client certificate it accepts) and DIR/ids (one message id per line),
// serves N messages of BYTES bytes each (made per request, so nothing is
// held) and prints "url <base URL>" then "ready". Serves until its standard
// input closes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "fixtures/pki.hpp"
#include "fixtures/spv_standin.hpp"

using namespace kelvarin;
using namespace kelvarin::testing;

int main(int argc, char** argv) {
  std::map<std::string, std::string> a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) {
      std::fprintf(stderr, "kelvarin-bench-spv: unexpected argument %s\n", arg.c_str());
      return 2;
    }
    a[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
  }
  if (!a.count("dir") || !a.count("messages") || !a.count("size")) {
    std::fprintf(stderr, "usage: kelvarin-bench-spv --dir=DIR --messages=N --size=BYTES\n");
    return 2;
  }
  const std::filesystem::path dir = a["dir"];
  const long count = std::stol(a["messages"]);
  const std::size_t size = std::stoul(a["size"]);
  const std::string cif = a.count("cif") ? a["cif"] : "123456";

  const TestCert cert = TestPki::shared().client("Bench SRL");
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(TestPki::shared().caFile, dir / "ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(dir / "cert.pem") << cert.pem();
  std::ofstream(dir / "key.pem") << cert.keyPem();

  SpvStandinOptions o;
  o.mode = SpvStandinOptions::Mode::direct;
  SpvStandin spv(o);
  spv.acceptCert(cert);
  std::ofstream ids(dir / "ids");
  for (long i = 0; i < count; ++i) {
    anaf::Message m;
    m.DataCreare = "15.12.2026 10:00:00";
    m.CIF = cif;
    m.Detalii = "factura primita";
    m.Tip = "FACTURA";
    m.ID = std::to_string(5000000000LL + i);
    spv.addMessage(m, "");
    ids << m.ID << "\n";
  }
  ids.close();
  spv.handle([size](const SpvRequest& r) -> std::optional<SpvAnswer> {
    if (r.path.find("/descarcare") == std::string::npos) return std::nullopt;
    std::string body = "%PDF-1.4 ";
    body.resize(size, static_cast<char>('a' + r.query.size() % 26));
    SpvAnswer ans;
    ans.contentType = "application/pdf";
    ans.body = std::move(body);
    return ans;
  });
  std::cout << "url " << spv.baseUrl() << "\nready" << std::endl;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

// The archive command line's "verifica" alone, until the program's
// dispatcher calls it: the same function, the same arguments and exits.
#include <cstdio>
#include <string>
#include <vector>

#include "verify.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "verifica") {
    std::fputs(kelvarin::cli::kVerificaUsage, stderr);
    return 2;
  }
  return kelvarin::cli::Verifica(std::vector<std::string>(argv + 2, argv + argc), {}, stdout,
                                 stderr);
}

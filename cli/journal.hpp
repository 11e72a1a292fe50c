// `kelvarin-arhiva jurnal cumparari|vanzari`: the purchase or sales journal
// of one of the user's firms for a period, from the archive's index (brought
// up to date first), as tab-separated text on standard output or as CSV and
// XLSX files. Exit 0 with rows, 1 with none, 2 on an error (one line on
// standard error saying why).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kelvarin::cli {

// The arguments after "jurnal". Returns the exit status.
int Jurnal(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The usage lines of the command, for the program's --help.
inline constexpr const char* kJurnalUsage =
    "  kelvarin-arhiva jurnal cumparari|vanzari --cif CIF --de-la AAAA-LL-ZZ --pana-la AAAA-LL-ZZ\n"
    "                  [--folder DOSAR] [--csv FIȘIER] [--xlsx FIȘIER]\n"
    "      Jurnalul de cumpărări (facturile primite) sau de vânzări (cele trimise) al\n"
    "      firmei CIF, după data emiterii facturii: un rând pe factură sau notă de credit\n"
    "      (cu minus), baza și TVA pe fiecare cotă găsită, sumele scutite și neimpozabile\n"
    "      pe categorii (E, AE, K, G, O, Z), totaluri pe monedă, verificările facturii\n"
    "      (Registrul ANAF, sumele, cumpărătorul) și posibilele dubluri. Fără --csv și\n"
    "      --xlsx, jurnalul este scris ca text cu TAB-uri; --csv: UTF-8 cu „;” și virgulă\n"
    "      zecimală; --xlsx: sume ca numere, o foaie pe monedă.\n";

}  // namespace kelvarin::cli

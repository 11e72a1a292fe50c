// `kelvarin-arhiva verifica`: the archive's files read again and compared
// with the record of what they were when first seen. What it prints and
// exits with is a contract for scripts and support:
//
//   exit 0  the archive is as recorded (also: the first check of an archive
//           nothing was recorded of yet, which records every message);
//   exit 1  something changed: one line per message on standard output,
//           tab-separated: the word ("modificat", "lipsește", "nou"), SPV's
//           message id, its folder below the output folder, and what
//           happened to its files ("mesaj.zip: alt conținut; meta.txt: lipsește");
//   exit 2  the check could not be made: one line on standard error saying why
//           ("kelvarin-arhiva: …", as the program's other commands).
//
// A summary line goes to standard error, and so does the progress when it is
// a terminal, so that standard output holds only the findings.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvarin::cli {

// The arguments after "verifica": [--folder DIR] [--nu-inregistra].
// --folder: the output folder (default: the settings' output folder);
// --nu-inregistra: report new messages without recording them.
// dataFolder: the user's data folder, where the record lives beside the
// read state (empty: util::userDir(UserDir::Data), as the window's).
// Returns the exit status.
int Verifica(const std::vector<std::string>& args, const std::filesystem::path& dataFolder,
             std::FILE* out, std::FILE* err);

// The usage lines of the command, for the program's --help.
inline constexpr const char* kVerificaUsage =
    "  kelvarin-arhiva verifica [--folder DOSAR] [--nu-inregistra]\n"
    "      Recitește toate fișierele arhivei și le compară cu amprentele lor (SHA-256),\n"
    "      înregistrate când mesajul a fost văzut prima dată. Câte o linie pe mesaj\n"
    "      schimbat: „modificat”, „lipsește” sau „nou”, ID-ul, dosarul și ce s-a\n"
    "      întâmplat cu fișierele lui. Mesajele noi sunt înregistrate (cu\n"
    "      --nu-inregistra doar arătate). Cod de ieșire: 0 arhiva este neschimbată,\n"
    "      1 s-a schimbat ceva, 2 eroare (cu o linie care spune de ce).\n";

}  // namespace kelvarin::cli

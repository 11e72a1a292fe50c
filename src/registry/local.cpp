/*
 * Keeps the register's answers in memory and in one checksummed text file that several programs
 * may share. Load brings the file's answers in when its stamp has changed; Merge adds new answers,
 * then rereads, merges and replaces the file under a separate lock file. On both paths the newer
 * answer for a CIF and date wins and prune bounds age and number. The mutex guards the map, the
 * stamp and the warnings, and is left free during disk work, so State, Name and Names do not wait
 * for the disk. Without a folder everything stays in memory.
 */
#include "registry/local.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "util/atomic_file.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kelvarin::registry {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

// Opens the file's first line; DecodeLocal refuses a file that starts with anything else, so a
// changed text here makes existing files count as damaged.
constexpr std::string_view kMagic = "kelvarin registru-anaf 1";
// How long a write waits for another program's write to end.
constexpr auto kLockWait = std::chrono::seconds(5);

// The 64-bit FNV-1a hash: it notices accidental damage such as a cut or altered body. The bytes
// are taken as unsigned, so that those above 127 are not sign-extended before the xor.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

Json toJson(const Firm& f) {
  Json periods = Json::array();
  // Each period is an array of four texts, read back by position in fromJson; the two orders must
  // stay the same.
  for (const VatPeriod& p : f.vatPeriods) periods.push_back({p.from, p.to, p.cancelled, p.note});
  return Json{{"cif", f.cif},
              {"date", f.date},
              {"found", f.found},
              {"at", f.fetchedAt},
              {"name", f.name},
              {"address", f.address},
              {"regcom", f.tradeRegister},
              {"state", f.registrationState},
              {"efactura", f.eFactura},
              {"efacturaSince", f.eFacturaSince},
              {"vat", f.vatPayer},
              {"periods", std::move(periods)},
              {"onPayment", f.vatOnPayment},
              {"onPaymentFrom", f.vatOnPaymentFrom},
              {"onPaymentTo", f.vatOnPaymentTo},
              {"inactive", f.inactive},
              {"inactiveSince", f.inactiveSince},
              {"reactivated", f.reactivatedOn},
              {"deregistered", f.deregisteredOn},
              {"split", f.splitVat}};
}

// Throws on any field of the wrong type: the caller refuses the whole file.
Firm fromJson(const Json& j) {
  // at throws on a missing key, so a field added to toJson and required here makes files written
  // before it unreadable as a whole.
  Firm f;
  f.cif = j.at("cif").get<std::string>();
  f.date = j.at("date").get<std::string>();
  f.found = j.at("found").get<bool>();
  f.fetchedAt = j.at("at").get<std::int64_t>();
  f.name = j.at("name").get<std::string>();
  f.address = j.at("address").get<std::string>();
  f.tradeRegister = j.at("regcom").get<std::string>();
  f.registrationState = j.at("state").get<std::string>();
  f.eFactura = j.at("efactura").get<bool>();
  f.eFacturaSince = j.at("efacturaSince").get<std::string>();
  f.vatPayer = j.at("vat").get<bool>();
  for (const Json& p : j.at("periods")) {
    f.vatPeriods.push_back(VatPeriod{p.at(0).get<std::string>(), p.at(1).get<std::string>(),
                                     p.at(2).get<std::string>(), p.at(3).get<std::string>()});
  }
  f.vatOnPayment = j.at("onPayment").get<bool>();
  f.vatOnPaymentFrom = j.at("onPaymentFrom").get<std::string>();
  f.vatOnPaymentTo = j.at("onPaymentTo").get<std::string>();
  f.inactive = j.at("inactive").get<bool>();
  f.inactiveSince = j.at("inactiveSince").get<std::string>();
  f.reactivatedOn = j.at("reactivated").get<std::string>();
  f.deregisteredOn = j.at("deregistered").get<std::string>();
  f.splitVat = j.at("split").get<bool>();
  return f;
}

// Kinds of a file that cannot be used: damaged (never trusted, written
// anew), refused (no regular file: a link, a FIFO, a device; left alone).
constexpr std::string_view kDamaged = "damaged";
constexpr std::string_view kRefusedFile = "refused";

// Opens path as a regular file of its own: never through a link, never
// waiting on a FIFO or a device to open.
util::Result<util::Fd> openRegular(const fs::path& path, int flags) {
  // The mode counts only when O_CREAT makes the file: readable and writable by its owner alone.
  util::Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    const int err = errno;
    // The "absent" cause lets read take a missing file as an empty register and not as a failure.
    if (err == ENOENT) return util::sysError("open", path, err).withCause(util::Error("", "absent"));
    if (err == ELOOP) {
      return util::Error(fmt::format("{}: a link, not a regular file", path.string()),
                         std::string(kRefusedFile));
    }
    return util::sysError("open", path, err);
  }
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the file checked is the very one that
  // will be read or locked.
  if (::fstat(fd.get(), &st) != 0) return util::sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return util::Error(fmt::format("{}: not a regular file", path.string()),
                       std::string(kRefusedFile));
  }
  // Reads block again as on any file: O_NONBLOCK only kept the open itself
  // from waiting.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl != -1) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// The lock every program takes around a read-merge-write of the file.
// Held while it lives; the system drops it if the program dies.
util::Result<util::Fd> lockFolder(const fs::path& lockPath) {
  // A file of its own carries the lock because the data file is replaced by each write: a lock on
  // that one would stay with the old inode while another program locked the new one.
  auto opened = openRegular(lockPath, O_RDWR | O_CREAT);
  if (!opened) return std::move(opened).takeError();
  util::Fd fd = std::move(opened).value();
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  // Tried without blocking, so that the wait can end at the deadline. flock belongs to the opened
  // file, so two threads that each open it keep each other out as well.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    // Only a lock held elsewhere is worth waiting for; any other error ends at once, as does the
    // deadline.
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
      return util::sysError("flock", lockPath, err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

// The answers as the file's text, within kMaxFileBytes: the oldest go
// first when very long answers would make it larger.
std::string encodeBounded(std::vector<Firm> all) {
  // The limit is the one read enforces: a larger file would be called damaged at the next reading.
  std::string text = EncodeLocal(all);
  if (text.size() <= kMaxFileBytes) return text;
  std::sort(all.begin(), all.end(),
            [](const Firm& a, const Firm& b) { return a.fetchedAt > b.fetchedAt; });
  while (text.size() > kMaxFileBytes && !all.empty()) {
    // Newest first after the sort, so cutting the tail drops the oldest tenth, and at least one:
    // 25 answers become 23, and 5 become 4. Without the minimum of one, fewer than ten would never
    // shrink.
    all.resize(all.size() - std::max<std::size_t>(1, all.size() / 10));
    text = EncodeLocal(all);
  }
  return text;
}

// What tells that the file changed: every write renames a new file (a new
// inode) over it, so the inode says it even where times are coarse.
FileStamp stampOf(const fs::path& p) {
  struct stat st {};
  // The empty stamp has inode 0, which Load never takes as "unchanged".
  if (::stat(p.c_str(), &st) != 0) return {};
  return FileStamp{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtime)};
}

std::string damagedLine(const fs::path& path) {
  return fmt::format(
      "⚠ registrul ANAF păstrat local ({}) era deteriorat: l-am refăcut, iar numele și starea "
      "firmelor se cer din nou",
      util::quote(path.string()));
}

std::string refusedLine(const util::Error& e) {
  return fmt::format(
      "⚠ registrul ANAF păstrat local nu poate fi folosit ({}): numele și starea firmelor se "
      "păstrează doar cât rulează programul",
      e.text());
}

}  // namespace

std::string EncodeLocal(const std::vector<Firm>& firms) {
  std::string body;
  for (const Firm& f : firms) {
    // Without indentation each firm takes exactly one line, as JSON escapes line breaks inside
    // texts. The replace handler puts a substitute for invalid UTF-8, where the default would
    // throw.
    body += toJson(f).dump(-1, ' ', false, Json::error_handler_t::replace);
    body += '\n';
  }
  // The sum covers the body only; the count in the header is checked on its own when decoding.
  return fmt::format("{} {} {:016x}\n", kMagic, firms.size(), fnv1a(body)) + body;
}

// All or nothing: one bad line, a wrong sum or a wrong count refuses the whole text, so callers
// never get part of a register.
std::optional<std::vector<Firm>> DecodeLocal(std::string_view text) {
  const std::size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  const std::string_view head = text.substr(0, eol);
  const std::string_view body = text.substr(eol + 1);
  if (head.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  unsigned long long count = 0, sum = 0;
  const std::string rest(head.substr(kMagic.size()));
  char extra = 0;
  // The trailing %c catches leftovers: a good header converts two values, while anything after the
  // sum makes it three.
  if (std::sscanf(rest.c_str(), " %llu %llx%c", &count, &sum, &extra) != 2) return std::nullopt;
  // Compared before any JSON is parsed, so a damaged body is refused early.
  if (sum != fnv1a(body)) return std::nullopt;
  std::vector<Firm> out;
  std::string_view lines = body;
  try {
    while (!lines.empty()) {
      const std::size_t nl = lines.find('\n');
      // Every line written ends in a line break, so a last line without one was cut short.
      if (nl == std::string_view::npos) return std::nullopt;
      out.push_back(fromJson(Json::parse(lines.substr(0, nl))));
      lines.remove_prefix(nl + 1);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Guards the header's count, which the sum does not cover.
  if (out.size() != count) return std::nullopt;
  return out;
}

LocalRegister::LocalRegister(fs::path folder)
    : folder_(std::move(folder)),
      path_(folder_.empty() ? fs::path() : folder_ / std::string(kLocalFile)) {}

// Gives a fresh map and leaves the held one alone, so it needs no mutex. Callers tell the outcomes
// apart by kind: no file is an empty map, kDamaged may be written anew, kRefusedFile must be left
// alone.
util::Result<LocalRegister::Firms> LocalRegister::read() const {
  Firms firms;
  auto opened = openRegular(path_, O_RDONLY);
  if (!opened) {
    if (opened.error().is("absent")) return firms;
    return std::move(opened).takeError();
  }
  const util::Fd fd = std::move(opened).value();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::sysError("stat", path_, errno);
  // Checked before the buffer is made, so a huge file costs no memory.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
    return util::Error(fmt::format("{}: not a register file", path_.string()),
                       std::string(kDamaged));
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked, so it goes on until the size is reached or the
  // file ends early.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::sysError("read", path_, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that turned out shorter keeps no zero bytes at its end; the checksum then judges what
  // was read.
  text.resize(got);
  auto decoded = DecodeLocal(text);
  if (!decoded) {
    return util::Error(fmt::format("{}: damaged register file", path_.string()),
                       std::string(kDamaged));
  }
  for (Firm& f : *decoded) {
    // The key copies its two texts before f is moved from. Should a file hold the same key twice,
    // its last line wins.
    Key k{f.cif, f.date};
    firms.insert_or_assign(std::move(k), std::move(f));
  }
  return firms;
}

// Works on the map it is given and takes no lock: for firms_ the caller must hold mu_.
void LocalRegister::prune(Firms& firms, std::int64_t now) {
  for (auto it = firms.begin(); it != firms.end();) {
    const std::int64_t age = now - it->second.fetchedAt;
    // An answer from the future is a clock that was wrong: not trusted.
    if (age >= kNameLife || age < -kStateLife) {
      it = firms.erase(it);
    } else {
      ++it;
    }
  }
  if (firms.size() <= kMaxFirms) return;
  // The keys are copied, as erasing from the map would leave references to them dangling.
  std::vector<std::pair<std::int64_t, Key>> byAge;
  byAge.reserve(firms.size());
  for (const auto& [k, f] : firms) byAge.emplace_back(f.fetchedAt, k);
  std::sort(byAge.begin(), byAge.end());
  // Oldest first, so with three answers over kMaxFirms the indexes 0, 1 and 2 go. Equal times are
  // ordered by key, which makes the choice repeatable.
  for (std::size_t i = 0; i + kMaxFirms < byAge.size(); ++i) firms.erase(byAge[i].second);
}

bool LocalRegister::Load(std::int64_t now) {
  if (folder_.empty()) return true;
  // Taken before the file is read: if another program replaces it in between, seen_ keeps the
  // older stamp and the next Load reads again. Taken afterwards, it could hide that change.
  const auto stamp = stampOf(path_);
  {
    std::lock_guard lock(mu_);
    if (stamp.inode != 0 && stamp == seen_) return true;
  }
  auto firms = read();
  // False is returned for a refused or damaged file only; the reason waits in the warnings.
  if (!firms) {
    if (firms.error().is(kRefusedFile)) {
      warn(refusedLine(firms.error()));
      return false;
    }
    if (!firms.error().is(kDamaged)) return true;  // unreadable now: keep what is held
    // Never trusted: written anew from what this program holds, and said.
    warn(damagedLine(path_));
    (void)Merge({}, now);
    return false;
  }
  prune(*firms, now);
  std::lock_guard lock(mu_);
  // What this program learnt and the file lacks stays too.
  for (auto& [k, f] : firms_) {
    auto it = firms->find(k);
    // On equal times the file's answer stays; the held one replaces it only when it is newer.
    if (it == firms->end() || it->second.fetchedAt < f.fetchedAt) (*firms)[k] = f;
  }
  firms_ = std::move(*firms);
  seen_ = stamp;
  return true;
}

util::Result<void> LocalRegister::Merge(const std::vector<Firm>& add, std::int64_t now) {
  {
    std::lock_guard lock(mu_);
    // Done before any disk work, so the new answers can be used even when the folder, the lock or
    // the write fails.
    for (const Firm& f : add) {
      Key k{f.cif, f.date};
      auto it = firms_.find(k);
      // On equal times the answer being added wins, so a second look-up within the same second
      // still takes effect.
      if (it == firms_.end() || it->second.fetchedAt <= f.fetchedAt) firms_[k] = f;
    }
    prune(firms_, now);
  }
  if (folder_.empty()) return {};
  if (auto made = util::mkdirAll(folder_); !made) return made;
  // Held until the function returns. It must span the reading, the merging and the writing:
  // released earlier, another program's answers written in between would be lost.
  auto locked = lockFolder(folder_ / std::string(kLockFile));
  if (!locked) {
    if (locked.error().is(kRefusedFile)) warn(refusedLine(locked.error()));
    return std::move(locked).takeError();
  }
  // Under the lock: what another program wrote meanwhile is merged, not
  // written over. A damaged file holds nothing worth keeping; a file that
  // is no regular one is not ours to replace.
  auto onDisk = read();
  if (!onDisk && onDisk.error().is(kRefusedFile)) {
    warn(refusedLine(onDisk.error()));
    return std::move(onDisk).takeError();
  }
  if (!onDisk && onDisk.error().is(kDamaged)) warn(damagedLine(path_));
  std::vector<Firm> all;
  {
    std::lock_guard lock(mu_);
    if (onDisk) {
      for (auto& [k, f] : *onDisk) {
        auto it = firms_.find(k);
        // Here a tie keeps the held answer, so what was just added is not undone by the file.
        if (it == firms_.end() || it->second.fetchedAt < f.fetchedAt) firms_[k] = std::move(f);
      }
      prune(firms_, now);
    }
    // Copied out under the mutex, so that encoding and writing can go on without it.
    all.reserve(firms_.size());
    for (const auto& [k, f] : firms_) all.push_back(f);
  }
  if (auto written = util::writeFileAtomic(path_, encodeBounded(std::move(all)), fs::perms(0600));
      !written) {
    util::Error cause = std::move(written).takeError();
    const std::string text = cause.text();
    return util::wrapf(std::move(cause), "writing {}: {}", util::quote(path_.string()), text);
  }
  std::lock_guard lock(mu_);
  // Still under the file lock, so the stamp is that of the file just written, and the next Load
  // need not read back this program's own work.
  seen_ = stampOf(path_);
  return {};
}

// Gives the answer for exactly this CIF and date, also one that says the register does not know
// the CIF; the caller must look at found.
std::optional<Firm> LocalRegister::State(std::string_view cif, std::string_view date,
                                         std::int64_t now) const {
  std::lock_guard lock(mu_);
  const auto it = firms_.find(Key{std::string(cif), std::string(date)});
  if (it == firms_.end()) return std::nullopt;
  const std::int64_t age = now - it->second.fetchedAt;
  // Age is checked here as well, because prune runs only in Load and Merge and goes by kNameLife,
  // not by kStateLife.
  if (age >= kStateLife || age < -kStateLife) return std::nullopt;
  return it->second;
}

// A name may come from an answer for any date; the one fetched last is used.
std::optional<std::string> LocalRegister::Name(std::string_view cif, std::int64_t now) const {
  std::lock_guard lock(mu_);
  const Firm* best = nullptr;
  // Keys sort by CIF, then date, and an empty date sorts first, so the scan starts at the first
  // answer of this CIF and stops at the next CIF.
  for (auto it = firms_.lower_bound(Key{std::string(cif), std::string()});
       it != firms_.end() && it->first.first == cif; ++it) {
    const Firm& f = it->second;
    const std::int64_t age = now - f.fetchedAt;
    if (!f.found || f.name.empty() || age >= kNameLife || age < -kStateLife) continue;
    if (best == nullptr || f.fetchedAt > best->fetchedAt) best = &f;
  }
  if (best == nullptr) return std::nullopt;
  return best->name;
}

// The same choice as Name, for every CIF in one pass; the filter and the comparison must be kept
// alike in both, or the two could show different names for one firm.
std::map<std::string, std::string> LocalRegister::Names(std::int64_t now) const {
  std::map<std::string, std::string> out;
  std::map<std::string, std::int64_t> when;
  std::lock_guard lock(mu_);
  for (const auto& [k, f] : firms_) {
    const std::int64_t age = now - f.fetchedAt;
    if (!f.found || f.name.empty() || age >= kNameLife || age < -kStateLife) continue;
    auto w = when.find(k.first);
    // A strict comparison, so on equal times the earliest date keeps its place, as in Name.
    if (w == when.end() || w->second < f.fetchedAt) {
      when[k.first] = f.fetchedAt;
      out[k.first] = f.name;
    }
  }
  return out;
}

// Takes mu_, so it must be called with the mutex free.
void LocalRegister::warn(std::string line) {
  std::lock_guard lock(mu_);
  // A damaged file is reported by Load and again by the Merge it calls; the second line is dropped
  // here.
  if (std::find(said_.begin(), said_.end(), line) != said_.end()) return;
  said_.push_back(line);
  warnings_.push_back(std::move(line));
}

std::vector<std::string> LocalRegister::TakeWarnings() {
  std::lock_guard lock(mu_);
  // Empties the waiting lines but not said_, so a line once taken does not come back from this
  // object.
  return std::exchange(warnings_, {});
}

std::size_t LocalRegister::size() const {
  std::lock_guard lock(mu_);
  // Counts what is held, including answers that have grown too old since the last prune.
  return firms_.size();
}

}  // namespace kelvarin::registry

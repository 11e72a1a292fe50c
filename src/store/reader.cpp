#include "store/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "store/folder_list.hpp"
#include "store/store.hpp"
#include "util/atomic_file.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kelvarin::store {

namespace fs = std::filesystem;

namespace {

// root/CIF/Tip/ID: message folders lie at most this deep.
constexpr int kMaxDepth = 3;
constexpr int kCacheVersion = 1;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Reads at most `cap` bytes of the file `name` in dirfd, which its folder's
// listing showed as a plain file; nothing when it cannot be read, is longer
// than cap, or is no longer a plain file (a link is not followed, a folder
// cannot be read, and a pipe opened without waiting gives nothing).
std::optional<std::string> readSmall(int dirfd, const char* name, std::size_t cap) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  // Most files the walk reads fit a first read of this size, which then
  // ends short: one read and no stat per file.
  std::string out(std::min<std::size_t>(4096, cap + 1), '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const std::size_t asked = out.size() - got;
    got += static_cast<std::size_t>(n);
    if (got > cap) return std::nullopt;
    if (static_cast<std::size_t>(n) < asked) break;  // a short read of a file is its end
    if (got == out.size()) out.resize(std::min(out.size() * 2, cap + 1));
  }
  out.resize(got);
  return out;
}

std::int64_t mtimeOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

struct Entry {
  std::string name;
  EntryType type;
  std::uint64_t inode;
};

// One listing of a folder: what a message folder may hold, and the
// sub-folders to walk.
struct Listing {
  std::vector<Entry> messageFiles;  // "mesaj.*", leftovers excluded
  std::vector<Entry> folders;
  bool meta = false;   // meta.txt is there as a plain file
  bool cache = false;  // the summary cache is, likewise
  bool marker = false;
  bool complete = true;  // false when the listing was cut short
};

EntryType typeByStat(int fd, const char* name) {
  struct stat st {};
  if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::Unknown;
  return S_ISREG(st.st_mode)   ? EntryType::File
         : S_ISDIR(st.st_mode) ? EntryType::Folder
         : S_ISLNK(st.st_mode) ? EntryType::Link
                               : EntryType::Other;
}

// Lists the folder open as fd. The file system tells each entry's type; a
// stat is made only where it does not.
Listing list(int fd) {
  Listing out;
  out.complete = ListFolder(fd, [&](const FolderEntry& e) {
    const std::string_view name = e.name;
    // Hidden entries: ".", "..", the leftovers of interrupted atomic writes
    // and other programs' own files.
    if (name.empty() || name.front() == '.') return;
    EntryType type = e.type;
    if (type == EntryType::Unknown) {
      type = typeByStat(fd, std::string(name).c_str());
      if (type == EntryType::Unknown) return;  // gone since
    }
    if (name == kIngestMarker) {
      out.marker = true;  // whatever it is, as the store's own lookup
    } else if (type == EntryType::Folder) {
      out.folders.push_back({std::string(name), type, e.inode});
    } else if (startsWith(name, kMessagePrefix)) {
      out.messageFiles.push_back({std::string(name), type, e.inode});
    } else if (name == kMetaFile) {
      out.meta = type == EntryType::File;
    } else if (name == kSummaryFile) {
      out.cache = type == EntryType::File;
    }
  });
  // A folder named "mesaj.x" is still the first entry with the prefix.
  for (const Entry& f : out.folders) {
    if (startsWith(f.name, kMessagePrefix)) out.messageFiles.push_back(f);
  }
  return out;
}

nlohmann::json summaryJson(const InvoiceSummary& s) {
  return {{"tip", s.type},
          {"numar", s.number},
          {"data", s.issueDate},
          {"partener", s.partyName},
          {"cif_partener", s.partyTaxId},
          {"total", s.amount},
          {"moneda", s.currency}};
}

// The cached summary when the cache describes this very file; nothing when
// it is missing, broken, of another version or of an earlier file.
std::optional<std::pair<SummaryState, InvoiceSummary>> parseCache(std::string_view text,
                                                                  const StoredMessage& m) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto str = [](const nlohmann::json& o, const char* key) -> std::string {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [](const nlohmann::json& o, const char* key) -> std::optional<std::int64_t> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  if (num(j, "versiune") != kCacheVersion) return std::nullopt;
  if (str(j, "fisier") != std::string(kMessagePrefix) + m.kind) return std::nullopt;
  if (num(j, "marime") != static_cast<std::int64_t>(m.size)) return std::nullopt;
  if (num(j, "modificat") != m.mtimeNs) return std::nullopt;
  if (str(j, "cif") != m.message.CIF) return std::nullopt;
  auto f = j.find("factura");
  if (f == j.end()) return std::nullopt;
  if (f->is_null()) return std::pair{SummaryState::None, InvoiceSummary{}};
  if (!f->is_object()) return std::nullopt;
  InvoiceSummary s{str(*f, "tip"),          str(*f, "numar"), str(*f, "data"),  str(*f, "partener"),
                   str(*f, "cif_partener"), str(*f, "total"), str(*f, "moneda")};
  return std::pair{SummaryState::Invoice, std::move(s)};
}

void readCache(int dirfd, StoredMessage& m) {
  if (dirfd < 0) return;
  const auto text = readSmall(dirfd, kSummaryFile.data(), kMaxMetaBytes);
  if (!text) return;
  if (auto cached = parseCache(*text, m)) {
    m.summaryState = cached->first;
    m.summary = std::move(cached->second);
  }
}

// The cache is a convenience: written atomically so that it is whole or
// absent, but without waiting for the disk, since a lost one is only read
// again from the ZIP.
void writeCache(const StoredMessage& m) {
  nlohmann::json j = {{"versiune", kCacheVersion},
                      {"fisier", std::string(kMessagePrefix) + m.kind},
                      {"marime", static_cast<std::int64_t>(m.size)},
                      {"modificat", m.mtimeNs},
                      {"cif", m.message.CIF},
                      {"factura", nullptr}};
  if (m.summaryState == SummaryState::Invoice) j["factura"] = summaryJson(m.summary);
  const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const fs::path tmp =
      m.folder / fmt::format("{}{}-{:016x}", util::kTempPrefix, kSummaryFile, rng());
  const fs::path target = m.folder / std::string(kSummaryFile);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) ::unlink(tmp.c_str());
}

// A folder kept open while its sub-folders wait to be read.
struct Node {
  int fd;
  fs::path path;
  std::array<std::string, kMaxDepth> names;  // of the folders from the root down to it
  int depth;
  Node(int f, fs::path p, const std::array<std::string, kMaxDepth>& n, int d)
      : fd(f), path(std::move(p)), names(n), depth(d) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() { ::close(fd); }
};

// Some sub-folders of one folder, read in turn by one thread.
struct Task {
  std::shared_ptr<const Node> parent;
  std::vector<std::string> names;
};

// Sub-folders per task: enough to make a task worth the queue, few enough
// that the threads share a folder of a few hundred messages.
constexpr std::size_t kSlice = 16;
// Tasks waiting at most; beyond them a thread reads what it found itself.
// This bounds the folders held open (each task holds its parent's) and the
// names held in memory.
constexpr std::size_t kMaxTasks = 128;
// Messages a thread hands over at once, and how many such chunks may wait
// for the caller before the threads wait for it.
constexpr std::size_t kChunk = 128;
constexpr std::size_t kMaxChunks = 32;

// Reads the folders on `threads` threads (or on the caller's alone) and
// hands the messages to `each` on the caller's thread.
class Walker {
 public:
  Walker(const std::function<void(StoredMessage&&)>& each, std::stop_token stop, unsigned threads)
      : each_(each), stop_(std::move(stop)), threads_(threads) {}

  // Walks the root open as fd, which it takes over.
  WalkReport run(int fd, const fs::path& root) {
    auto top = std::make_shared<const Node>(fd, root, std::array<std::string, kMaxDepth>{}, 0);
    Listing l = list(fd);
    if (!l.complete) ++unreadable_;
    std::vector<std::thread> threads;
    // Whatever way run() is left, the threads are told to end and joined.
    struct Joiner {
      Walker& w;
      std::vector<std::thread>& threads;
      ~Joiner() {
        w.abort();
        for (std::thread& t : threads) t.join();
      }
    } joiner{*this, threads};
    if (threads_ > 1 && l.folders.size() > 0) {
      busy_ = 1;  // the seeding below: no thread finds nothing to do and leaves early
      for (unsigned i = 0; i < threads_; ++i) {
        try {
          threads.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          break;  // as many as the system gives; none: the caller reads alone
        }
      }
      started_ = threads.size();
    }
    parallel_ = !threads.empty();
    if (!parallel_) {
      Batch none;
      children(std::move(top), std::move(l.folders), none);
      report_.unreadable = unreadable_;
      return report_;
    }
    byInode(l.folders);
    {
      std::lock_guard lock(mu_);
      for (std::size_t at = 0; at < l.folders.size(); at += kSlice) {
        tasks_.push_back({top, slice(l.folders, at)});
      }
      std::reverse(tasks_.begin(), tasks_.end());  // taken from the back: in inode order
      --busy_;
    }
    top.reset();
    work_.notify_all();
    deliver();
    report_.unreadable = unreadable_;
    return report_;
  }

 private:
  using Batch = std::vector<StoredMessage>;

  bool stopping() const {
    return aborted_.load(std::memory_order_relaxed) || stop_.stop_requested();
  }

  void abort() {
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
    }
    work_.notify_all();
    space_.notify_all();
  }

  static void byInode(std::vector<Entry>& folders) {
    // On a cold disk, folders made one after another lie near each other
    // (their inodes and their blocks), and read in that order they come in
    // few seeks; the order of names is the order of hashes.
    std::sort(folders.begin(), folders.end(),
              [](const Entry& a, const Entry& b) { return a.inode < b.inode; });
  }

  static std::vector<std::string> slice(std::vector<Entry>& folders, std::size_t at) {
    std::vector<std::string> names;
    const std::size_t end = std::min(folders.size(), at + kSlice);
    names.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) names.push_back(std::move(folders[i].name));
    return names;
  }

  // A walking thread: takes tasks until none is left and no thread is
  // still reading (which could add more).
  void work() {
    Batch out;
    for (;;) {
      Task t;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return aborted_ || !tasks_.empty() || busy_ == 0; });
        if (aborted_ || tasks_.empty()) break;
        if (stopping()) {
          tasks_.clear();
          if (busy_ == 0) work_.notify_all();
          continue;
        }
        t = std::move(tasks_.back());
        tasks_.pop_back();
        ++busy_;
      }
      for (const std::string& name : t.names) {
        if (stopping()) break;
        visit(*t.parent, name, out);
      }
      t = {};  // closes the parent when it was its last task
      handOver(out);
      {
        std::lock_guard lock(mu_);
        if (--busy_ == 0 && tasks_.empty()) work_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    ++exited_;
    ready_.notify_all();
  }

  // The caller's side: takes the threads' chunks as they come and calls
  // each, until every thread has left.
  void deliver() {
    for (;;) {
      std::vector<Batch> ready;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !results_.empty() || exited_ == started_; });
        if (results_.empty()) return;
        ready.swap(results_);
      }
      space_.notify_all();
      for (Batch& b : ready) {
        for (StoredMessage& m : b) {
          if (stop_.stop_requested()) return;
          ++report_.messages;
          each_(std::move(m));
        }
      }
    }
  }

  void handOver(Batch& out) {
    if (out.empty()) return;
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return aborted_ || results_.size() < kMaxChunks; });
    if (aborted_) {
      out.clear();
      return;
    }
    results_.push_back(std::move(out));
    out = Batch();
    ready_.notify_one();
  }

  void found(StoredMessage&& m, Batch& out) {
    if (!parallel_) {
      ++report_.messages;
      each_(std::move(m));
      return;
    }
    out.push_back(std::move(m));
    if (out.size() >= kChunk) handOver(out);
  }

  // Reads the sub-folders of node: queued for the other threads while the
  // queue has room, the rest (or all, alone) by this thread.
  void children(std::shared_ptr<const Node> node, std::vector<Entry> folders, Batch& out) {
    byInode(folders);
    std::size_t inHand = folders.size();
    if (parallel_ && folders.size() > kSlice) {
      std::size_t queued = 0;
      {
        std::lock_guard lock(mu_);
        // From the back, so that the queue gives them out in inode order;
        // the front ones are read here meanwhile.
        std::size_t at = (folders.size() - 1) / kSlice * kSlice;
        for (; at >= kSlice && tasks_.size() < kMaxTasks; at -= kSlice) {
          tasks_.push_back({node, slice(folders, at)});
          ++queued;
        }
        inHand = at + kSlice;
      }
      if (queued > 0) work_.notify_all();
    }
    for (std::size_t i = 0; i < inHand; ++i) {
      if (stopping()) return;
      visit(*node, folders[i].name, out);
    }
  }

  void visit(const Node& parent, const std::string& name, Batch& out) {
    const int fd =
        ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) ++unreadable_;
      return;
    }
    auto node = std::make_shared<Node>(fd, parent.path / name, parent.names, parent.depth + 1);
    node->names[static_cast<std::size_t>(parent.depth)] = name;
    Listing l = list(fd);
    if (!l.complete) ++unreadable_;
    message(*node, l, out);
    if (node->depth >= kMaxDepth || l.folders.empty()) return;
    children(std::move(node), std::move(l.folders), out);
  }

  void message(const Node& at, Listing& l, Batch& out) {
    if (l.messageFiles.empty()) return;
    std::sort(l.messageFiles.begin(), l.messageFiles.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    const Entry& first = l.messageFiles.front();
    // Only the first entry counts, as for the store; if it is not a plain
    // file, nothing is stored here.
    if (first.type != EntryType::File) return;
    StoredMessage m;
    m.folder = at.path;
    m.kind = first.name.substr(kMessagePrefix.size());
    if (m.kind == "zip") {
      // What the summary cache is checked against.
      struct stat st {};
      if (::fstatat(at.fd, first.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        return;
      }
      m.size = static_cast<std::uint64_t>(st.st_size);
      m.mtimeNs = mtimeOf(st);
    }
    m.forwarded = l.marker;
    if (l.meta) {
      if (auto text = readSmall(at.fd, kMetaFile.data(), kMaxMetaBytes)) {
        m.message = ParseMeta(*text, &m.metaComplete);
      }
    }
    if (!m.metaComplete) {
      // What the folder names say: the CIF part first, then Tip and ID, of
      // which a message without one has only the other.
      const auto& names = at.names;
      if (m.message.CIF.empty()) m.message.CIF = names[0];
      if (at.depth == 3) {
        if (m.message.Tip.empty()) m.message.Tip = names[1];
        if (m.message.ID.empty()) m.message.ID = names[2];
      } else if (at.depth == 2 && m.message.Tip.empty() && m.message.ID.empty()) {
        m.message.ID = names[1];
      }
    }
    if (m.kind == "zip") {
      m.summaryState = SummaryState::Pending;
      if (l.cache) readCache(at.fd, m);
    }
    found(std::move(m), out);
  }

  const std::function<void(StoredMessage&&)>& each_;
  std::stop_token stop_;
  const unsigned threads_;
  bool parallel_ = false;
  WalkReport report_;  // messages: the caller's count
  std::atomic<std::size_t> unreadable_{0};
  std::atomic<bool> aborted_{false};

  std::mutex mu_;
  std::condition_variable work_;   // tasks to take, or the walk is over
  std::condition_variable ready_;  // chunks for the caller, or a thread left
  std::condition_variable space_;  // room for a chunk, or the walk was stopped
  std::vector<Task> tasks_;        // taken from the back
  int busy_ = 0;                   // threads reading a task
  std::vector<Batch> results_;
  std::size_t started_ = 0;
  std::size_t exited_ = 0;
};

}  // namespace

anaf::Message ParseMeta(std::string_view text, bool* complete) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "id", "tip", "cif", "data_creare", "id_solicitare", "detalii"};
  anaf::Message m;
  std::array<std::string*, 6> fields = {&m.ID,         &m.Tip,       &m.CIF,
                                        &m.DataCreare, &m.IDSolicit, &m.Detalii};
  if (complete) *complete = false;
  if (!startsWith(text, "id=")) return m;
  std::size_t pos = 3;
  // Values are written without escaping, so a value may hold line breaks:
  // each one runs up to the next key, in the fixed order.
  for (std::size_t k = 1; k < kKeys.size(); ++k) {
    const std::string next = "\n" + std::string(kKeys[k]) + "=";
    const std::size_t at = text.find(next, pos);
    if (at == std::string_view::npos) {
      std::string_view rest = text.substr(pos);
      if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      *fields[k - 1] = std::string(rest);
      return m;
    }
    *fields[k - 1] = std::string(text.substr(pos, at - pos));
    pos = at + next.size();
  }
  std::string_view last = text.substr(pos);
  const bool ended = !last.empty() && last.back() == '\n';
  if (ended) last.remove_suffix(1);
  m.Detalii = std::string(last);
  if (complete) *complete = ended;
  return m;
}

util::Result<WalkReport> Walk(const fs::path& root,
                              const std::function<void(StoredMessage&&)>& each,
                              std::stop_token stop, unsigned threads) {
  // The root is the user's choice and may itself be a link; below it
  // nothing is followed.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const util::Error cause = util::sysError("open", root, errno);
    return util::wrapf(cause, "reading {}: {}", util::quote(root.string()), cause.text());
  }
  Walker w(each, std::move(stop), threads);
  return w.run(fd, root);
}

void Summarize(StoredMessage& m) {
  if (m.summaryState != SummaryState::Pending) return;
  if (auto s = SummarizeZip(m.file(), m.message.CIF)) {
    m.summaryState = SummaryState::Invoice;
    m.summary = std::move(*s);
  } else {
    m.summaryState = SummaryState::None;
  }
  writeCache(m);
}

StoredMessage Describe(const fs::path& folder, std::string_view kind,
                       const anaf::Message& message) {
  StoredMessage m;
  m.message = message;
  m.metaComplete = true;
  m.folder = folder;
  m.kind = std::string(kind);
  struct stat st {};
  if (::lstat(m.file().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.mtimeNs = mtimeOf(st);
  }
  m.forwarded = ::lstat((folder / std::string(kIngestMarker)).c_str(), &st) == 0;
  if (m.kind == "zip") {
    m.summaryState = SummaryState::Pending;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      Fd guard(fd);
      readCache(fd, m);
    }
  }
  return m;
}

}  // namespace kelvarin::store

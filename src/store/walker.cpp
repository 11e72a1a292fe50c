#include "store/walker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "store/message_folder.hpp"

namespace kelvarin::store::reading {

namespace fs = std::filesystem;

namespace {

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
  Walker(const std::function<void(StoredMessage&&)>& each, std::stop_token stop,
         const WalkOptions& options)
      : each_(each), stop_(std::move(stop)), options_(options), threads_(options.threads) {}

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
        // A queue full from the start leaves `at` at the last slice,
        // which may be short.
        inHand = std::min(folders.size(), at + kSlice);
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
    if (auto m = messageIn(at.fd, at.path, at.names, at.depth, l, options_)) {
      found(std::move(*m), out);
    }
  }

  const std::function<void(StoredMessage&&)>& each_;
  std::stop_token stop_;
  const WalkOptions& options_;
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

WalkReport walkFolders(int fd, const fs::path& root,
                       const std::function<void(StoredMessage&&)>& each, std::stop_token stop,
                       const WalkOptions& options) {
  Walker w(each, std::move(stop), options);
  return w.run(fd, root);
}

}  // namespace kelvarin::store::reading

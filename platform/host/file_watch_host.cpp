// File-change notification on this machine: inotify, one watch per folder.
//
// A recursive watch walks its tree once and watches every folder in it;
// folders that appear later (made, or moved in) are watched when their event
// arrives, and what they already hold is told as creations. A move within
// the watched folders is one rename with both names, paired by the kernel's
// cookie; a move whose other half never comes is a rename of one side.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "velk/platform/file_watch.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// How long a move's first half waits for its second half once the queue is
// empty.
constexpr int kPairWaitMs = 20;

std::string system_text(int code) {
  if (code == ENOSPC) return "The system's limit of file watches is reached (fs.inotify.max_user_watches).";
  return std::strerror(code);
}

bool under(const fs::path& p, const fs::path& folder) {
  auto a = folder.begin(), b = p.begin();
  for (; a != folder.end(); ++a, ++b)
    if (b == p.end() || *a != *b) return false;
  return true;
}

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(int fd, int wake, FileWatchHandler handler) : fd_(fd), wake_(wake), handler_(std::move(handler)) {
    thread_ = std::thread([this] { run(); });
  }
  ~InotifyWatcher() override {
    stop();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_);
  }
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  Status watch(const fs::path& folder, bool recursive) override {
    std::lock_guard g(mu_);
    std::vector<int> added;
    if (int e = add_one(folder, recursive, true, added); e != 0) return err(system_text(e));
    if (recursive) {
      if (int e = add_below(folder, added, nullptr); e != 0) {
        for (int wd : added) forget(wd, true);
        return err(system_text(e));
      }
    }
    return {};
  }

  void stop() override {
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::lock_guard g(join_mu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Watch {
    fs::path path;
    bool recursive = false;
    bool root = false;
  };
  struct PendingMove {
    std::uint32_t cookie;
    fs::path path;
    bool folder;
    int reads = 0;  // reads of the queue since it came
  };

  // Adds one folder; 0 or the errno. A folder already watched keeps its
  // watch (the kernel answers the same descriptor) and takes the new flags.
  int add_one(const fs::path& folder, bool recursive, bool root, std::vector<int>& added) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) return errno;
    auto it = watches_.find(wd);
    if (it == watches_.end()) {
      watches_[wd] = Watch{folder, recursive, root};
      added.push_back(wd);
    } else {
      it->second.recursive = it->second.recursive || recursive;
      it->second.root = it->second.root || root;
      it->second.path = folder;
    }
    return 0;
  }

  // Watches every folder below `folder`; the entries met are told to
  // `found` when given. Folders that vanish or cannot be read on the way are
  // passed over; only the watch limit fails the whole.
  int add_below(const fs::path& folder, std::vector<int>& added, std::vector<FileChangeEvent>* found) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const bool dir = it->is_directory(ec) && !it->is_symlink(ec);
      if (found != nullptr) found->push_back({FileChange::Create, {it->path()}, RenameSide::Both});
      if (!dir) continue;
      const int e = add_one(it->path(), true, false, added);
      if (e == ENOSPC || e == ENOMEM) return e;
    }
    return 0;
  }

  // Drops a watch (and, for a folder moved away or gone, those below it).
  void forget(int wd, bool remove_from_kernel) {
    auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    if (remove_from_kernel) ::inotify_rm_watch(fd_, wd);
    watches_.erase(it);
  }
  void forget_tree(const fs::path& folder) {
    std::vector<int> gone;
    for (const auto& [wd, w] : watches_)
      if (under(w.path, folder)) gone.push_back(wd);
    for (int wd : gone) forget(wd, true);
  }
  void move_tree(const fs::path& from, const fs::path& to) {
    for (auto& [wd, w] : watches_) {
      if (!under(w.path, from)) continue;
      fs::path moved = to;
      auto p = w.path.begin();
      for (auto f = from.begin(); f != from.end(); ++f) ++p;
      for (; p != w.path.end(); ++p) moved /= *p;
      w.path = moved;
    }
  }

  void deliver(const FileChangeEvent& e) {
    if (!stopping_) handler_(FileWatchItem{e, {}});
  }
  void deliver_error(const std::string& text) {
    if (!stopping_) handler_(FileWatchItem{{}, text});
  }

  // Tells the first halves that waited long enough as renames out of the
  // watched folders: all of them (`all`), else those that a whole further
  // read of the queue did not pair (the kernel queues both halves of a move
  // one after the other).
  void flush_moves(bool all) {
    std::vector<PendingMove> moves;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (all || ++it->reads >= 2) {
        moves.push_back(std::move(*it));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    for (const PendingMove& m : moves) {
      if (m.folder) {
        std::lock_guard g(mu_);
        forget_tree(m.path);
      }
      deliver({FileChange::Rename, {m.path}, RenameSide::From});
    }
  }

  // A folder that appeared under a recursive watch: watched, and what it
  // already holds told as creations.
  void adopt_folder(const fs::path& folder) {
    std::vector<FileChangeEvent> found;
    int e = 0;
    {
      std::lock_guard g(mu_);
      std::vector<int> added;
      e = add_one(folder, true, false, added);
      if (e == 0) e = add_below(folder, added, &found);
    }
    if (e == ENOSPC || e == ENOMEM) deliver_error(folder.string() + ": " + system_text(e));
    for (const auto& f : found) deliver(f);
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      deliver_error("File change events were lost: the system's event queue overflowed.");
      return;
    }
    fs::path path;
    bool recursive = false, root = false;
    {
      std::lock_guard g(mu_);
      auto it = watches_.find(ev.wd);
      if (it == watches_.end()) return;
      path = it->second.path;
      recursive = it->second.recursive;
      root = it->second.root;
      if (ev.mask & IN_IGNORED) {
        watches_.erase(it);
        return;
      }
    }
    const bool self = ev.len == 0 || ev.name[0] == '\0';
    if (!self) path /= ev.name;
    const bool dir = (ev.mask & IN_ISDIR) != 0;

    if (ev.mask & IN_MOVED_FROM) {
      pending_.push_back({ev.cookie, path, dir});
      return;
    }
    if (ev.mask & IN_MOVED_TO) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->cookie != ev.cookie) continue;
        const fs::path from = it->path;
        pending_.erase(it);
        if (dir) {
          std::lock_guard g(mu_);
          if (recursive) {
            move_tree(from, path);
          } else {
            forget_tree(from);
          }
        }
        deliver({FileChange::Rename, {from, path}, RenameSide::Both});
        if (dir && recursive) {
          // Watched already when it came from a recursive folder; else now.
          bool known = false;
          {
            std::lock_guard g(mu_);
            for (const auto& [wd, w] : watches_) known = known || w.path == path;
          }
          if (!known) adopt_folder(path);
        }
        return;
      }
      deliver({FileChange::Rename, {path}, RenameSide::To});
      if (dir && recursive) adopt_folder(path);
      return;
    }
    if (ev.mask & IN_CREATE) {
      deliver({FileChange::Create, {path}, RenameSide::Both});
      if (dir && recursive) adopt_folder(path);
      return;
    }
    if (ev.mask & (IN_MODIFY | IN_ATTRIB)) return deliver({FileChange::Modify, {path}, RenameSide::Both});
    if (ev.mask & IN_CLOSE_WRITE) return deliver({FileChange::Access, {path}, RenameSide::Both});
    if (ev.mask & IN_DELETE) return deliver({FileChange::Remove, {path}, RenameSide::Both});
    // The watched folder itself: told for the folders the caller named; for
    // the others their parent has told it already.
    if (ev.mask & IN_DELETE_SELF) {
      if (root) deliver({FileChange::Remove, {path}, RenameSide::Both});
      return;
    }
    if (ev.mask & (IN_MOVE_SELF | IN_UNMOUNT)) {
      if (root) deliver({FileChange::Other, {path}, RenameSide::Both});
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    while (!stopping_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int n = ::poll(fds, 2, pending_.empty() ? -1 : kPairWaitMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        deliver_error(std::string("Reading file changes failed: ") + std::strerror(errno));
        return;
      }
      if (stopping_ || (fds[1].revents & POLLIN)) return;
      if (n == 0) {
        flush_moves(true);
        continue;
      }
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        deliver_error(std::string("Reading file changes failed: ") + std::strerror(errno));
        return;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        handle(*ev);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      flush_moves(false);
    }
  }

  int fd_;
  int wake_;
  FileWatchHandler handler_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;       // watches_
  std::mutex join_mu_;  // a stop from two threads joins once
  std::map<int, Watch> watches_;
  std::vector<PendingMove> pending_;  // the event thread's own
  std::thread thread_;
};

class HostFileWatch final : public FileWatch {
 public:
  Result<std::unique_ptr<FileWatcher>> create(FileWatchHandler handler) override {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return err(std::string(std::strerror(errno)));
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      const int e = errno;
      ::close(fd);
      return err(std::string(std::strerror(e)));
    }
    return std::unique_ptr<FileWatcher>(new InotifyWatcher(fd, wake, std::move(handler)));
  }
};

}  // namespace

template <>
FileWatch& host_instance<FileWatch>() {
  static HostFileWatch instance;
  return instance;
}

}  // namespace velk::platform

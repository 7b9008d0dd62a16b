// Named mutex and events between processes of one user: flock on lock files
// and one Unix socket per event, in a folder only this user can use.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "velk/platform/file_lock.h"
#include "velk/platform/folders.h"
#include "velk/platform/named_objects.h"

namespace velk::platform {

namespace {

// Gives processes of one user a mutex and events that they find by name. A lock file decides who
// owns a name: the process that gets the lock holds the mutex, or keeps the event's state in an
// EventCore and serves it through an EventServer. Others reach the event through a RemoteEvent,
// which sends one-letter requests over the socket, so local and remote callers act on the same
// flag. Each create or open begins with private_folder(), and an event's lock must be held before
// its socket is replaced and until that socket is removed.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The private folder of the named objects, created when missing and checked
// every time so that no other user can have planted it.
struct Folder {
  std::filesystem::path path;
  std::string error;
};

Folder private_folder() {
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dir = std::filesystem::path(runtime) / "velk";
  } else {
    dir = folders().get(KnownFolder::LocalAppData) / "VELK" / "run";
    std::error_code ec;
    // mkdir() below makes just the last level, so the parents must exist first. A failure here
    // shows up as the error of that mkdir().
    std::filesystem::create_directories(dir.parent_path(), ec);
  }
  // An existing entry is accepted for now; the checks that follow decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {{}, errno_text("mkdir")};
  struct stat st {};
  // lstat() does not follow a link, so a symbolic link in this place fails the folder test even
  // when it points to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return {{}, errno_text("lstat")};
  if (!S_ISDIR(st.st_mode)) return {{}, dir.string() + " is not a plain folder"};
  if (st.st_uid != ::geteuid()) return {{}, dir.string() + " belongs to another user"};
  // Any right for group or others refuses the folder: 0755 & 077 leaves 055, while 0700 & 077
  // leaves 0.
  if ((st.st_mode & 077) != 0) return {{}, dir.string() + " is open to other users"};
  return {dir, {}};
}

// A lock file (created owner-only, never through a link) held through the file-lock facility's host implementation
// (flock; the lock ends with its holder). `busy` when another holder has it.
struct LockAttempt {
  std::unique_ptr<HeldFileLock> lock;
  bool busy = false;
  std::string error;
};

LockAttempt try_lock_file(const std::filesystem::path& path) {
  FileLockResult r = host_instance<FileLocks>().lock_exclusive(path, LockWait::Try);
  // Busy is an outcome of its own and not an error: callers go on from it, with an unowned mutex
  // handle or by connecting to the event's owner.
  if (r.busy) return {nullptr, true, {}};
  if (!r.ok()) return {nullptr, false, "lock " + path.filename().string() + ": " + r.error.message()};
  return {std::move(r.lock), false, {}};
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The >= keeps one byte for the terminating zero that memset() left. With Linux's 108-byte
  // sun_path the longest path is 107 bytes.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error here instead of a SIGPIPE that could end the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed the connection. That fails the read even when some bytes have
    // come, so a cut request is not acted on.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Wire protocol on an event socket: the client sends 'S' (set), 'R' (reset)
// or 'W' followed by a 32-bit little-endian time-out in ms (0xFFFFFFFF: none);
// the server answers 'K' to S and R, 'Y' (signalled) or 'N' (timed out) to W.
constexpr std::uint32_t kNoTimeout = 0xFFFFFFFFu;

class HostMutex final : public NamedMutexHandle {
 public:
  explicit HostMutex(std::unique_ptr<HeldFileLock> lock) : lock_(std::move(lock)) {}

 private:
  std::unique_ptr<HeldFileLock> lock_;  // empty when another process owns the mutex
};

// The state of an event owned by this process.
struct EventCore {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
  bool closing = false;
  EventReset kind;
  explicit EventCore(EventReset k) : kind(k) {}

  void set() {
    std::lock_guard lock(m);
    // The flag stays set until a wait takes it or reset() clears it, so a set with nobody waiting
    // is kept. Two sets before one automatic wait count as one.
    signalled = true;
    if (kind == EventReset::Manual) {
      // A manual event stays signalled and lets every waiter through; an automatic one admits a
      // single waiter, so waking one is enough.
      cv.notify_all();
    } else {
      cv.notify_one();
    }
  }
  void reset() {
    std::lock_guard lock(m);
    signalled = false;
  }
  // `keep_going` is asked about every 100 ms; a false answer fails the wait.
  template <class KeepGoing>
  WaitOutcome wait(std::optional<std::chrono::milliseconds> timeout, KeepGoing keep_going) {
    auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    std::unique_lock lock(m);
    for (;;) {
      if (closing) return WaitOutcome::Failed;
      // Tested before the deadline, so a wait of 0 ms on a signalled event succeeds.
      if (signalled) {
        // Cleared under the same lock that saw it, so one automatic signal releases one waiter,
        // local or remote.
        if (kind == EventReset::Automatic) signalled = false;
        return WaitOutcome::Signalled;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return WaitOutcome::TimedOut;
      // Without a time-out the deadline is the clock's maximum, and the wait still wakes at least
      // every 100 ms. A wait with 30 ms left sleeps at most 30 ms.
      auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100));
      cv.wait_for(lock, slice);
      // Asked before the flag is looked at again, so a waiter whose client has gone does not use
      // up an automatic signal. Another waiter finds the flag at its next slice even if the
      // wake-up went to this one. The call runs with m held, so it must not block or use this
      // event.
      if (!keep_going()) return WaitOutcome::Failed;
    }
  }
};

// Serves an owned event on its socket until destroyed.
class EventServer {
 public:
  EventServer(std::shared_ptr<EventCore> core, std::unique_ptr<HeldFileLock> lock, int listen_fd,
              std::filesystem::path socket_path)
      : core_(std::move(core)), lock_(std::move(lock)), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~EventServer() {
    {
      std::lock_guard lock(core_->m);
      // Set first, so that serving threads blocked in wait() fail and leave their loops; joining
      // them would otherwise hang on a wait without a time-out.
      core_->closing = true;
    }
    core_->cv.notify_all();
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended, no connection or thread can be added, and the two lists below
    // are complete.
    acceptor_.join();
    {
      std::lock_guard lock(conn_m_);
      // Wakes threads blocked in recv(). The descriptors are closed by serve(), not here.
      for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without conn_m_, which each serve() needs to take itself off the list before it ends.
    for (auto& t : conn_threads_) t.join();
    ::close(listen_fd_);
    // Remove the socket while the lock is still held, so that a newer owner's
    // socket is never removed.
    ::unlink(socket_path_.c_str());
    // Released last: from here another process may own the name and bind its own socket.
    lock_.reset();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // The caller's connection failed or a signal came in; the listener itself still works.
        // Other errors, including the one after shutdown(), end the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies the peer's user id, so it does not depend on what the client sends.
      // Other users are dropped before a request is read.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        ::close(fd);
        continue;
      }
      std::lock_guard lock(conn_m_);
      // Checked again because the destructor may have begun while accept4() was returning.
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Listed before its thread starts and under the same lock, so serve() finds the descriptor
      // when it takes it off.
      conn_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    auto peer_alive = [this, fd] {
      if (stopping_) return false;
      pollfd p{fd, POLLRDHUP, 0};
      // A poll with no wait returns 0 when nothing has happened, which means the client is still
      // there. A hang-up, or a failing poll, counts as gone.
      return ::poll(&p, 1, 0) == 0;
    };
    for (;;) {
      char op = 0;
      if (!read_all(fd, &op, 1)) break;
      char answer = 'K';
      if (op == 'S') {
        core_->set();
      } else if (op == 'R') {
        core_->reset();
      } else if (op == 'W') {
        unsigned char raw[4];
        if (!read_all(fd, raw, 4)) break;
        // 1500 ms arrives as DC 05 00 00: 220 + 5 * 256 = 1500. The top byte is widened to
        // unsigned before its shift, so it cannot run into an int's sign bit.
        std::uint32_t ms = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<std::uint32_t>(raw[3]) << 24);
        std::optional<std::chrono::milliseconds> timeout;
        if (ms != kNoTimeout) timeout = std::chrono::milliseconds(ms);
        WaitOutcome w = core_->wait(timeout, peer_alive);
        // The client has gone or the event is closing. The connection ends without an answer,
        // which a RemoteEvent still there reports as Failed.
        if (w == WaitOutcome::Failed) break;
        answer = w == WaitOutcome::Signalled ? 'Y' : 'N';
      } else {
        break;
      }
      if (!write_all(fd, &answer, 1)) break;
    }
    // Held until after the close below. The destructor therefore cannot shut down a descriptor
    // number that has been closed and given to something else.
    std::lock_guard lock(conn_m_);
    for (auto it = conn_fds_.begin(); it != conn_fds_.end(); ++it) {
      if (*it == fd) {
        conn_fds_.erase(it);
        break;
      }
    }
    ::close(fd);
  }

  std::shared_ptr<EventCore> core_;
  std::unique_ptr<HeldFileLock> lock_;
  int listen_fd_;
  std::filesystem::path socket_path_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex conn_m_;
  std::list<int> conn_fds_;
  std::list<std::thread> conn_threads_;
};

class OwnedEvent final : public NamedEvent {
 public:
  OwnedEvent(std::shared_ptr<EventCore> core, std::unique_ptr<EventServer> server)
      : core_(std::move(core)), server_(std::move(server)) {}
  NamedStatus set() override {
    core_->set();
    return {};
  }
  NamedStatus reset() override {
    core_->reset();
    return {};
  }
  WaitOutcome wait(std::optional<std::chrono::milliseconds> timeout) override {
    // A local waiter has no connection to lose, so just a signal, the deadline or closing ends its
    // wait.
    return core_->wait(timeout, [] { return true; });
  }

 private:
  std::shared_ptr<EventCore> core_;
  // Declared after core_ and so destroyed first, which stops the serving threads and gives up the
  // name.
  std::unique_ptr<EventServer> server_;
};

class RemoteEvent final : public NamedEvent {
 public:
  explicit RemoteEvent(int fd) : fd_(fd) {}
  ~RemoteEvent() override { ::close(fd_); }
  NamedStatus set() override { return simple('S'); }
  NamedStatus reset() override { return simple('R'); }
  WaitOutcome wait(std::optional<std::chrono::milliseconds> timeout) override {
    std::uint32_t ms = kNoTimeout;
    // Negative times become 0. Long ones are cut to 0xFFFFFFFE, one below the mark for no
    // time-out, so a finite wait cannot turn into an endless one.
    if (timeout) ms = static_cast<std::uint32_t>(std::min<std::int64_t>(timeout->count() < 0 ? 0 : timeout->count(), kNoTimeout - 1));
    unsigned char req[5] = {'W', static_cast<unsigned char>(ms), static_cast<unsigned char>(ms >> 8),
                            static_cast<unsigned char>(ms >> 16), static_cast<unsigned char>(ms >> 24)};
    // Answers carry no mark of their request, so each request and its answer must pass over the
    // connection as a pair.
    std::lock_guard lock(m_);
    char answer = 0;
    if (!write_all(fd_, req, sizeof req) || !read_all(fd_, &answer, 1)) return WaitOutcome::Failed;
    if (answer == 'Y') return WaitOutcome::Signalled;
    if (answer == 'N') return WaitOutcome::TimedOut;
    return WaitOutcome::Failed;
  }

 private:
  NamedStatus simple(char op) {
    std::lock_guard lock(m_);
    char answer = 0;
    if (!write_all(fd_, &op, 1) || !read_all(fd_, &answer, 1)) return err("the event's owner did not answer");
    if (answer != 'K') return err("the event's owner refused the request");
    return {};
  }
  std::mutex m_;
  int fd_;
};

NamedEventResult connect_event(const std::filesystem::path& socket_path) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return {nullptr, "object name too long"};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, errno_text("socket")};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is taken before close(), which may change errno.
    std::string e = errno_text("connect");
    ::close(fd);
    return {nullptr, e};
  }
  return {std::make_unique<RemoteEvent>(fd), {}};
}

class HostNamedObjects final : public NamedObjects {
 public:
  NamedMutexResult create_mutex(std::string_view name) override {
    Folder f = private_folder();
    if (!f.error.empty()) return {nullptr, f.error, false};
    LockAttempt held = try_lock_file(f.path / (named_object_file_name(name) + ".lock"));
    if (!held.error.empty()) return {nullptr, held.error, false};
    // The caller still gets a handle, but an empty one: it does not own the mutex and will not
    // gain it later. The true tells that another holder was there first.
    if (held.busy) return {std::make_unique<HostMutex>(nullptr), {}, true};
    return {std::make_unique<HostMutex>(std::move(held.lock)), {}, false};
  }

  NamedEventResult create_event(std::string_view name, EventReset reset) override {
    Folder f = private_folder();
    if (!f.error.empty()) return {nullptr, f.error};
    std::string base = named_object_file_name(name);
    std::filesystem::path socket_path = f.path / (base + ".sock");
    sockaddr_un addr{};
    // Checked before the lock is tried, so a name that cannot have a socket leaves no lock file
    // behind.
    if (!fill_address(socket_path, addr)) return {nullptr, "object name too long"};
    LockAttempt held = try_lock_file(f.path / (base + ".elock"));
    if (!held.error.empty()) return {nullptr, held.error};
    // The owner's reset kind applies in this case; the one passed in is not used.
    if (held.busy) return connect_event(socket_path);  // someone owns it: use theirs
    std::string error;
    ::unlink(socket_path.c_str());                         // stale socket of a dead owner
    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
      error = errno_text("socket");
      return {nullptr, error};
    }
    // bind() fails when the path exists, which is why the old socket is removed first. On failure
    // the lock ends with held when the function returns.
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 16) != 0) {
      error = errno_text("bind");
      ::close(listen_fd);
      ::unlink(socket_path.c_str());
      return {nullptr, error};
    }
    ::chmod(socket_path.c_str(), 0600);
    auto core = std::make_shared<EventCore>(reset);
    // The server takes over the lock and the listening descriptor. The core is shared, so the
    // owner's own calls bypass the socket.
    auto server = std::make_unique<EventServer>(core, std::move(held.lock), listen_fd, socket_path);
    return {std::make_unique<OwnedEvent>(core, std::move(server)), {}};
  }

  NamedEventResult open_event(std::string_view name) override {
    Folder f = private_folder();
    if (!f.error.empty()) return {nullptr, f.error};
    // Takes no lock and creates no event: without an owner listening on the socket this gives the
    // connect error.
    return connect_event(f.path / (named_object_file_name(name) + ".sock"));
  }
};

}  // namespace

template <>
NamedObjects& host_instance<NamedObjects>() {
  static HostNamedObjects instance;
  return instance;
}

}  // namespace velk::platform

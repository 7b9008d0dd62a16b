// The window shell on this machine: the loopback server of
// common/window_shell_server.cpp, with Chromium windows (an app window on a
// display, headless otherwise), each with a profile folder of its own that
// goes when its browser has ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "velk/platform/window_shell.h"
#include "../common/window_shell_server.h"

// Handed to execve, so the browser inherits this process's variables, such as DISPLAY.
extern char** environ;

namespace velk::platform {
namespace shell {

// A poll with no wait, so it returns at once. A peer that has merely shut down its sending side
// counts as gone; unread data alone does not.
bool peer_gone(std::intptr_t socket) {
  pollfd p{static_cast<int>(socket), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Adds close-on-exec to the flags already set. Without it a browser started later would inherit
// the socket and hold the connection open after this process closed it.
void keep_from_children(std::intptr_t socket) {
  const int fd = static_cast<int>(socket);
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// From /proc/net/tcp: the owner of the socket 127.0.0.1:peer_port -> our port.
bool peer_is_this_user(int peer_port, int our_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    unsigned local_ip = 0, local_port = 0, rem_ip = 0, rem_port = 0, state = 0;
    unsigned long uid = 0;
    // Starred fields are read but not stored or counted, which leaves six values. Ports are in
    // hexadecimal: 8080 appears as 1F90.
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %lu", &local_ip, &local_port,
                    &rem_ip, &rem_port, &state, &uid) != 6)
      continue;
    // The row wanted is the peer's end, where its port is local and ours is remote. Our own end of
    // the connection has them the other way round and does not match.
    if (local_port == static_cast<unsigned>(peer_port) && rem_port == static_cast<unsigned>(our_port))
      return uid == ::geteuid();
  }
  // No matching row, or a table that cannot be opened, counts as another user.
  return false;
}

}  // namespace shell

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr const char* kChromium = "/usr/bin/chromium";

// A variable set to an empty string counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

struct Browser {
  pid_t pid = -1;
  std::filesystem::path profile;
};

// Starts the browsers, each in a process group of its own (ended as a
// group) and with a parent-death signal: when this process ends in any way
// (SIGTERM, the terminal closing, a crash, SIGKILL), each browser is sent
// SIGTERM and closes its own helper processes. The kernel sends that signal
// when the *thread* that forked the child ends, so every browser is forked
// by this one thread, which lives as long as the process.
class BrowserLauncher {
 public:
  static BrowserLauncher& instance() {
    static BrowserLauncher* launcher = new BrowserLauncher();  // never ends: its thread must outlive every browser
    return *launcher;
  }

  // The browser's process id, or the errno of the failed start.
  std::pair<pid_t, int> start(std::vector<std::string> args) {
    // The task's future carries the result back from the launcher thread, so start blocks until
    // the browser is running or has failed to start.
    std::packaged_task<std::pair<pid_t, int>()> task([args = std::move(args)]() mutable { return fork_browser(args); });
    std::future<std::pair<pid_t, int>> done = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  BrowserLauncher() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<std::pair<pid_t, int>()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // Run with the lock released, so other callers can queue their starts during a slow fork.
        job();
      }
    }).detach();
  }

  static std::pair<pid_t, int> fork_browser(std::vector<std::string>& args) {
    // The argument array is built before the fork: another thread may hold the allocator's lock at
    // that moment, and allocating in the child could then hang. The pointers refer into args,
    // which must stay unchanged until exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    int report[2];
    // This pipe tells a good exec from a failed one. Close-on-exec shuts the child's write end
    // when exec succeeds, so the parent reads end of file; on failure the child writes its errno
    // first.
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int e = errno;
      ::close(report[0]);
      ::close(report[1]);
      return {-1, e};
    }
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      (void)::setpgid(0, 0);
      (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);  // the parent ended before the signal was armed
      const int null_in = ::open("/dev/null", O_RDONLY);
      const int null_out = ::open("/dev/null", O_WRONLY);
      if (null_in >= 0) ::dup2(null_in, 0);
      if (null_out >= 0) {
        ::dup2(null_out, 1);
        ::dup2(null_out, 2);
      }
      // A signal mask survives exec, so it is cleared; otherwise a SIGTERM blocked in this thread
      // would stay blocked in the browser.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(kChromium, argv.data(), environ);
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::close(report[1]);
    // The parent's own write end had to be closed first, or the read would never see end of file.
    // Waiting here also means the child has already made its process group, so a later kill of the
    // group finds it.
    int e = 0;
    ssize_t n = 0;
    do {
      n = ::read(report[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // A full int is the errno of the failed exec, for example ENOENT when the program is missing.
    // The child is then collected so that no zombie stays behind.
    if (n == static_cast<ssize_t>(sizeof e)) {
      int status = 0;
      (void)::waitpid(pid, &status, 0);
      return {-1, e};
    }
    return {pid, 0};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::pair<pid_t, int>()>> jobs_;
};

// Keeps each browser in one of two lists under m_: live_ while its window is open, dying_ once it
// has been told to stop. An entry leaves only after its process has been waited for, and its
// profile folder is removed at that point, when the browser no longer writes to it.
class ChromiumWindows final : public shell::WindowHost {
 public:
  // The value "1" forces headless mode. Any other value, "0" included, leaves the choice to
  // whether a display is set.
  bool headless() const override {
    const char* forced = std::getenv("VELK_SHELL_HEADLESS");
    return (forced != nullptr && std::string_view(forced) == "1") || !(env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"));
  }

  bool opens_windows() const override { return ::access(kChromium, X_OK) == 0; }

  Result<shell::WindowId> open(const ShellWindow& def, const std::string& url, bool visible) override {
    std::string base = "/tmp";
    // Only absolute paths are taken, so an empty or relative variable falls through to the next
    // choice and finally to /tmp.
    if (const char* t = std::getenv("XDG_RUNTIME_DIR"); t && t[0] == '/') {
      base = t;
    } else if (const char* t2 = std::getenv("TMPDIR"); t2 && t2[0] == '/') {
      base = t2;
    }
    // mkdtemp replaces the six X's in place, so from then on tmpl holds the real folder name.
    std::string tmpl = base + "/velk-shell-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
      return err(std::string("could not create the browser profile folder: ") + std::strerror(errno));
    std::vector<std::string> args = {kChromium, "--user-data-dir=" + tmpl};
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    for (const char* f : {"--disable-gpu", "--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--no-first-run", "--no-default-browser-check"})
      args.push_back(f);
    args.push_back("--window-size=" + std::to_string(static_cast<int>(def.width)) + "," +
                   std::to_string(static_cast<int>(def.height)));
    if (visible) {
      args.push_back("--app=" + url);
    } else {
      args.push_back("--headless");
      args.push_back(url);
    }
    const auto [pid, rc] = BrowserLauncher::instance().start(std::move(args));
    // A failed start never reaches live_, so reap would not find the folder; it is removed here.
    if (rc != 0) {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      return err(std::string("could not start the browser: ") + std::strerror(rc));
    }
    std::lock_guard lock(m_);
    // Ids count up from 1 and are not reused, so a stale id cannot reach a newer window.
    const shell::WindowId id = ++next_id_;
    live_[id] = Browser{pid, tmpl};
    return id;
  }

  // Only asks the browser to stop and returns without waiting; a later reap or end_all collects
  // it. The negative pid signals the whole process group, helpers included. An unknown id is
  // ignored, so ending a window twice does no harm.
  void end(shell::WindowId id) override {
    std::lock_guard lock(m_);
    auto it = live_.find(id);
    if (it == live_.end()) return;
    ::kill(-it->second.pid, SIGTERM);
    dying_.push_back(it->second);
    live_.erase(it);
  }

  // Browsers that ended: their profile folders go.
  std::vector<shell::WindowId> reap() override {
    std::lock_guard lock(m_);
    for (auto it = dying_.begin(); it != dying_.end();) {
      int status = 0;
      // With WNOHANG, waitpid gives 0 while the browser still runs, and the entry stays for the
      // next call.
      if (::waitpid(it->pid, &status, WNOHANG) == it->pid) {
        std::error_code ec;
        std::filesystem::remove_all(it->profile, ec);
        it = dying_.erase(it);
      } else {
        ++it;
      }
    }
    // Only browsers that ended without being asked are reported. Those closed through end() were
    // cleaned up above, and their ids are not returned.
    std::vector<shell::WindowId> ended;
    for (auto it = live_.begin(); it != live_.end();) {
      int status = 0;
      if (::waitpid(it->second.pid, &status, WNOHANG) == it->second.pid) {
        std::error_code ec;
        std::filesystem::remove_all(it->second.profile, ec);
        ended.push_back(it->first);
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
    return ended;
  }

  // Moves every browser to dying_ and returns once that list is empty, so no profile folder is
  // left waiting for a later reap.
  void end_all() override {
    std::unique_lock lock(m_);
    for (auto& [id, b] : live_) {
      ::kill(-b.pid, SIGTERM);
      dying_.push_back(b);
    }
    live_.clear();
    // One grace period for all browsers together, not two seconds each; those still running
    // afterwards get SIGKILL.
    auto deadline = Clock::now() + 2s;
    while (!dying_.empty()) {
      for (auto it = dying_.begin(); it != dying_.end();) {
        int status = 0;
        if (Clock::now() >= deadline) ::kill(-it->pid, SIGKILL);
        pid_t r = ::waitpid(it->pid, &status, Clock::now() >= deadline ? 0 : WNOHANG);
        // A negative result means there is no such child left to wait for. Dropping the entry then
        // keeps the loop from running forever.
        if (r == it->pid || r < 0) {
          std::error_code ec;
          std::filesystem::remove_all(it->profile, ec);
          it = dying_.erase(it);
        } else {
          ++it;
        }
      }
      if (!dying_.empty()) {
        // The lock is released during the pause so that other calls can proceed. They may change
        // dying_ meanwhile, which is why each round starts again from its beginning.
        lock.unlock();
        std::this_thread::sleep_for(20ms);
        lock.lock();
      }
    }
  }

  // Waits without a predicate, so it may return early; the caller has to check its own condition
  // again.
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout) override {
    cv.wait_for(lock, timeout);
  }
  // Nothing to do, since wait sleeps on the caller's condition variable and on nothing else.
  void wake() override {}

 private:
  std::mutex m_;
  shell::WindowId next_id_ = 0;
  std::map<shell::WindowId, Browser> live_;
  std::vector<Browser> dying_;
};

class HostWindowShellFactory final : public WindowShellFactory {
 public:
  // Each shell gets its own window list, while all of them start browsers through the one launcher
  // thread.
  std::shared_ptr<WindowShell> build(ShellConfig config, ShellOptions options, std::string& error) override {
    return shell::build_loopback_shell(std::move(config), std::move(options), std::make_unique<ChromiumWindows>(),
                                       error);
  }
};

}  // namespace

template <>
WindowShellFactory& host_instance<WindowShellFactory>() {
  // Created at the first call and shared by later ones.
  static HostWindowShellFactory instance;
  return instance;
}

}  // namespace velk::platform

// The window shell on this machine: the loopback server of
// common/window_shell_server.cpp, with Chromium windows (an app window on a
// display, headless otherwise), each with a profile folder of its own that
// goes when its browser has ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "velk/platform/window_shell.h"
#include "../common/window_shell_server.h"

extern char** environ;

namespace velk::platform {
namespace shell {

bool peer_gone(std::intptr_t socket) {
  pollfd p{static_cast<int>(socket), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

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
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %lu", &local_ip, &local_port,
                    &rem_ip, &rem_port, &state, &uid) != 6)
      continue;
    if (local_port == static_cast<unsigned>(peer_port) && rem_port == static_cast<unsigned>(our_port))
      return uid == ::geteuid();
  }
  return false;
}

}  // namespace shell

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr const char* kChromium = "/usr/bin/chromium";

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

struct Browser {
  pid_t pid = -1;
  std::filesystem::path profile;
};

class ChromiumWindows final : public shell::WindowHost {
 public:
  bool headless() const override {
    const char* forced = std::getenv("VELK_SHELL_HEADLESS");
    return (forced != nullptr && std::string_view(forced) == "1") || !(env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"));
  }

  bool opens_windows() const override { return ::access(kChromium, X_OK) == 0; }

  Result<shell::WindowId> open(const ShellWindow& def, const std::string& url, bool visible) override {
    std::string base = "/tmp";
    if (const char* t = std::getenv("XDG_RUNTIME_DIR"); t && t[0] == '/') {
      base = t;
    } else if (const char* t2 = std::getenv("TMPDIR"); t2 && t2[0] == '/') {
      base = t2;
    }
    std::string tmpl = base + "/velk-shell-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
      return err(std::string("could not create the browser profile folder: ") + std::strerror(errno));
    std::vector<std::string> args = {kChromium, "--user-data-dir=" + tmpl};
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
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kChromium, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      return err(std::string("could not start the browser: ") + std::strerror(rc));
    }
    std::lock_guard lock(m_);
    const shell::WindowId id = ++next_id_;
    live_[id] = Browser{pid, tmpl};
    return id;
  }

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
      if (::waitpid(it->pid, &status, WNOHANG) == it->pid) {
        std::error_code ec;
        std::filesystem::remove_all(it->profile, ec);
        it = dying_.erase(it);
      } else {
        ++it;
      }
    }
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

  void end_all() override {
    std::unique_lock lock(m_);
    for (auto& [id, b] : live_) {
      ::kill(-b.pid, SIGTERM);
      dying_.push_back(b);
    }
    live_.clear();
    auto deadline = Clock::now() + 2s;
    while (!dying_.empty()) {
      for (auto it = dying_.begin(); it != dying_.end();) {
        int status = 0;
        if (Clock::now() >= deadline) ::kill(-it->pid, SIGKILL);
        pid_t r = ::waitpid(it->pid, &status, Clock::now() >= deadline ? 0 : WNOHANG);
        if (r == it->pid || r < 0) {
          std::error_code ec;
          std::filesystem::remove_all(it->profile, ec);
          it = dying_.erase(it);
        } else {
          ++it;
        }
      }
      if (!dying_.empty()) {
        lock.unlock();
        std::this_thread::sleep_for(20ms);
        lock.lock();
      }
    }
  }

  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout) override {
    cv.wait_for(lock, timeout);
  }
  void wake() override {}

 private:
  std::mutex m_;
  shell::WindowId next_id_ = 0;
  std::map<shell::WindowId, Browser> live_;
  std::vector<Browser> dying_;
};

class HostWindowShellFactory final : public WindowShellFactory {
 public:
  std::shared_ptr<WindowShell> build(ShellConfig config, ShellOptions options, std::string& error) override {
    return shell::build_loopback_shell(std::move(config), std::move(options), std::make_unique<ChromiumWindows>(),
                                       error);
  }
};

}  // namespace

template <>
WindowShellFactory& host_instance<WindowShellFactory>() {
  static HostWindowShellFactory instance;
  return instance;
}

}  // namespace velk::platform

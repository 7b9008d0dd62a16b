// Program starts on this machine: posix_spawn into a new process group, both
// output pipes drained by one poll loop, the whole group killed when the run
// ends or overruns, and a registry of live groups that is emptied at exit.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velk/platform/process_launcher.h"

extern char** environ;

namespace velk::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 50ms;
constexpr auto kStopGrace = 2s;    // after a kill, for the program to end
constexpr auto kDrainBound = 2s;   // after the end, for the pipes to close
constexpr auto kGroupBound = 1s;   // after the end, for the killed group to vanish

// Process groups started and not yet reaped. Plain atomics, so that a signal
// handler may walk them.
constexpr std::size_t kSlots = 1024;
std::array<std::atomic<pid_t>, kSlots> g_live_groups{};

void at_exit_stop() { stop_all_launched_processes(); }

int register_group(pid_t pid) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(&at_exit_stop); });
  for (std::size_t i = 0; i < kSlots; ++i) {
    pid_t expected = 0;
    if (g_live_groups[i].compare_exchange_strong(expected, pid)) return static_cast<int>(i);
  }
  return -1;  // registry full: the run still goes on, and is stopped when it ends
}

void unregister_group(int slot) {
  if (slot >= 0) g_live_groups[static_cast<std::size_t>(slot)].store(0);
}

std::string os_error_text(int code) {
  std::string text = std::strerror(code);
  text += " (os error " + std::to_string(code) + ")";
  return text;
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  int open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end = fds[0];
    write_end = fds[1];
    return ::fcntl(read_end, F_SETFL, O_NONBLOCK) == 0 ? 0 : errno;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
};

bool both_closed(const Pipe& out, const Pipe& err) { return out.read_end < 0 && err.read_end < 0; }

// Reads whatever both pipes hold until `deadline` or until both are closed.
// A pipe that reaches its end or fails is closed; its bytes so far stand.

void drain_until(Pipe& out, std::string& out_bytes, Pipe& err, std::string& err_bytes, Clock::time_point deadline) {
  char buffer[65536];
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    Pipe* pipes[2];
    std::string* sinks[2];
    if (out.read_end >= 0) {
      fds[n] = {out.read_end, POLLIN, 0};
      pipes[n] = &out;
      sinks[n++] = &out_bytes;
    }
    if (err.read_end >= 0) {
      fds[n] = {err.read_end, POLLIN, 0};
      pipes[n] = &err;
      sinks[n++] = &err_bytes;
    }
    const auto now = Clock::now();
    if (n == 0 || now >= deadline) return;
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int ready = ::poll(fds, n, static_cast<int>(wait_ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      out.close_read();
      err.close_read();
      continue;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      for (;;) {
        const ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
        if (got > 0) {
          sinks[k]->append(buffer, static_cast<std::size_t>(got));
          if (static_cast<std::size_t>(got) < sizeof buffer) break;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        pipes[k]->close_read();  // end of pipe or read error
        break;
      }
    }
  }
}

// One step of the wait: drains the pipes until `until`, and sleeps out the
// rest when both closed early.
void drain_step(Pipe& out, std::string& out_bytes, Pipe& err, std::string& err_bytes, Clock::time_point until) {
  drain_until(out, out_bytes, err, err_bytes, until);
  if (both_closed(out, err)) std::this_thread::sleep_until(until);
}

// Whether any process of the group is still running. Zombies do not count:
// they are dead and wait only for their parent to collect them.
bool group_has_live_members(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return false;  // no member at all (ESRCH)
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool live = false;
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) continue;
    buf[got] = '\0';
    // "pid (comm) state ppid pgrp ..."; comm may hold any character.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    char state = 0;
    long ppid = 0, group = 0;
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &group) != 3) continue;
    if (group == pgid && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

enum class ExitCheck { Running, Exited, Failed };

// Whether the program has ended, without reaping it: until it is reaped its
// process and group ids cannot be reused, so the group can still be killed.
ExitCheck check_exited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid ? ExitCheck::Exited : ExitCheck::Running;
    }
    if (errno != EINTR) return ExitCheck::Failed;
  }
}

std::int32_t reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The program's standard input when the request brings text: one end of a
// socket pair, so that a program that stops reading early ends the feed with
// an error instead of a SIGPIPE to this process (MSG_NOSIGNAL).
struct InputFeed {
  int child_end = -1;
  int our_end = -1;
  std::thread writer;
  ~InputFeed() {
    if (child_end >= 0) ::close(child_end);
    // The run is over: a feed still blocked (a program that left its input
    // unread) is ended rather than waited on.
    if (our_end >= 0) ::shutdown(our_end, SHUT_RDWR);
    if (writer.joinable()) writer.join();
    if (our_end >= 0) ::close(our_end);
  }
  int open() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
    child_end = fds[0];
    our_end = fds[1];
    ::shutdown(child_end, SHUT_WR);
    return 0;
  }
  // Writes the whole text on a thread of its own, then ends the stream.
  void start(std::string text) {
    const int fd = our_end;
    writer = std::thread([fd, text = std::move(text)] {
      std::size_t sent = 0;
      while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // the program closed its input
      }
      ::shutdown(fd, SHUT_WR);
    });
  }
  void close_child_end() {
    if (child_end >= 0) ::close(child_end);
    child_end = -1;
  }
};

class HostProcessLauncher final : public ProcessLauncher {
 public:
  LaunchOutcome run(const LaunchRequest& request) override {
    LaunchOutcome outcome;
    for (const auto& a : request.args) {
      if (a.find('\0') != std::string::npos) {
        outcome.start_error = os_error_text(EINVAL);
        return outcome;
      }
    }
    if (request.program.find('\0') != std::string::npos) {
      outcome.start_error = os_error_text(EINVAL);
      return outcome;
    }
    // Only absolute paths are started: a Windows path such as
    // "C:\Windows\System32\reg.exe" names no file here, and must never be
    // taken as a name relative to the working folder.
    if (request.program.empty() || request.program.front() != '/') {
      outcome.start_error = os_error_text(ENOENT);
      return outcome;
    }

    Pipe out, err;
    if (int e = out.open(); e != 0) {
      outcome.start_error = os_error_text(e);
      return outcome;
    }
    if (int e = err.open(); e != 0) {
      outcome.start_error = os_error_text(e);
      return outcome;
    }

    InputFeed feed;
    if (request.stdin_text) {
      if (int e = feed.open(); e != 0) {
        outcome.start_error = os_error_text(e);
        return outcome;
      }
    }

    std::vector<char*> argv;
    argv.reserve(request.args.size() + 2);
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);
    if (request.stdin_text) posix_spawn_file_actions_adddup2(&actions, feed.child_end, STDIN_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    // The environment: this process's own, or a changed copy of it that is
    // wiped as soon as the child has its own.
    std::vector<std::string> changed;
    std::vector<char*> envp;
    if (!request.environment.empty()) {
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) changed.emplace_back(*e);
      changed = apply_environment_changes(std::move(changed), request.environment, false);
      envp.reserve(changed.size() + 1);
      for (std::string& e : changed) envp.push_back(e.data());
      envp.push_back(nullptr);
    }

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(),
                                 envp.empty() ? environ : envp.data());
    wipe_environment_entries(changed);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    out.close_write();
    err.close_write();
    feed.close_child_end();
    if (rc != 0) {
      outcome.start_error = os_error_text(rc);
      return outcome;
    }
    if (request.stdin_text) feed.start(*request.stdin_text);
    const int slot = register_group(pid);

    const auto wait_start = Clock::now();
    bool exited = false;
    for (;;) {
      const ExitCheck check = check_exited(pid);
      if (check == ExitCheck::Exited) {
        exited = true;
        break;
      }
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - wait_start);
      if (check == ExitCheck::Failed || static_cast<std::uint64_t>(elapsed.count()) >= request.timeout_secs) break;
      drain_step(out, outcome.stdout_bytes, err, outcome.stderr_bytes, Clock::now() + kPollInterval);
    }

    // Whatever the program left running in its group goes with it.
    ::kill(-pid, SIGKILL);

    if (!exited) {
      outcome.timed_out = true;
      const auto grace_end = Clock::now() + kStopGrace;
      while (Clock::now() < grace_end) {
        if (check_exited(pid) != ExitCheck::Running) {
          exited = true;
          break;
        }
        drain_step(out, outcome.stdout_bytes, err, outcome.stderr_bytes, Clock::now() + kPollInterval);
      }
    }

    // A process that left the group can still hold the pipes: bound the wait.
    drain_until(out, outcome.stdout_bytes, err, outcome.stderr_bytes, Clock::now() + kDrainBound);
    out.close_read();
    err.close_read();

    if (exited) {
      const std::int32_t code = reap(pid);
      unregister_group(slot);
      outcome.exit_code = outcome.timed_out ? -1 : code;
      // SIGKILL is delivered asynchronously: give the rest of the group a
      // moment to be gone, so that the caller sees nothing left behind.
      // Until every member is reaped the group id cannot be reused.
      const auto group_end = Clock::now() + kGroupBound;
      while (group_has_live_members(pid) && Clock::now() < group_end) std::this_thread::sleep_for(5ms);
    } else {
      // Not gone even after SIGKILL (stuck in the kernel): reap it later so it
      // does not linger as a zombie; it stays registered until then.
      std::thread([pid, slot] {
        reap(pid);
        unregister_group(slot);
      }).detach();
      outcome.exit_code = -1;
    }
    return outcome;
  }

  // Two forks: the middle child starts a new session and leaves at once, so
  // the program belongs to no group of ours and init collects it. Between
  // fork and exec only async-signal-safe calls are made; a failed exec sends
  // its errno back through a close-on-exec pipe.
  std::optional<std::string> start_detached(const std::string& program, const std::vector<std::string>& args) override {
    if (program.find('\0') != std::string::npos) return os_error_text(EINVAL);
    for (const auto& a : args) {
      if (a.find('\0') != std::string::npos) return os_error_text(EINVAL);
    }
    if (program.empty() || program.front() != '/') return os_error_text(ENOENT);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return os_error_text(errno);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
      const int e = errno;
      ::close(status_pipe[0]);
      ::close(status_pipe[1]);
      return os_error_text(e);
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
      const int e = errno;
      ::close(status_pipe[0]);
      ::close(status_pipe[1]);
      ::close(null_fd);
      return os_error_text(e);
    }
    if (middle == 0) {
      ::setsid();
      const pid_t child = ::fork();
      if (child < 0) {
        const int e = errno;
        (void)!::write(status_pipe[1], &e, sizeof e);
        ::_exit(1);
      }
      if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        ::execve(program.c_str(), argv.data(), environ);
        const int e = errno;
        (void)!::write(status_pipe[1], &e, sizeof e);
        ::_exit(127);
      }
      ::_exit(0);
    }
    ::close(status_pipe[1]);
    ::close(null_fd);
    int middle_status = 0;
    while (::waitpid(middle, &middle_status, 0) < 0 && errno == EINTR) {
    }
    int child_error = 0;
    ssize_t got;
    do {
      got = ::read(status_pipe[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof child_error)) return os_error_text(child_error);
    return std::nullopt;
  }

  std::string windows_directory() const override { return "C:\\Windows"; }
};

}  // namespace

void stop_all_launched_processes() noexcept {
  for (auto& slot : g_live_groups) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
}

template <>
ProcessLauncher& host_instance<ProcessLauncher>() {
  static HostProcessLauncher launcher;
  return launcher;
}

}  // namespace velk::platform

/*
 * Runs a child on a pseudo-terminal, so that a test can type to it and read its screen. The parent
 * holds the master side, and the child gets the other side as its controlling terminal and
 * standard input. Waiting and typing keep calling drain(), which moves output into screen_;
 * without that the terminal's buffer could fill and block the child. Once wait() has reaped the
 * child, status_ holds the result and the pid is not used again.
 */
#include "velk/testing/terminal_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace velk::testing {

namespace {

int status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

TerminalChild::TerminalChild(const ChildStart& start) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of this process.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return;
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  const char* name = ::ptsname(master_);
  if (name == nullptr) return;
  // Everything the child needs is made before the fork, so that the child
  // calls only what is safe between fork and exec.
  const std::string terminal = name;
  std::vector<std::string> argv_store{start.program.string()};
  argv_store.insert(argv_store.end(), start.args.begin(), start.args.end());
  std::vector<std::string> env_store = start.env;
  std::vector<char*> argv, envp;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string out = start.out.string();
  const std::string err = start.err.string();
  const pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    ::setsid();
    // Works because setsid has just made the child a session leader without a terminal, and the
    // open leaves out O_NOCTTY.
    const int tty = ::open(terminal.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) ::_exit(126);
    ::dup2(tty, STDIN_FILENO);
    // An empty path sends the stream to the terminal, and so to screen_. Exit code 126 reports a
    // failed open, 127 a failed exec.
    const int o = out.empty() ? tty : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = err.empty() ? tty : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

TerminalChild::~TerminalChild() {
  // With status_ set the child is already reaped, and its pid may by now belong to another
  // process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void TerminalChild::drain() {
  if (master_ < 0) return;
  char buf[4096];
  for (;;) {
    // The master is non-blocking, so this ends as soon as nothing is waiting, and likewise on an
    // error once the child's side is closed.
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    screen_.append(buf, static_cast<std::size_t>(n));
  }
}

bool TerminalChild::wait_for_echo_off(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    drain();
    termios t{};
    // The master shows the settings that the child changes on its own side. Echo off is the usual
    // sign of a password prompt, and text typed from then on does not appear on the screen.
    if (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void TerminalChild::type(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        // The terminal takes no more input for now. Reading its output lets a child that is
        // blocked on writing go on and consume what was typed.
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<int> TerminalChild::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    int ws = 0;
    const pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      status_ = status_of(ws);
      // Picks up what the child wrote between the last drain and its end.
      drain();
      return status_;
    }
    // Checked after waitpid, so a limit of zero still looks once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string TerminalChild::screen() {
  drain();
  return screen_;
}

}  // namespace velk::testing

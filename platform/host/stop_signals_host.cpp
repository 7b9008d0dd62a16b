// Stop requests here: handlers that write the signal number into a pipe,
// and a thread that reads it, runs the work, restores the previous handler
// and raises the signal again.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "velk/platform/stop_signals.h"

namespace velk::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> g_write_end{-1};
std::atomic<bool> g_taken{false};
struct sigaction g_previous[3];
int g_read_end = -1;
std::thread g_watcher;

void on_signal(int sig) {
  const int saved = errno;
  const int fd = g_write_end.load();
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

void restore_previous() {
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

}  // namespace

StopSignalGuard::StopSignalGuard(std::function<void()> on_stop) {
  if (g_taken.exchange(true)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    g_taken = false;
    return;
  }
  g_read_end = fds[0];
  g_write_end = fds[1];
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
  g_watcher = std::thread([work = std::move(on_stop)] {
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = ::read(g_read_end, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (byte == 0) return;  // the guard is ending
    work();
    restore_previous();
    ::raise(byte);
  });
  active_ = true;
}

StopSignalGuard::~StopSignalGuard() {
  if (!active_) return;
  restore_previous();
  const unsigned char quit = 0;
  (void)!::write(g_write_end.load(), &quit, 1);
  if (g_watcher.joinable()) g_watcher.join();
  const int w = g_write_end.exchange(-1);
  ::close(w);
  ::close(g_read_end);
  g_read_end = -1;
  g_taken = false;
}

}  // namespace velk::platform

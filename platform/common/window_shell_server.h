// The loopback server of the window shell, shared by this machine's build and
// the Windows one (window_shell_server.cpp), and what each system gives it: the
// windows that show the pages (Chromium here, WebView2 on Windows), the event
// loop's wait, and three socket questions. Internal to the platform layer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/platform/window_shell.h"

namespace velk::platform::shell {

// A system window that shows one page; 0 is none.
using WindowId = std::uint64_t;

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Whether shown windows have nowhere to appear (no display); every window
  // then opens as a hidden page.
  virtual bool headless() const = 0;
  // Whether this system opens windows at all; when not, each launch URL goes
  // to ShellOptions::on_launch_url (or standard error).
  virtual bool opens_windows() const = 0;
  // Opens a window at `url`: an app window on the display when `visible`, a
  // page nobody sees otherwise. Called on any thread with the shell's lock held.
  virtual Result<WindowId> open(const ShellWindow& def, const std::string& url, bool visible) = 0;
  // Asks the window to end; returns at once.
  virtual void end(WindowId id) = 0;
  // The windows that ended by themselves since the last call.
  virtual std::vector<WindowId> reap() = 0;
  // Ends every window that is left, forcibly after a short wait.
  virtual void end_all() = 0;
  // The event loop's wait, on its thread with `lock` held: until wake() or
  // `cv` is notified or `timeout` passed. The system's own window events are
  // handled meanwhile.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    std::chrono::milliseconds timeout) = 0;
  // Any thread: ends a wait early.
  virtual void wake() = 0;
};

// The shell with its server bound (fails with a display text).
std::shared_ptr<WindowShell> build_loopback_shell(ShellConfig config, ShellOptions options,
                                                  std::unique_ptr<WindowHost> host, std::string& error);

// The socket questions, for a socket's native handle.
// Whether the peer has gone (closed or shut down its sending side),
// whatever it left unread.
bool peer_gone(std::intptr_t socket);
// Keeps the socket from programs this process starts.
void keep_from_children(std::intptr_t socket);
// Whether the loopback connection 127.0.0.1:peer_port -> 127.0.0.1:our_port
// was made by a process of this user.
bool peer_is_this_user(int peer_port, int our_port);

}  // namespace velk::platform::shell

// A dbus-daemon of a test's own, for the facilities that speak over the
// session bus.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {

// A dbus-daemon of the test's own, with its address.
struct PrivateBus {
  velk::testing::TempDir dir{"/tmp"};
  // Stays -1 when the daemon binary is missing, the pipe fails or the fork fails; address is then
  // empty and the destructor has nothing to stop.
  pid_t pid = -1;
  std::string address;
  PrivateBus() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    const std::filesystem::path config = dir / "bus.conf";
    velk::testing::write_file(config,
                              "<busconfig><type>session</type><listen>unix:path=" + (dir / "bus").string() +
                                  "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                  "<allow own=\"*\"/></policy></busconfig>");
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::close(fds[0]);
      ::close(fds[1]);
      // With --nofork the daemon keeps the forked pid, so the pid held here is the one to signal
      // and wait for.
      const std::string arg = "--config-file=" + config.string();
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--print-address=1",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Waits for the daemon's address line. If the child ends without printing one, the loop stops
    // at end of file, because the parent has already closed its own write end.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(fds[0]);
  }
  // Waiting after the signal reaps the child, and dir is destroyed only after this body, so it
  // outlasts the daemon.
  ~PrivateBus() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace velk::platform

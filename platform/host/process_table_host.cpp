// Processes on this machine: /proc/<id>/stat, whose state letter after the
// command name tells a running process from one that has ended. Where /proc
// hides other users' processes, a null signal tells whether the id is taken.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "velk/platform/process_table.h"

namespace velk::platform {
namespace {

class HostProcessTable final : public ProcessTable {
 public:
  bool is_running(std::uint32_t pid) const override {
    // Ids beyond pid_t would name process groups to kill().
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) return true;
      return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    }
    char buf[512];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    // "<pid> (<command>) <state> ...": the command may hold ")" itself, so
    // the state follows the last one.
    const std::string_view stat(buf, static_cast<std::size_t>(n));
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X' && state != 'x';
  }
};

}  // namespace

template <>
ProcessTable& host_instance<ProcessTable>() {
  static HostProcessTable instance;
  return instance;
}

}  // namespace velk::platform

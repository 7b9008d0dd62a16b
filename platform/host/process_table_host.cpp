// Processes on this machine: /proc/<id>/stat, whose state letter after the
// command name tells a running process from one that has ended. Where /proc
// hides other users' processes, a null signal tells whether the id is taken.
// Snapshots list /proc; each field that cannot be read is left absent. A held
// process is signalled through a pidfd opened when it was held, so a reused
// id is never signalled.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "velk/platform/process_table.h"
#include "system_tables.h"

namespace velk::platform {
namespace {

using host::parse_stat;
using host::read_proc_file;

bool ended(char state) { return host::stat_ended(state); }

template <typename T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<std::string> real_uid_of(const std::string& dir) {
  const auto status = read_proc_file(dir + "/status", 16 * 1024);
  if (!status) return std::nullopt;
  const std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + 5;
  while (i < status->size() && ((*status)[i] == '\t' || (*status)[i] == ' ')) ++i;
  std::size_t j = i;
  while (j < status->size() && (*status)[j] >= '0' && (*status)[j] <= '9') ++j;
  std::uint32_t uid = 0;
  if (!parse_number(std::string_view(*status).substr(i, j - i), uid)) return std::nullopt;
  return "S-1-22-1-" + std::to_string(uid);
}

std::optional<std::string> image_of(const std::string& dir) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink((dir + "/exe").c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (target.size() > deleted.size() && target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return target;
}

// NUL-separated; a kernel thread has none.
std::optional<std::vector<std::string>> arguments_of(const std::string& dir) {
  const auto raw = read_proc_file(dir + "/cmdline", 256 * 1024);
  if (!raw || raw->empty()) return std::nullopt;
  std::vector<std::string> args;
  std::string_view rest(*raw);
  if (rest.back() == '\0') rest.remove_suffix(1);
  while (true) {
    const std::size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

std::optional<ProcessEntry> read_entry(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  const auto stat_text = read_proc_file(dir + "/stat", 4096);
  if (!stat_text) return std::nullopt;
  const auto stat = parse_stat(*stat_text);
  if (!stat || ended(stat->state)) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  e.parent_pid = stat->parent;
  e.start_time = stat->start_time;
  e.owner = real_uid_of(dir);
  e.image_path = image_of(dir);
  e.arguments = arguments_of(dir);
  if (e.image_path) {
    const std::size_t slash = e.image_path->rfind('/');
    e.name = e.image_path->substr(slash == std::string::npos ? 0 : slash + 1);
  }
  if (e.name.empty()) e.name = stat->command.empty() ? std::to_string(pid) : stat->command;
  return e;
}

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// A pidfd names one process for as long as it is open, whatever happens to
// its id meanwhile.
class HostHeldProcess final : public HeldProcess {
 public:
  HostHeldProcess(std::uint32_t pid, int fd, int open_error) : pid_(pid), fd_(fd), open_error_(open_error) {}
  ~HostHeldProcess() override {
    if (fd_ >= 0) ::close(fd_);
  }
  HostHeldProcess(const HostHeldProcess&) = delete;
  HostHeldProcess& operator=(const HostHeldProcess&) = delete;

  LaunchOutcome terminate() override {
    LaunchOutcome out;
    if (fd_ < 0) {
      out.start_error = "could not open process " + std::to_string(pid_) + ": " + os_error_text(open_error_);
      return out;
    }
    if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0) {
      const int e = errno;
      out.exit_code = e == ESRCH ? 128 : 1;
      out.stderr_bytes = e == ESRCH ? "ERROR: The process \"" + std::to_string(pid_) + "\" not found."
                                    : "ERROR: " + os_error_text(e);
      return out;
    }
    // The pidfd turns readable once the process has ended.
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 5000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      out.exit_code = 1;
      out.stderr_bytes = "ERROR: The process \"" + std::to_string(pid_) + "\" did not end after the kill.";
      return out;
    }
    out.exit_code = 0;
    out.stdout_bytes = "SUCCESS: The process with PID " + std::to_string(pid_) + " has been terminated.";
    return out;
  }

  std::optional<ProcessEntry> look_up() const override {
    if (fd_ < 0) return std::nullopt;
    auto entry = read_entry(pid_);
    // Read after the pidfd was opened; while the held process still lives its
    // id cannot have been given to another, so the entry is its own.
    if (!entry || ended()) return std::nullopt;
    return entry;
  }

  bool ended() const override {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready != 0) return true;
    // Ended and collected, or ended and waiting to be collected: a zombie is
    // not readable through its pidfd until it has exited, so look at /proc.
    return !read_entry(pid_).has_value();
  }

  std::optional<std::string> suspend() override { return send(SIGSTOP); }
  std::optional<std::string> resume() override { return send(SIGCONT); }
  std::optional<std::string> kill() override { return send(SIGKILL); }

 private:
  std::optional<std::string> send(int signal) const {
    if (fd_ < 0) return "could not open process " + std::to_string(pid_) + ": " + os_error_text(open_error_);
    if (::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) != 0) return os_error_text(errno);
    return std::nullopt;
  }

  std::uint32_t pid_;
  int fd_;
  int open_error_;
};

// The boot time from /proc/stat ("btime <seconds>").
std::optional<std::int64_t> boot_time_unix_seconds() {
  const auto stat = read_proc_file("/proc/stat", 1 << 20);
  if (!stat) return std::nullopt;
  const std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + 7;
  const std::size_t end = stat->find('\n', start);
  std::int64_t value = 0;
  if (!parse_number(std::string_view(*stat).substr(start, end == std::string::npos ? std::string::npos : end - start),
                    value)) {
    return std::nullopt;
  }
  return value;
}

class HostProcessTable final : public ProcessTable {
 public:
  std::unique_ptr<HeldProcess> hold(std::uint32_t pid) const override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
      return std::make_unique<HostHeldProcess>(pid, -1, ESRCH);
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    return std::make_unique<HostHeldProcess>(pid, fd, fd < 0 ? errno : 0);
  }

  std::optional<std::int64_t> start_time_unix_seconds(std::uint64_t start_time) const override {
    static const std::optional<std::int64_t> boot = boot_time_unix_seconds();
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!boot || ticks <= 0) return std::nullopt;
    return *boot + static_cast<std::int64_t>(start_time / static_cast<std::uint64_t>(ticks));
  }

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
    const auto stat = parse_stat(std::string_view(buf, static_cast<std::size_t>(n)));
    return stat && !ended(stat->state);
  }

  std::optional<ProcessEntry> look_up(std::uint32_t pid) const override { return read_entry(pid); }

  std::optional<std::uint32_t> parent_id(std::uint32_t pid) const override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    const auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return std::nullopt;
    const auto stat = parse_stat(*text);
    if (!stat || ended(stat->state)) return std::nullopt;
    return stat->parent;
  }

  // Only the stat file of each process: the children of a process are told
  // by their parent ids.
  std::vector<std::uint32_t> children(std::uint32_t pid) const override {
    std::vector<std::uint32_t> out;
    if (pid == 0) return out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* d = ::readdir(proc)) {
      std::uint32_t child = 0;
      if (!parse_number(std::string_view(d->d_name), child) || child == pid) continue;
      if (parent_id(child) == pid) out.push_back(child);
    }
    ::closedir(proc);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<ProcessEntry> snapshot() const override {
    std::vector<ProcessEntry> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* d = ::readdir(proc)) {
      std::uint32_t pid = 0;
      if (!parse_number(std::string_view(d->d_name), pid)) continue;
      if (auto e = read_entry(pid)) out.push_back(std::move(*e));
    }
    ::closedir(proc);
    std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out;
  }
};

}  // namespace

template <>
ProcessTable& host_instance<ProcessTable>() {
  static HostProcessTable instance;
  return instance;
}

}  // namespace velk::platform

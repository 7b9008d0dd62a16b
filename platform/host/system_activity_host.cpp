// System activity on this machine. A headless Linux host has no source for the
// user's last input, so that answer is "unknown" rather than invented.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "velk/platform/system_activity.h"
#include "system_tables.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// Below-normal priority of the whole process, and the background level of a
// worker thread, as nice values.
constexpr int kBelowNormalNice = 5;
constexpr int kBackgroundNice = 19;

bool is_number(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A whole /proc file (their sizes are not known ahead); empty when unreadable.
std::string whole_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Raises the nice value of one task (thread) to `target`; a task already at or
// above it is left alone, so priority is only ever lowered.
bool lower_task(pid_t tid, int target) {
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (now == -1 && errno != 0) return false;
  if (now >= target) return true;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) == 0;
}

class HostSystemActivity final : public SystemActivity {
 public:
  std::optional<InputTicks> last_input() const override { return std::nullopt; }

  unsigned processor_count() const override { return std::thread::hardware_concurrency(); }

  // Linux keeps a nice value per thread: every thread of the process is moved.
  bool lower_process_priority() override {
    std::error_code ec;
    fs::directory_iterator it("/proc/self/task", ec);
    if (ec) return lower_task(0, kBelowNormalNice);
    bool all = true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return false;
      const std::string name = it->path().filename().string();
      if (!is_number(name)) continue;
      all = lower_task(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)), kBelowNormalNice) && all;
    }
    return all;
  }

  bool lower_thread_priority() override {
    return lower_task(static_cast<pid_t>(::syscall(SYS_gettid)), kBackgroundNice);
  }

  // The walk from "/" already enters every mounted file system, so the one
  // root stands for all of them; listing the mounts again would sweep each
  // twice.
  std::vector<fs::path> drive_roots() const override {
    std::error_code ec;
    if (fs::is_directory("/", ec)) return {fs::path("/")};
    return {};
  }


  // "/" stands for the fixed drives; removable and optical drives are the
  // mounts whose block device /sys marks so.
  std::vector<PresentDrive> present_drives() const override {
    std::error_code ec;
    if (!fs::is_directory("/", ec)) return {};
    return host::drives_from_mountinfo(whole_file("/proc/self/mountinfo"), "/sys");
  }

  std::vector<fs::path> mounted_roots() const override { return host::roots_from_mounts(whole_file("/proc/self/mounts")); }

  std::optional<std::uint8_t> ac_line_status() const override {
    return host::ac_line_from("/sys/class/power_supply");
  }
};

}  // namespace

template <>
SystemActivity& host_instance<SystemActivity>() {
  static HostSystemActivity instance;
  return instance;
}

}  // namespace velk::platform

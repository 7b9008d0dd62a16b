// Process memory on this machine: the regions of /proc/<pid>/maps and
// process_vm_readv, for processes of the same owner only. A process of
// another owner is refused from its status alone, before anything of it is
// opened.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "system_tables.h"
#include "velk/platform/process_memory.h"

namespace velk::platform {
namespace {

std::string system_text(int code) { return std::strerror(code); }

// A whole file under an open /proc/<pid> folder; false with errno set.
bool read_at(int dir, const char* name, std::string& out) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

class HostReader final : public ProcessMemoryReader {
 public:
  HostReader(pid_t pid, int dir) : pid_(pid), dir_(dir) {}
  ~HostReader() override { ::close(dir_); }
  HostReader(const HostReader&) = delete;
  HostReader& operator=(const HostReader&) = delete;

  // Read through the folder opened with the process: if the process has
  // ended (and its id been given to another), the listing is empty.
  std::vector<MemoryRegion> regions() override {
    std::string text;
    if (!read_at(dir_, "maps", text)) return {};
    return host::regions_from_maps(text);
  }

  Result<std::size_t> read(std::uint64_t address, std::span<std::byte> out) override {
    if (out.empty()) return std::size_t{0};
    iovec local{out.data(), out.size()};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), out.size()};
    for (;;) {
      const ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return err(system_text(errno));
    }
  }

 private:
  pid_t pid_;
  int dir_;
};

class HostProcessMemory final : public ProcessMemory {
 public:
  Result<std::unique_ptr<ProcessMemoryReader>> open(std::uint32_t pid) const override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return err(system_text(ESRCH));
    const std::string folder = "/proc/" + std::to_string(pid);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return err(system_text(errno == ENOENT ? ESRCH : errno));
    std::string status;
    if (!read_at(dir, "status", status)) {
      const int e = errno;
      ::close(dir);
      return err(system_text(e == ENOENT ? ESRCH : e));
    }
    const auto uids = host::status_uids(status);
    const uid_t me = ::geteuid();
    bool same = uids.size() >= 3;
    for (std::size_t i = 0; i < uids.size() && i < 3; ++i) same = same && uids[i] == me;
    if (!same) {
      ::close(dir);
      return err(system_text(EACCES));
    }
    return std::unique_ptr<ProcessMemoryReader>(new HostReader(static_cast<pid_t>(pid), dir));
  }
};

}  // namespace

template <>
ProcessMemory& host_instance<ProcessMemory>() {
  static HostProcessMemory instance;
  return instance;
}

}  // namespace velk::platform

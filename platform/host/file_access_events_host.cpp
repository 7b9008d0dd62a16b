// File-access events through fanotify (notification class, descriptors in
// the events): a mount mark per folder for FAN_OPEN and FAN_CLOSE_WRITE.
// Each event's descriptor is resolved through /proc/self/fd and closed at
// once; a queue overflow or an event without a descriptor is passed over.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "velk/platform/file_access_events.h"

namespace velk::platform {

namespace {

namespace fs = std::filesystem;

std::string reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class FanotifyStream final : public FileAccessStream {
 public:
  explicit FanotifyStream(int fd) : fd_(fd) {}
  ~FanotifyStream() override { ::close(fd_); }
  FanotifyStream(const FanotifyStream&) = delete;
  FanotifyStream& operator=(const FanotifyStream&) = delete;

  Result<std::vector<FileAccessEvent>> pending(std::size_t max) override {
    std::vector<FileAccessEvent> out;
    alignas(fanotify_event_metadata) std::array<char, 16384> buf{};
    while (out.size() < max) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return err(reason("fanotify read"));
      }
      if (n == 0) break;
      auto* meta = reinterpret_cast<const fanotify_event_metadata*>(buf.data());
      ssize_t len = n;
      for (; FAN_EVENT_OK(meta, len); meta = FAN_EVENT_NEXT(meta, len)) {
        if (meta->vers != FANOTIFY_METADATA_VERSION) return err("fanotify: unexpected event layout");
        if (meta->fd < 0) continue;  // FAN_NOFD: an overflow
        std::array<char, 64> link{};
        std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", meta->fd);
        std::array<char, 4096> target{};
        const ssize_t t = ::readlink(link.data(), target.data(), target.size() - 1);
        ::close(meta->fd);
        if (t <= 0 || out.size() >= max) continue;
        out.push_back(FileAccessEvent{fs::path(std::string(target.data(), static_cast<std::size_t>(t))),
                                      static_cast<std::uint32_t>(meta->pid), (meta->mask & FAN_CLOSE_WRITE) != 0});
      }
    }
    return out;
  }

 private:
  int fd_;
};

class HostFileAccessEvents final : public FileAccessEvents {
 public:
  Result<std::unique_ptr<FileAccessStream>> open(const std::vector<fs::path>& folders) override {
    const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(reason("fanotify_init"));
    auto stream = std::make_unique<FanotifyStream>(fd);
    bool marked = false;
    std::string why = "no folder to mark";
    for (const fs::path& folder : folders) {
      if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_CLOSE_WRITE, AT_FDCWD, folder.c_str()) == 0) {
        marked = true;
      } else {
        why = reason("fanotify_mark");
      }
    }
    if (!marked) return err(why);
    return std::unique_ptr<FileAccessStream>(std::move(stream));
  }
};

}  // namespace

template <>
FileAccessEvents& host_instance<FileAccessEvents>() {
  static HostFileAccessEvents events;
  return events;
}

}  // namespace velk::platform

// File-access events through fanotify, in notification class.
//
// First choice: a group reporting directory handles and names
// (FAN_REPORT_DFID_NAME) with a file-system mark per folder for FAN_CREATE
// and FAN_MOVED_TO; each event's folder is opened from its handle
// (open_by_handle_at, against a descriptor of the marked folder on the same
// file system) and resolved through /proc/self/fd. Where the kernel or the
// file system has no such reports, a group with descriptors in the events
// and a mount mark per folder for FAN_OPEN and FAN_CLOSE_WRITE; each
// descriptor is resolved the same way and closed at once. A queue overflow
// or an event that cannot be resolved is passed over.
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "velk/platform/file_access_events.h"

namespace velk::platform {

namespace {

namespace fs = std::filesystem;

std::string reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A marked folder's file system and a descriptor to open handles against.
struct MountRef {
  fsid_t fsid{};
  int fd = -1;
};

std::optional<fs::path> fd_path(int fd) {
  std::array<char, 64> link{};
  std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
  std::array<char, 4096> target{};
  const ssize_t t = ::readlink(link.data(), target.data(), target.size() - 1);
  if (t <= 0) return std::nullopt;
  return fs::path(std::string(target.data(), static_cast<std::size_t>(t)));
}

// Calls `f(meta, start)` for each whole event in `data`; events of the
// named group are not aligned, so each header is copied out. False when an
// event has a layout this code does not know.
template <class F>
bool each_event(const char* data, std::size_t n, F&& f) {
  std::size_t off = 0;
  while (off + sizeof(fanotify_event_metadata) <= n) {
    fanotify_event_metadata meta{};
    std::memcpy(&meta, data + off, sizeof meta);
    if (meta.event_len < sizeof meta || off + meta.event_len > n) break;
    if (meta.vers != FANOTIFY_METADATA_VERSION) return false;
    f(meta, data + off);
    off += meta.event_len;
  }
  return true;
}

// Reads what is queued on `fd` without waiting, handing each event to
// `take(meta, start, out)`, until `out` holds `max` events.
template <class F>
Result<std::vector<FileAccessEvent>> read_queued(int fd, std::size_t max, F&& take) {
  std::vector<FileAccessEvent> out;
  std::array<char, 16384> buf{};
  while (out.size() < max) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      return err(reason("fanotify read"));
    }
    if (n == 0) break;
    const bool known = each_event(buf.data(), static_cast<std::size_t>(n),
                                  [&](const fanotify_event_metadata& meta, const char* start) { take(meta, start, out); });
    if (!known) return err("fanotify: unexpected event layout");
  }
  return out;
}

class FanotifyStream final : public FileAccessStream {
 public:
  explicit FanotifyStream(int fd) : fd_(fd) {}
  ~FanotifyStream() override { ::close(fd_); }
  FanotifyStream(const FanotifyStream&) = delete;
  FanotifyStream& operator=(const FanotifyStream&) = delete;

  Result<std::vector<FileAccessEvent>> pending(std::size_t max) override {
    return read_queued(fd_, max, [max](const fanotify_event_metadata& meta, const char*, std::vector<FileAccessEvent>& out) {
      if (meta.fd < 0) return;  // FAN_NOFD: an overflow
      std::optional<fs::path> path = fd_path(meta.fd);
      ::close(meta.fd);
      if (!path || out.size() >= max) return;
      out.push_back(FileAccessEvent{std::move(*path), static_cast<std::uint32_t>(meta.pid), (meta.mask & FAN_CLOSE_WRITE) != 0});
    });
  }

 private:
  int fd_;
};

class NamedStream final : public FileAccessStream {
 public:
  NamedStream(int fd, std::vector<MountRef> mounts) : fd_(fd), mounts_(std::move(mounts)) {}
  ~NamedStream() override {
    for (const MountRef& m : mounts_) ::close(m.fd);
    ::close(fd_);
  }
  NamedStream(const NamedStream&) = delete;
  NamedStream& operator=(const NamedStream&) = delete;

  Result<std::vector<FileAccessEvent>> pending(std::size_t max) override {
    return read_queued(fd_, max, [&](const fanotify_event_metadata& meta, const char* start, std::vector<FileAccessEvent>& out) {
      if ((meta.mask & FAN_Q_OVERFLOW) != 0 || out.size() >= max) return;
      if (std::optional<fs::path> path = named_path(meta, start)) {
        out.push_back(FileAccessEvent{std::move(*path), static_cast<std::uint32_t>(meta.pid), true});
      }
    });
  }

 private:
  // The folder handle and name of one event, as a path.
  std::optional<fs::path> named_path(const fanotify_event_metadata& meta, const char* start) const {
    if (meta.metadata_len < sizeof meta || meta.metadata_len > meta.event_len) return std::nullopt;
    const char* p = start + meta.metadata_len;
    const char* end = start + meta.event_len;
    while (p + sizeof(fanotify_event_info_header) <= end) {
      fanotify_event_info_header hdr{};
      std::memcpy(&hdr, p, sizeof hdr);
      if (hdr.len < sizeof hdr || p + hdr.len > end) return std::nullopt;
      const char* rec_end = p + hdr.len;
      if (hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
        const char* fsid_at = p + offsetof(fanotify_event_info_fid, fsid);
        const char* handle_at = p + offsetof(fanotify_event_info_fid, handle);
        if (handle_at + sizeof(file_handle) > rec_end) return std::nullopt;
        file_handle head{};
        std::memcpy(&head, handle_at, sizeof head);
        const char* name = handle_at + sizeof(file_handle) + head.handle_bytes;
        if (name >= rec_end) return std::nullopt;
        const std::size_t name_len = strnlen(name, static_cast<std::size_t>(rec_end - name));
        const std::string_view leaf(name, name_len);
        if (leaf.empty() || leaf == "." || leaf.find('/') != std::string_view::npos) return std::nullopt;
        std::vector<unsigned char> handle(sizeof(file_handle) + head.handle_bytes);
        std::memcpy(handle.data(), handle_at, handle.size());
        for (const MountRef& m : mounts_) {
          if (std::memcmp(&m.fsid, fsid_at, sizeof m.fsid) != 0) continue;
          const int dir = ::open_by_handle_at(m.fd, reinterpret_cast<file_handle*>(handle.data()), O_PATH | O_CLOEXEC);
          if (dir < 0) return std::nullopt;
          std::optional<fs::path> folder = fd_path(dir);
          ::close(dir);
          if (!folder) return std::nullopt;
          return *folder / fs::path(std::string(leaf));
        }
        return std::nullopt;
      }
      p = rec_end;
    }
    return std::nullopt;
  }

  int fd_;
  std::vector<MountRef> mounts_;
};

// The named group over `folders`, or nothing where the kernel or the file
// systems have no such reports.
std::unique_ptr<FileAccessStream> open_named(const std::vector<fs::path>& folders) {
  const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::vector<MountRef> mounts;
  for (const fs::path& folder : folders) {
    if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE | FAN_MOVED_TO, AT_FDCWD, folder.c_str()) != 0) {
      continue;
    }
    MountRef m;
    m.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // an O_PATH descriptor is refused as the mount reference
    struct statfs st {};
    if (m.fd < 0 || ::fstatfs(m.fd, &st) != 0) {
      if (m.fd >= 0) ::close(m.fd);
      continue;
    }
    m.fsid = st.f_fsid;
    mounts.push_back(m);
  }
  if (mounts.empty()) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<NamedStream>(fd, std::move(mounts));
}

class HostFileAccessEvents final : public FileAccessEvents {
 public:
  Result<std::unique_ptr<FileAccessStream>> open(const std::vector<fs::path>& folders) override {
    if (std::unique_ptr<FileAccessStream> named = open_named(folders)) return named;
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

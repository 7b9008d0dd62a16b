// File-access events that name the process behind them: which process
// opened or finished writing a file under the given folders.
//
// This machine: fanotify in notification mode (no blocking). Where the
// kernel reports names, a file-system mark per folder for creations and
// renames (the new name); otherwise a mount mark per folder for opens and
// closes after writing. The process is the event's pid. Where fanotify_init
// is refused (no CAP_SYS_ADMIN), open() fails with the system's reason.
// Events are read only when asked for; none is waited for.
// Windows: the filter driver's port reports program starts only, never the
// writer of a file, so open() always fails there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "velk/base/result.h"
#include "velk/platform/facility.h"

namespace velk::platform {

struct FileAccessEvent {
  std::filesystem::path path;
  std::uint32_t pid = 0;
  // The process made this path for certain (created it, renamed a file to
  // it, or closed it after writing); else it opened it.
  bool wrote = false;
};

class FileAccessStream {
 public:
  virtual ~FileAccessStream() = default;
  // The events queued since the last call, at most `max`, without waiting.
  // An error means the stream is of no further use.
  virtual Result<std::vector<FileAccessEvent>> pending(std::size_t max) = 0;
};

class FileAccessEvents {
 public:
  virtual ~FileAccessEvents() = default;
  // Starts reporting accesses on the file systems that hold `folders`.
  virtual Result<std::unique_ptr<FileAccessStream>> open(const std::vector<std::filesystem::path>& folders) = 0;
};

inline FileAccessEvents& file_access_events() { return current<FileAccessEvents>(); }

}  // namespace velk::platform

// File-change notification: folders watched, recursively or not, with every
// change and every event error handed to one handler on the facility's own
// thread.
//
// Windows: ReadDirectoryChangesW, overlapped, one folder handle per watch.
// This machine: inotify, one watch per folder; the folders made later under a
// recursive watch are added as they appear, and what they already hold when
// they are added is told once as creations (no event was given for it).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/platform/facility.h"

namespace velk::platform {

// What happened to a path. Access is a file closed after writing (both
// systems report a write once it is done this way on this machine; Windows
// tells it as a modification).
enum class FileChange { Create, Modify, Access, Rename, Remove, Other };

// Which names a rename carries.
enum class RenameSide { Both, From, To };

struct FileChangeEvent {
  FileChange kind = FileChange::Other;
  // One path; a rename with both names: the old name, then the new one. A
  // rename out of or into the watched folders has only the name seen.
  std::vector<std::filesystem::path> paths;
  RenameSide side = RenameSide::Both;  // renames only
  bool operator==(const FileChangeEvent&) const = default;
};

// One item for the handler: an event, or an event error (events were lost,
// the queue overflowed, reading the changes failed).
struct FileWatchItem {
  FileChangeEvent event;
  std::string error;  // non-empty: an event error, and `event` is unused
  bool is_error() const { return !error.empty(); }
};

using FileWatchHandler = std::function<void(const FileWatchItem&)>;

// One watcher and its thread. Destroying it stops it.
class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Watches `folder`, and with `recursive` every folder below it. The error
  // names why the folder cannot be watched (it is missing, access denied,
  // the system's limit of watches is reached).
  virtual Status watch(const std::filesystem::path& folder, bool recursive) = 0;
  // Ends the thread and waits for it; the handler is not called once this
  // returns (called from the handler itself, it only asks the thread to end).
  virtual void stop() = 0;
};

class FileWatch {
 public:
  virtual ~FileWatch() = default;
  // A watcher that watches nothing yet; the error is the system's reason.
  virtual Result<std::unique_ptr<FileWatcher>> create(FileWatchHandler handler) = 0;
};

inline FileWatch& file_watch() { return current<FileWatch>(); }

}  // namespace velk::platform

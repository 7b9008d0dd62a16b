// File-change notification on Windows: ReadDirectoryChangesW on one
// overlapped folder handle per watch, all completing on one I/O completion
// port that the watcher's own thread serves.
#include "win_text.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velk/platform/file_watch.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// Folder keys start at 1, so this never names a folder. run() recognises the stop packet by its
// null OVERLAPPED rather than by this key.
constexpr ULONG_PTR kStopKey = 0;
constexpr DWORD kBufferBytes = 64 * 1024;  // the most a network share returns
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                          FILE_NOTIFY_CHANGE_SECURITY;

// The system holds the addresses of overlapped and buffer while a read is out, so a Folder must
// neither move nor be freed until that read completes. The map therefore holds it by unique_ptr.
struct Folder {
  win::Handle handle;
  fs::path path;
  bool recursive = false;
  OVERLAPPED overlapped{};
  // DWORD elements give the alignment ReadDirectoryChangesW demands: 65536 bytes are 16384
  // elements.
  std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
  // True while a read is out; the shutdown in run() cancels and waits for just these folders.
  bool reading = false;

  bool read() {
    overlapped = OVERLAPPED{};
    reading = ::ReadDirectoryChangesW(handle.get(), buffer.data(), kBufferBytes, recursive ? TRUE : FALSE, kFilter,
                                      nullptr, &overlapped, nullptr) != FALSE;
    return reading;
  }
};

class WinWatcher final : public FileWatcher {
 public:
  // The thread starts in the body, after the members it uses have been initialised.
  WinWatcher(HANDLE port, FileWatchHandler handler) : port_(port), handler_(std::move(handler)) {
    thread_ = std::thread([this] { run(); });
  }
  ~WinWatcher() override {
    stop();
    std::lock_guard g(join_mu_);
    if (thread_.joinable()) thread_.join();
  }
  WinWatcher(const WinWatcher&) = delete;
  WinWatcher& operator=(const WinWatcher&) = delete;

  Status watch(const fs::path& folder, bool recursive) override {
    const std::wstring wide = win::wide_path(folder);
    const DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return err(win::system_message(::GetLastError()));
    // Checked here because FILE_LIST_DIRECTORY shares its bit with the right to read a file's
    // data, so a plain file could open without complaint.
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return err(win::system_message(ERROR_DIRECTORY));
    auto f = std::make_unique<Folder>();
    // Backup semantics are required to open a folder at all, and the overlapped flag to have reads
    // complete on the port. Sharing everything, deletion included, lets other programs go on
    // working in the folder.
    f->handle = win::Handle(::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!f->handle) return err(win::system_message(::GetLastError()));
    f->path = folder;
    f->recursive = recursive;
    // Held until the folder is in the map. A read may complete at once, but run() needs this lock
    // to look up the key, so it cannot miss the entry.
    std::lock_guard g(mu_);
    if (stopping_) return err(win::system_message(ERROR_OPERATION_ABORTED));
    const ULONG_PTR key = next_key_++;
    if (::CreateIoCompletionPort(f->handle.get(), port_.get(), key, 0) == nullptr)
      return err(win::system_message(::GetLastError()));
    if (!f->read()) return err(win::system_message(::GetLastError()));
    folders_[key] = std::move(f);
    return {};
  }

  void stop() override {
    {
      std::lock_guard g(mu_);
      // The exchange lets only the first stop() post a packet, however often it is called.
      if (!stopping_.exchange(true)) ::PostQueuedCompletionStatus(port_.get(), 0, kStopKey, nullptr);
    }
    // A handler may call stop() on the watcher's own thread, which cannot join itself; the join is
    // then left to a later call from another thread.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::lock_guard g(join_mu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void deliver(FileChange kind, std::vector<fs::path> paths, RenameSide side = RenameSide::Both) {
    // Checked for each event, so a stop in the middle of a buffer silences the records still to be
    // told.
    if (!stopping_) handler_(FileWatchItem{FileChangeEvent{kind, std::move(paths), side}, {}});
  }
  void deliver_error(const std::string& text) {
    if (!stopping_) handler_(FileWatchItem{{}, text});
  }

  // The records of one completed read, told in order; an old name waits
  // for the new name that follows it.
  void tell(const fs::path& base, const std::vector<DWORD>& data, DWORD bytes) {
    const auto* bytesAt = reinterpret_cast<const unsigned char*>(data.data());
    std::optional<fs::path> oldName;
    DWORD at = 0;
    for (;;) {
      // Both the fixed part of a record and its name must lie within the bytes returned; a record
      // that does not fit ends the loop.
      if (at + offsetof(FILE_NOTIFY_INFORMATION, FileName) > bytes) break;
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(bytesAt + at);
      const DWORD nameBytes = info->FileNameLength;
      if (at + offsetof(FILE_NOTIFY_INFORMATION, FileName) + nameBytes > bytes) break;
      // The name is relative to the watched folder, has no terminator and is measured in bytes: 10
      // bytes are 5 characters.
      const fs::path path = base / std::wstring(info->FileName, nameBytes / sizeof(wchar_t));
      // An old name not followed at once by its new name is told alone. Old "a" and then added "b"
      // gives Rename From "a", then Create "b".
      if (oldName && info->Action != FILE_ACTION_RENAMED_NEW_NAME) {
        deliver(FileChange::Rename, {*oldName}, RenameSide::From);
        oldName.reset();
      }
      switch (info->Action) {
        case FILE_ACTION_ADDED: deliver(FileChange::Create, {path}); break;
        case FILE_ACTION_REMOVED: deliver(FileChange::Remove, {path}); break;
        case FILE_ACTION_MODIFIED: deliver(FileChange::Modify, {path}); break;
        case FILE_ACTION_RENAMED_OLD_NAME: oldName = path; break;
        case FILE_ACTION_RENAMED_NEW_NAME:
          if (oldName) {
            deliver(FileChange::Rename, {*oldName, path});
            oldName.reset();
          } else {
            // oldName lives for one buffer only, so a new name whose old one did not come just
            // before it is told as the To side alone.
            deliver(FileChange::Rename, {path}, RenameSide::To);
          }
          break;
        default: deliver(FileChange::Other, {path}); break;
      }
      if (info->NextEntryOffset == 0) break;
      // The offset counts from the start of this record, not of the buffer.
      at += info->NextEntryOffset;
    }
    if (oldName) deliver(FileChange::Rename, {*oldName}, RenameSide::From);
  }

  void run() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &ov, INFINITE);
      if (ov == nullptr) {
        if (!ok) deliver_error("Reading file changes failed: " + win::system_message(::GetLastError()));
        break;  // the stop request, or the port itself failed
      }
      // With a non-null OVERLAPPED, a false result means that this one read failed, not the port.
      // The code is fetched before other calls can change it.
      const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
      fs::path base;
      std::vector<DWORD> data;
      bool again = false;
      {
        std::lock_guard g(mu_);
        auto it = folders_.find(key);
        if (it == folders_.end()) continue;
        Folder& f = *it->second;
        f.reading = false;
        base = f.path;
        // Copied because the next read reuses the buffer. Bytes round up to whole elements: 10
        // bytes take (10 + 3) / 4 = 3.
        if (code == ERROR_SUCCESS && bytes > 0) data.assign(f.buffer.begin(), f.buffer.begin() + (bytes + 3) / 4);
        // Read again before telling what came, so that little is missed.
        if (code == ERROR_SUCCESS || code == ERROR_NOTIFY_ENUM_DIR) again = !stopping_ && f.read();
        if (!again) folders_.erase(it);
      }
      if (code == ERROR_SUCCESS && bytes > 0) {
        // Told without holding mu_, so the handler may itself call watch() or stop(), which both
        // lock it.
        tell(base, data, bytes);
      } else if (code == ERROR_SUCCESS || code == ERROR_NOTIFY_ENUM_DIR) {
        // Success with zero bytes means the changes overflowed the buffer, so no single event can
        // be named.
        deliver_error("File change events were lost under " + base.string() + ": more changed than could be told.");
      } else if (code != ERROR_OPERATION_ABORTED) {
        deliver_error("Watching " + base.string() + " failed: " + win::system_message(code));
      }
    }
    // Cancel the reads still out and collect their completions, so that no
    // buffer is freed while the system may still write into it.
    std::lock_guard g(mu_);
    std::size_t out = 0;
    for (auto& [key, f] : folders_) {
      if (!f->reading) continue;
      // ERROR_NOT_FOUND says that no read is pending any more, so there is no cancelled completion
      // to wait for.
      if (::CancelIoEx(f->handle.get(), &f->overlapped) || ::GetLastError() != ERROR_NOT_FOUND) ++out;
    }
    while (out > 0) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &ov, 5000);
      if (ov == nullptr) break;
      --out;
    }
    folders_.clear();
  }

  win::Handle port_;
  FileWatchHandler handler_;
  // Atomic because deliver() reads it without holding mu_.
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  // Apart from mu_, because run() needs mu_ to finish and a join made under it would deadlock. It
  // also keeps two callers from joining at the same time.
  std::mutex join_mu_;
  std::map<ULONG_PTR, std::unique_ptr<Folder>> folders_;
  ULONG_PTR next_key_ = 1;
  std::thread thread_;
};

class WinFileWatch final : public FileWatch {
 public:
  Result<std::unique_ptr<FileWatcher>> create(FileWatchHandler handler) override {
    HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (port == nullptr) return err(win::system_message(::GetLastError()));
    return std::unique_ptr<FileWatcher>(new WinWatcher(port, std::move(handler)));
  }
};

}  // namespace

template <>
FileWatch& host_instance<FileWatch>() {
  static WinFileWatch instance;
  return instance;
}

}  // namespace velk::platform

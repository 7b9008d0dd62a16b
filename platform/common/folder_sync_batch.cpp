// The folder flushes a batch of moves puts off until its end.
#include <algorithm>

#include "velk/platform/file_ops.h"

namespace velk::platform {

namespace {
thread_local FolderSyncBatch* joined = nullptr;
}  // namespace

FolderSyncBatch::~FolderSyncBatch() { (void)flush(); }

FolderSyncBatch::Member::Member(FolderSyncBatch& batch) : previous_(joined) { joined = &batch; }

FolderSyncBatch::Member::~Member() { joined = previous_; }

bool FolderSyncBatch::defer(const std::filesystem::path& dir) {
  FolderSyncBatch* batch = joined;
  if (batch == nullptr) return false;
  std::filesystem::path folder = dir.lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();  // "a/b/." is "a/b"
  std::lock_guard lock(batch->mutex_);
  if (std::find(batch->folders_.begin(), batch->folders_.end(), folder) == batch->folders_.end()) {
    batch->folders_.push_back(folder);
  }
  return true;
}

std::size_t FolderSyncBatch::noted() const {
  std::lock_guard lock(mutex_);
  return folders_.size();
}

std::error_code FolderSyncBatch::flush() {
  std::vector<std::filesystem::path> folders;
  {
    std::lock_guard lock(mutex_);
    folders.swap(folders_);
  }
  // The flushes themselves are not put off again, whichever thread asks.
  FolderSyncBatch* const outer = joined;
  joined = nullptr;
  std::error_code first;
  for (const std::filesystem::path& folder : folders) {
    if (auto ec = sync_dir(folder); ec && !first) first = ec;
  }
  joined = outer;
  return first;
}

}  // namespace velk::platform

#include "maintenance/session_metrics/capped_dir_size.h"

#include <system_error>

#include "velk/base/bytes.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/clock.h"
#include "velk/platform/file_ops.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;

bool spent(std::chrono::steady_clock::time_point deadline, std::uint64_t budget) {
  return budget == 0 || platform::clock().monotonic_now() >= deadline;
}

// The sum over a folder's entries as one listing reports them: a file's
// length and a real folder's walk need no further look at the entry; only a
// link is examined again, through its target.
std::uint64_t folder_size(const fs::path& folder, std::chrono::steady_clock::time_point deadline,
                          std::uint64_t& budget) {
  std::uint64_t sum = 0;
  platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    if (spent(deadline, budget)) return false;
    switch (e.kind) {
      case platform::EntryKind::Regular:
        --budget;
        sum = bin::sat_add(sum, e.size);
        break;
      case platform::EntryKind::Folder:
        sum = bin::sat_add(sum, folder_size(folder / e.name, deadline, budget));
        break;
      case platform::EntryKind::Link:
        sum = bin::sat_add(sum, capped_dir_size(folder / e.name, deadline, budget));
        break;
      case platform::EntryKind::Other:  // a device, a FIFO, a socket: a file of no length
        --budget;
        break;
      case platform::EntryKind::Missing:
        break;
    }
    return true;
  });
  return sum;
}

}  // namespace

std::uint64_t capped_dir_size(const fs::path& path, std::chrono::steady_clock::time_point deadline,
                              std::uint64_t& budget) {
  if (spent(deadline, budget)) return 0;
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (platform::kind(path, platform::Links::Followed, kind) || kind == platform::EntryKind::Missing) return 0;
  if (kind != platform::EntryKind::Folder) {
    --budget;
    if (kind != platform::EntryKind::Regular) return 0;
    platform::FileInfo info;
    return platform::stat_path(path, info) ? 0 : info.size;
  }
  return folder_size(path, deadline, budget);
}

}  // namespace velk::maintenance

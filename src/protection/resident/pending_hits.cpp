#include "protection/resident/pending_hits.h"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include <velk/platform/file_ops.h>

#include "support/clock.h"
#include "support/files.h"
#include "support/lock_file.h"
#include "velk/base/json/parse.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace fs = std::filesystem;

namespace {

// Far above any queue a person could review; a larger file is treated as
// unreadable (and so kept aside, never overwritten).
constexpr std::uint64_t kMaxQueueBytes = 256ull << 20;

enum class QueueState { Missing, Valid, Broken };

struct LoadedQueue {
  QueueState state = QueueState::Missing;
  std::vector<PendingResidentHit> hits;
};

LoadedQueue load_queue(const fs::path& file) {
  LoadedQueue q;
  auto text = read_regular_file_bounded(file, kMaxQueueBytes);
  if (!text) {
    // Only a file that is not there is an empty queue; one that is there
    // but cannot be read must not be replaced.
    platform::EntryKind kind = platform::EntryKind::Missing;
    const bool present = platform::kind(file, platform::Links::NotFollowed, kind) || kind != platform::EntryKind::Missing;
    q.state = present ? QueueState::Broken : QueueState::Missing;
    return q;
  }
  auto hits = json::decode_text<std::vector<PendingResidentHit>>(*text);
  if (!hits) {
    q.state = QueueState::Broken;
    return q;
  }
  q.state = QueueState::Valid;
  q.hits = std::move(hits).value();
  return q;
}

// Holds the queue lock, loads the queue (setting a broken one aside) and
// hands it to `change`.
template <class Change>
Status locked_update(const fs::path& runtime_dir, Change&& change) {
  if (auto ec = platform::create_directories(runtime_dir)) return err(fmt::format("{}: {}", runtime_dir.string(), ec.message()));
  auto lock = LockFile::acquire(runtime_dir / kPendingHitsLockFile, kPendingHitsBusy);
  if (!lock) return err(lock.error());
  const fs::path file = pending_hits_path(runtime_dir);
  LoadedQueue q = load_queue(file);
  if (q.state == QueueState::Broken) {
    if (Status st = set_aside_unusable(file); !st) return st;
  }
  return change(q.hits);
}

}  // namespace

fs::path pending_hits_path(const fs::path& runtime_dir) { return runtime_dir / kPendingHitsFile; }

std::vector<PendingResidentHit> read_pending_hits(const fs::path& runtime_dir) {
  return load_queue(pending_hits_path(runtime_dir)).hits;
}

Status write_pending_hits(const fs::path& runtime_dir, const std::vector<PendingResidentHit>& hits) {
  if (auto ec = platform::create_directories(runtime_dir)) return err(fmt::format("{}: {}", runtime_dir.string(), ec.message()));
  return atomic_write_private(pending_hits_path(runtime_dir), json::encode_pretty(hits));
}

Status pending_hit_append(const fs::path& runtime_dir, const PendingResidentHit& hit) {
  return locked_update(runtime_dir, [&](std::vector<PendingResidentHit>& hits) -> Status {
    for (const PendingResidentHit& h : hits) {
      if (h.path == hit.path && h.rule == hit.rule) return {};
    }
    hits.push_back(hit);
    return write_pending_hits(runtime_dir, hits);
  });
}

Status clear_pending_hits(const fs::path& runtime_dir, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  const std::set<std::string, std::less<>> drop(paths.begin(), paths.end());
  return locked_update(runtime_dir, [&](std::vector<PendingResidentHit>& hits) -> Status {
    std::vector<PendingResidentHit> kept;
    for (auto& h : hits) {
      if (!drop.contains(h.path)) kept.push_back(std::move(h));
    }
    return write_pending_hits(runtime_dir, kept);
  });
}

}  // namespace velk

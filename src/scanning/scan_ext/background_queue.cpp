/*
 * Takes over scans of large files and keeps a list of them on disk until they are done. An offer
 * marks the path as in flight, lists it under the queue lock and then hands it to a worker thread.
 * The worker scans it, drops it from the list unless it could not be opened or checked, and clears
 * the mark last. A resume feeds the listed paths to the same workers. The in-flight set, the queue
 * file and the worker state each have their own mutex, and none is taken while another is held.
 */
#include "scanning/scan_ext/background_queue.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <velk/platform/file_ops.h>
#include <velk/platform/thread_name.h>

#include "protection/resident/pending_hits.h"
#include "protection/resident/resident.h"
#include "protection/resident/resident_bootstrap.h"
#include "quarantine/threat_quarantine/threat_operations.h"
#include "scanning/rules/rules.h"
#include "scanning/scan_ext/archive/archive.h"
#include "scanning/scan_ext/archive/archive_kinds.h"
#include "scanning/scan_ext/scan_ext.h"
#include "scanning/scan_router/scan_router.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/lock_file.h"
#include "velk/base/json/codec.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace fs = std::filesystem;
using scan_ext::ArchiveScanResult;
using scan_ext::is_archive_extension;
using scan_ext::scan_archive_members;

namespace {

struct SavedBackgroundQueue {
  std::vector<std::string> pending;
};

constexpr std::uint8_t kBackgroundOfferKind = 6;
constexpr std::uint8_t kNeverDeferredKind = 3;
constexpr std::uint64_t kMaxQueueBytes = 16ull << 20;

// One text form serves as the in-flight key, the saved entry and the path given to the quarantine.
// Entering and leaving flight must both use it, or the mark would never be cleared.
std::string display(const fs::path& p) { return utf8_lossy(p.string()); }

// --- in flight ------------------------------------------------------------------

std::mutex& in_flight_mutex() {
  static std::mutex m;
  return m;
}
// Holds paths from the offer until the scan has ended, including those still waiting for a worker.
// It knows this process only.
std::set<std::string>& in_flight() {
  static std::set<std::string> s;
  return s;
}
// Test and insert are one step under the lock, so of two threads offering the same path only one
// gets true. Each true must be matched by one leave_flight, else later offers are accepted but
// never scanned.
bool enter_flight(const std::string& key) {
  std::lock_guard lock(in_flight_mutex());
  return in_flight().insert(key).second;
}
void leave_flight(const std::string& key) {
  std::lock_guard lock(in_flight_mutex());
  in_flight().erase(key);
}

// --- the queue lock -------------------------------------------------------------

// Threads of this process meet here first; the lock file then keeps the other
// process out while the file is loaded, changed and saved.
std::mutex& queue_mutex() {
  static std::mutex m;
  return m;
}

// The body does not run if the lock file cannot be had; the caller gets that error instead. The
// mutex is not recursive, so a body must not call a function that takes this lock. That is why
// load and save take none themselves.
template <class Body>
auto with_queue_lock(Body&& body) -> decltype(body()) {
  std::lock_guard lock(queue_mutex());
  auto file_lock = LockFile::acquire(background_queue_lock_path(), kBackgroundQueueBusy);
  if (!file_lock) return err(file_lock.error());
  return body();
}

// --- the workers ----------------------------------------------------------------

struct Workers {
  std::mutex mu;
  std::condition_variable idle;
  std::deque<fs::path> waiting;
  // Counts worker threads, including one that is between two files.
  unsigned running = 0;
};
Workers& workers() {
  static Workers w;
  return w;
}

void worker_loop(Workers& w) {
  for (;;) {
    fs::path next;
    {
      std::lock_guard lock(w.mu);
      // Finding the list empty and lowering the count happen under one lock. A path added before
      // is taken by this worker, and one added after sees the lower count and can start a new
      // thread.
      if (w.waiting.empty()) {
        --w.running;
        w.idle.notify_all();
        return;
      }
      next = std::move(w.waiting.front());
      w.waiting.pop_front();
    }
    // Runs without the lock, so other workers can take files and new ones can be added during a
    // long scan.
    background_scan_item(next);
  }
}

// Gives the path to a worker: a new one while fewer than the cap run, else
// the next one that comes free. False only when no worker runs and none could
// be started (the path is then not waiting any more).
bool hand_to_worker(const fs::path& path, const char* thread_name) {
  Workers& w = workers();
  std::lock_guard lock(w.mu);
  // Added before the thread starts, so a new worker always has something to find. The lock is held
  // to the end of the function, so that worker cannot lower the count before it has been raised
  // here.
  w.waiting.push_back(path);
  // With four running, a fifth path just waits; each worker looks at the list again before it
  // ends.
  if (w.running >= kMaxBackgroundScans) return true;
  try {
    std::thread([&w, thread_name] {
      platform::name_this_thread(thread_name);
      worker_loop(w);
    }).detach();
    ++w.running;
    return true;
  } catch (const std::system_error&) {
    if (w.running > 0) return true;  // a running worker takes it
    // The lock has been held since the push, so the last element is still this path.
    w.waiting.pop_back();
    return false;
  }
}

// The threat quarantine of the threat pages: a folder of the quarantine
// root with its manifest, and the evidence-ledger entry of the decision.
class ProductThreatQuarantine final : public ThreatQuarantine {
 public:
  ThreatQuarantineResult run(const std::vector<std::string>& paths) override {
    const QuarantineActionResult r = quarantine::threat_quarantine_run(paths);
    return {r.ok, r.summary};
  }
};

class FileScanner final : public BackgroundScanner {
 public:
  BackgroundScanOutcome scan(const fs::path& path) override { return background_scan_file(path); }
};

}  // namespace

template <>
ThreatQuarantine& default_service<ThreatQuarantine>() {
  static ProductThreatQuarantine q;
  return q;
}

template <>
BackgroundScanner& default_service<BackgroundScanner>() {
  static FileScanner s;
  return s;
}

}  // namespace velk

// Must stand before the first encode or decode of the type, since a specialization has to be
// declared before it is used. The field name is the key in the saved file, and a file without it
// is refused as invalid.
template <>
struct velk::json::RecordShape<velk::SavedBackgroundQueue> {
  using T = velk::SavedBackgroundQueue;
  static constexpr std::string_view name = "SavedBackgroundQueue";
  static constexpr auto fields = std::tuple{field("pending", &T::pending)};
};

namespace velk {

fs::path background_queue_path() { return resident_runtime_dir() / "background-scan-queue.json"; }

fs::path background_queue_lock_path() {
  fs::path p = background_queue_path();
  // += extends the file name itself, where / would make .lock an entry below it.
  p += ".lock";
  return p;
}

Result<std::vector<fs::path>> background_queue_load() {
  const fs::path file = background_queue_path();
  auto text = read_file_bounded(file, kMaxQueueBytes);
  if (!text) {
    // Only a file that is really absent counts as an empty queue. Any other read failure is an
    // error, because a caller that took it for empty would save over the entries.
    if (platform::EntryKind kind = platform::EntryKind::Missing;
        !platform::kind(file, platform::Links::NotFollowed, kind) && kind == platform::EntryKind::Missing)
      return std::vector<fs::path>{};
    return err("background queue unreadable: " + text.error());
  }
  auto saved = json::decode_text<SavedBackgroundQueue>(*text);
  if (!saved) return err("background queue invalid: " + saved.error());
  std::vector<fs::path> out;
  for (const std::string& p : saved->pending) out.emplace_back(p);
  return out;
}

// Replaces the whole list, so a caller that changes an existing queue must load and save within
// one hold of the queue lock.
Status background_queue_save(const std::vector<fs::path>& paths) {
  const fs::path file = background_queue_path();
  const fs::path parent = file.parent_path();
  if (parent.empty()) return err("background queue has no parent");
  if (auto ec = platform::create_directories(parent)) return err(ec.message());
  SavedBackgroundQueue q;
  for (const fs::path& p : paths) q.pending.push_back(display(p));
  return atomic_write_private(file, json::encode(q));
}

// A path that is not listed is no error, and the list is then written back as it was.
Status background_queue_remove(const fs::path& path) {
  return with_queue_lock([&]() -> Status {
    auto list = background_queue_load();
    if (!list) return err(list.error());
    std::vector<fs::path> kept;
    for (fs::path& p : *list) {
      if (p != path) kept.push_back(std::move(p));
    }
    return background_queue_save(kept);
  });
}

bool spawn_background_scan(const fs::path& path, std::uint64_t size) {
  if (!route_scan_request(kBackgroundOfferKind, size)) return false;
  const std::string key = display(path);
  // Already waiting or being scanned here, so the caller need not scan it and the queue file is
  // left alone.
  if (!enter_flight(key)) return true;
  // Listed before a worker gets it, so that a process that ends during the scan leaves the path
  // for the next resume.
  Status listed = with_queue_lock([&]() -> Status {
    auto list = background_queue_load();
    if (!list) return err(list.error());
    for (const fs::path& p : *list) {
      // An entry left from an earlier run is kept and not doubled.
      if (p == path) return {};
    }
    list->push_back(path);
    return background_queue_save(*list);
  });
  if (!listed) {
    // The mark must go, or the next offer of this path would return true with no worker to scan
    // it.
    leave_flight(key);
    return false;
  }
  if (!hand_to_worker(path, kBackgroundScanThread)) {
    leave_flight(key);
    (void)background_queue_remove(path);
    return false;
  }
  return true;
}

void spawn_background_resume() {
  // The lock covers the load only and is free again before the workers start, as they need it to
  // remove their entries.
  auto list = with_queue_lock([] { return background_queue_load(); });
  if (!list) {
    std::fprintf(stderr, "%s%s\n", kBackgroundLinePrefix, list.error().c_str());
    return;
  }
  for (const fs::path& p : *list) {
    const std::string key = display(p);
    if (!enter_flight(key)) continue;
    // The entry stays in the file, so a later resume can try it again.
    if (!hand_to_worker(p, kBackgroundResumeThread)) leave_flight(key);
  }
}

void background_scan_item(const fs::path& path) {
  const BackgroundScanOutcome outcome = service<BackgroundScanner>().scan(path);
  if (outcome != BackgroundScanOutcome::NoAccess && outcome != BackgroundScanOutcome::Unchecked) {
    (void)background_queue_remove(path);
  }
  // Must come after the removal. If the mark went first, a new offer could find the old entry, add
  // none of its own and then lose it to this removal.
  leave_flight(display(path));
}

BackgroundScanOutcome background_scan_file(const fs::path& path) {
  if (is_scan_excluded(path)) return BackgroundScanOutcome::Excluded;
  {
    // Opened only to tell a file without access from one whose scan fails; it goes out of scope
    // before the scan begins.
    platform::OpenedFile f = platform::open_for_read(path, platform::ReadWait::NoWait);
    if (!f.ok()) {
      std::fprintf(stderr, "%sCouldn't check: no access: %s\n", kBackgroundLinePrefix, path.string().c_str());
      return BackgroundScanOutcome::NoAccess;
    }
  }
  auto scanned = scan_content(path, kNeverDeferredKind);
  if (!scanned) {
    std::fprintf(stderr, "%scould not check file contents: %s\n", kBackgroundLinePrefix, path.string().c_str());
    return BackgroundScanOutcome::Unchecked;
  }
  std::vector<ThreatHit> hits = std::move(scanned).value();
  bool bomb = false;
  if (is_archive_extension(file_extension_lower(path))) {
    ArchiveScanResult members = scan_archive_members(path);
    bomb = members.bomb;
    // Hits on members join those on the file itself, so both are queued and weighed together
    // below.
    for (ThreatHit& h : members.hits) hits.push_back(std::move(h));
  }
  if (hits.empty()) return BackgroundScanOutcome::Clean;

  const std::string detected_at = now_rfc3339(0, true);
  const fs::path runtime = resident_runtime_dir();
  bool all_queued = true;
  bool rule_hit = false;
  for (const ThreatHit& h : hits) {
    // One failed append does not stop the loop, so the remaining hits are still queued.
    if (!pending_hit_append(runtime, {h.path, h.rule, h.family, h.rule_author, detected_at})) all_queued = false;
    if (h.engine == kYaraEngineLabel) rule_hit = true;
  }
  bool quarantined = false;
  // Hits of other engines are reported but never set a file aside on their own; that takes a bomb
  // or a rule hit, and the user's setting as well.
  if ((bomb || rule_hit) && load_resident_prefs().background_auto_quarantine) {
    quarantined = threat_quarantine().run({display(path)}).ok;
  }
  if (quarantined) {
    // The file is set aside: its hits no longer wait for the user. They were
    // queued first so that a quarantine cut short still leaves them listed.
    std::vector<std::string> queued;
    // Uses the same path strings that were appended above, so the entries can be matched.
    for (const ThreatHit& h : hits) queued.push_back(h.path);
    (void)clear_pending_hits(runtime, queued);
    return BackgroundScanOutcome::Quarantined;
  }
  // Findings that could not be queued stay in the background queue, so the
  // next resume finds and queues them again instead of losing them.
  if (!all_queued) return BackgroundScanOutcome::Unchecked;
  return BackgroundScanOutcome::Reported;
}

namespace testing {
void wait_for_background_workers() {
  Workers& w = workers();
  std::unique_lock lock(w.mu);
  // Woken each time a worker ends. It never returns while a scan is blocked, and work offered
  // after it returns is not covered.
  w.idle.wait(lock, [&] { return w.running == 0 && w.waiting.empty(); });
}
}  // namespace testing

}  // namespace velk

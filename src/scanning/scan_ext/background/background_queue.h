// The background scan queue: very large changed files that the realtime
// watchers hand over, recorded in "background-scan-queue.json" in the
// resident runtime folder so that work cut short is picked up again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/service.h"
#include "velk/base/result.h"

namespace velk {

enum class BackgroundScanOutcome { Reported, Quarantined, Clean, Excluded, NoAccess, Unchecked };

inline constexpr const char* kBackgroundScanThread = "velk-background-scan";
inline constexpr const char* kBackgroundResumeThread = "velk-background-resume";
inline constexpr const char* kBackgroundLinePrefix = "velk background scan: ";
inline constexpr const char* kBackgroundQueueBusy = "background queue busy";
// At most this many background scans run at once; further files wait, listed
// and in flight, until a worker takes them.
inline constexpr unsigned kMaxBackgroundScans = 4;

// Offers a changed, non-empty file. True: a background worker owns it (now,
// or when one is free, or it already had it) and the caller does not scan it.
// False: the caller scans the file itself.
bool spawn_background_scan(const std::filesystem::path& path, std::uint64_t size);
// Hands every queued path that is not in flight in this process to the
// background workers. A queue that cannot be read is reported on standard
// error.
void spawn_background_resume();

std::filesystem::path background_queue_path();
// "background-scan-queue.json.lock" beside the queue: held by every load,
// change and save, in every process.
std::filesystem::path background_queue_lock_path();
Result<std::vector<std::filesystem::path>> background_queue_load();
Status background_queue_save(const std::vector<std::filesystem::path>& paths);
// Under the queue lock: drops every entry equal to `path` and saves the list.
Status background_queue_remove(const std::filesystem::path& path);

// Scans one file and removes it from the queue unless it could not be
// opened or checked.
void background_scan_item(const std::filesystem::path& path);
BackgroundScanOutcome background_scan_file(const std::filesystem::path& path);

// --- Seams --------------------------------------------------------------------

// The threat quarantine of a list of display paths: by default the threat
// pages' own (a folder of the quarantine root with its manifest and an
// evidence-ledger entry).
struct ThreatQuarantineResult {
  bool ok = false;
  std::string summary;
};
class ThreatQuarantine {
 public:
  virtual ~ThreatQuarantine() = default;
  virtual ThreatQuarantineResult run(const std::vector<std::string>& paths) = 0;
};
template <>
ThreatQuarantine& default_service<ThreatQuarantine>();
inline ThreatQuarantine& threat_quarantine() { return service<ThreatQuarantine>(); }

// The scan of one file by a background worker (background_scan_file).
class BackgroundScanner {
 public:
  virtual ~BackgroundScanner() = default;
  virtual BackgroundScanOutcome scan(const std::filesystem::path& path) = 0;
};
template <>
BackgroundScanner& default_service<BackgroundScanner>();

namespace testing {
// Returns when no background worker of this process runs any more.
void wait_for_background_workers();
}  // namespace testing

}  // namespace velk

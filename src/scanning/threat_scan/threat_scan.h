// The threat checks: the quick check of the places where harmful software
// lands, the deep check of one path, the passes both run over their
// candidate files, the candidate walk, and the protection history reader.
// Everything here runs on its caller's (blocking) thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "posture/persistence/persistence_audit.h"
#include "posture/security_posture/security_posture.h"
#include "scanning/rules/rules.h"
#include "velk/base/json/codec.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::threat_scan {

using Deadline = std::chrono::steady_clock::time_point;
using Candidates = std::vector<std::filesystem::path>;
using posture::PersistenceItem;

// A deadline `secs` from now on the platform's monotonic clock.
Deadline deadline_in(std::chrono::seconds secs);
bool deadline_passed(Deadline deadline);

// The pause the rule and service-core passes take after every fourth file
// (8 ms); the benchmark sets it to zero to measure the scan alone.
std::chrono::milliseconds pass_pause();
class ScopedPassPause {
 public:
  explicit ScopedPassPause(std::chrono::milliseconds pause);
  ~ScopedPassPause();
  ScopedPassPause(const ScopedPassPause&) = delete;
  ScopedPassPause& operator=(const ScopedPassPause&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// --- Candidates ---------------------------------------------------------------

struct Collected {
  Candidates candidates;
  bool incomplete = false;
};

// The roots of the quick check are velk::default_scan_roots(). The quick
// walk takes the files of the kinds it lists; the walk of a folder the user
// chose (quick false) takes every regular file. Links are never followed.
Collected collect_scan_candidates(const std::vector<std::filesystem::path>& roots, std::size_t max_files,
                                  std::uint32_t max_depth, Deadline deadline, bool quick);
void push_unique_candidate(Candidates& list, const std::filesystem::path& path);
void walk_scan_folder(const std::filesystem::path& folder, std::size_t max_files, std::uint32_t max_depth,
                      std::uint32_t depth, Candidates& list, Deadline deadline, bool quick, bool& incomplete);
bool is_protected_user_library(std::string_view lower_name);
bool is_content_scan_extension(std::string_view lower_ext);

// --- Passes -------------------------------------------------------------------

struct RulePassResult {
  std::vector<ThreatHit> hits;
  bool incomplete = false;
};
struct ServiceCorePassResult {
  std::vector<ThreatHit> hits;
  std::uint32_t unknowns = 0;
  bool incomplete = false;
};

RulePassResult rule_pass(const Candidates& candidates, std::uint64_t& counter, Deadline deadline,
                         std::uint8_t request_kind);
ServiceCorePassResult service_core_pass(const Candidates& candidates, std::uint64_t& counter, Deadline deadline);
// "critical" from 0.85, "high" from 0.60, else (and for NaN) "medium".
std::string_view service_core_severity(float score);

// <ProgramFiles>/Windows Defender/MpCmdRun.exe when its information can be read.
std::optional<std::filesystem::path> find_defender_cli();
// The Get-MpThreatDetection query: its first `first` detections as rows with
// ThreatName, Resources, (Action,) InitialDetection, or the cmdlet's error.
std::string defender_rows_script(int first, bool with_action);
// The two Defender readings built from it.
extern const std::string kDefenderDetectionScript;
extern const std::string kProtectionHistoryScript;
// The PowerShell scripts of the threat scan (the script catalogue's table).
ScriptTable threat_scan_scripts();
extern const std::string kDefenderDetectionScript;  // 40 rows with Action
// Defender's recorded detections as hits; any failure gives none.
std::vector<ThreatHit> defender_detections(std::uint64_t& counter);

// Marks every hit whose path a persistence row names (its path, or the
// executable of its command line); sentinel rows name nothing.
void correlate_with_persistence(std::vector<ThreatHit>& hits, const std::vector<PersistenceItem>& rows);
void dedupe_hits(std::vector<ThreatHit>& hits);
std::string threat_summary_sentence(std::size_t hit_count, std::uint32_t unknowns, bool incomplete);
void append_hits(std::vector<ThreatHit>& target, std::vector<ThreatHit>&& hits);

// A finished run of a program that the runner stopped at its time-out.
bool stopped_at_timeout(const velk::ProgramOutput& out, std::uint64_t timeout_secs);
// Standard error without the runner's time-out note.
std::string program_own_stderr(const velk::ProgramOutput& out, std::uint64_t timeout_secs);

// --- The checks ---------------------------------------------------------------

// The hits of the Chrome and Edge preferences below LOCALAPPDATA.
std::vector<ThreatHit> browser_indicator_hits();

// The Defender quick scan: its message, its detections appended to `hits`.
std::string defender_quick_scan(std::uint64_t& counter, std::vector<ThreatHit>& hits);

// The quick threat check.
ThreatScanReport threat_check_run();

// "signature: signed=<bool> apple=false authority=<subject|none>" for
// executables ("exe", "dll", "scr", "com", "msi", "sys") that the check could
// judge and that are not signed by the operating system's vendor; nothing
// otherwise, also when the check could not run.
std::optional<std::string> authenticode_summary(const std::filesystem::path& path);
inline constexpr std::uint64_t kAuthenticodeTimeoutSecs = 8;

// The signature triage of the deep check (at most 20 files checked).
std::vector<ThreatHit> signature_triage(const Candidates& candidates, std::uint64_t& counter, Deadline deadline);

// The Defender file scan of `path`: its message, its detections appended.
std::string defender_file_scan(std::string_view path, std::uint64_t& counter, std::vector<ThreatHit>& hits);

// The deep check of one file or folder.
ThreatScanReport threat_check_path(const std::string& path);

// The report a scan command answers when its worker failed.
ThreatScanReport worker_failure_report(std::string_view failure);

// --- Protection history -------------------------------------------------------

struct ProtectionEvent {
  std::string when;
  std::string family;
  std::string detail;
};
struct ProtectionHistory {
  std::vector<ProtectionEvent> events;
  std::string note;
  std::string scanned_at;
};

extern const std::string kProtectionHistoryScript;  // 80 rows without Action
ProtectionHistory threat_history_worker();
ProtectionHistory history_worker_failure(std::string_view failure);

}  // namespace velk::threat_scan

template <>
struct velk::json::RecordShape<velk::threat_scan::ProtectionEvent> {
  using T = velk::threat_scan::ProtectionEvent;
  static constexpr std::string_view name = "ProtectionEvent";
  static constexpr auto fields =
      std::tuple{field("when", &T::when), field("family", &T::family), field("detail", &T::detail)};
};

template <>
struct velk::json::RecordShape<velk::threat_scan::ProtectionHistory> {
  using T = velk::threat_scan::ProtectionHistory;
  static constexpr std::string_view name = "ProtectionHistory";
  static constexpr auto fields =
      std::tuple{field("events", &T::events), field("note", &T::note), field("scannedAt", &T::scanned_at)};
};

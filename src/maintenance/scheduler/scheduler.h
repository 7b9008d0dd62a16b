// The local scheduler of six read-only maintenance checks: the stored
// schedule with each check's last result, the due and missed-period rules,
// the status, and the runner that runs the due checks one after another,
// records each in the value ledger and raises at most one notice a week per
// check. Nothing runs between calls; the checks only observe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "assurance/backup_assurance/backup_assurance.h"
#include "care/performance/performance.h"
#include "diagnostics/disk/disk.h"
#include "diagnostics/update_posture/update_posture.h"
#include "maintenance/health_trends/health_trends.h"
#include "maintenance/value_ledger/value_ledger.h"
#include "posture/security_posture/posture_report.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::maintenance {

enum class MaintenanceCheckKind { StorageHealth, SecurityPosture, BackupStatus, SoftwareUpdates, PerformanceBaseline, LedgerSummary };

inline constexpr std::array kCheckKinds = {MaintenanceCheckKind::StorageHealth,     MaintenanceCheckKind::SecurityPosture,
                                           MaintenanceCheckKind::BackupStatus,      MaintenanceCheckKind::SoftwareUpdates,
                                           MaintenanceCheckKind::PerformanceBaseline, MaintenanceCheckKind::LedgerSummary};

// The fixed facts of one check kind.
struct CheckInfo {
  std::string_view label;
  std::string_view engines;
  std::uint32_t defaultFrequencyDays;
  std::string_view noticeKey;
};
const CheckInfo& check_info(MaintenanceCheckKind kind);

struct StoredCheck {
  MaintenanceCheckKind kind = MaintenanceCheckKind::StorageHealth;
  std::uint32_t frequencyDays = 7;
  bool enabled = true;
  std::optional<std::string> lastRunAt;
  std::optional<std::string> lastSummary;
  bool lastNeedsAttention = false;
  bool operator==(const StoredCheck&) const = default;
};

// Notice key -> the time of the last notice for that check.
using MaintenanceNotifyState = std::map<std::string, std::string>;

struct MaintenanceScheduleUpdate {
  MaintenanceCheckKind kind = MaintenanceCheckKind::StorageHealth;
  std::uint32_t frequencyDays = 0;
  bool enabled = false;
};

struct MaintenanceStatusRow {
  MaintenanceCheckKind kind = MaintenanceCheckKind::StorageHealth;
  std::string label;
  std::string engines;
  std::uint32_t frequencyDays = 0;
  bool enabled = false;
  std::optional<std::string> lastRunAt;
  std::optional<std::string> lastSummary;
  bool lastNeedsAttention = false;
  bool due = false;
  std::uint32_t periodsMissed = 0;
  bool operator==(const MaintenanceStatusRow&) const = default;
};

inline constexpr std::string_view kHardRule =
    "Scheduled checks are ALWAYS read-only. They observe, measure, and record \xE2\x80\x94 no mutation, no cleanup, no "
    "quarantine. Action requires a human.";
inline constexpr std::string_view kSchedulerPlatformNote =
    "Local scheduler \xE2\x80\x94 no background service in v1. Checks run while VELK is open and catch up on next "
    "launch; missed periods are reported honestly. Local-only (no phone-home from this module).";

struct MaintenanceStatus {
  bool ok = true;
  std::vector<MaintenanceStatusRow> schedule;
  std::uint32_t dueCount = 0;
  std::optional<std::string> missedNote;
  std::string hardRule{kHardRule};
  std::string platformNote{kSchedulerPlatformNote};
  bool operator==(const MaintenanceStatus&) const = default;
};

struct MaintenanceRanCheck {
  MaintenanceCheckKind kind = MaintenanceCheckKind::StorageHealth;
  std::string label;
  std::string summary;
  bool needsAttention = false;
  std::optional<std::string> attentionNote;
  std::optional<std::string> ledgerEntryId;
  std::string ranAt;
  std::uint64_t durationMs = 0;
};

struct MaintenanceNotice {
  MaintenanceCheckKind kind = MaintenanceCheckKind::StorageHealth;
  std::string message;
};

struct MaintenanceRunResult {
  bool ok = true;
  std::string summary;
  std::string trigger;
  std::vector<MaintenanceRanCheck> ran;
  std::vector<std::string> skipped;
  std::vector<MaintenanceNotice> notices;
  std::vector<std::string> suppressedNotices;
  std::vector<std::string> missed;
  std::string completedAt;
};

using TimePoint = std::chrono::system_clock::time_point;

// ---- Store -----------------------------------------------------------------

// The folder (paths::maintenance_root), created with its parents each time;
// a failure to create it shows at the first file operation.
std::filesystem::path maintenance_root();
std::filesystem::path maintenance_schedule_path();
std::filesystem::path maintenance_notify_path();

// The six rows of the schedule file's text in kind order: the first stored
// row of each kind as it stands, else the default row. Text that is not an
// array of valid rows counts as empty.
std::vector<StoredCheck> schedule_from_text(std::string_view text);
std::vector<StoredCheck> maintenance_store_load();
// Written whole (owner-only) with the atomic writer, indented with two spaces; the
// system's error text on failure.
Status maintenance_store_save(const std::vector<StoredCheck>& rows);

// A text that is not an object of texts counts as empty.
MaintenanceNotifyState notify_state_from_text(std::string_view text);
MaintenanceNotifyState maintenance_notify_load();
Status maintenance_notify_save(const MaintenanceNotifyState& state);

// ---- Rules -----------------------------------------------------------------

bool maintenance_is_due(const StoredCheck& row, TimePoint now);
std::uint32_t maintenance_periods_missed(const StoredCheck& row, TimePoint now);
std::string maintenance_frequency_label(std::uint32_t days);
MaintenanceStatus maintenance_status_rows(const std::vector<StoredCheck>& rows, TimePoint now);
std::uint32_t clamp_frequency_days(std::uint32_t days);

// ---- Checks ----------------------------------------------------------------

// What one check gives: its summary, the attention note when it needs
// attention, and the trend sample to record, if any.
struct TrendCapture {
  health_trends::TrendReadings readings;
  std::string note;
};
struct CheckOutcome {
  std::string summary;
  std::optional<std::string> attentionNote;
  std::optional<TrendCapture> trend;
  // False when the check could not take its reading: nothing was found clear.
  bool measured = true;
};

// The value-ledger evidence of a check that ran: the frequency label, " ",
// the label, ": ", the summary, and " — all clear" for a reading that needs
// no attention.
std::string maintenance_ledger_evidence(const std::string& frequency, const std::string& label,
                                        const CheckOutcome& outcome);

CheckOutcome storage_health_outcome(const diagnostics::DiskOverview& overview);
// `report` is none when the posture worker failed.
CheckOutcome security_posture_outcome(const std::optional<posture::PostureReport>& report);
CheckOutcome backup_status_outcome(const assurance::BackupAssuranceReport& report);
CheckOutcome software_updates_outcome(const diagnostics::UpdatePostureScan& scan);
CheckOutcome performance_baseline_outcome(const care::PerformanceOverview& overview);
CheckOutcome ledger_summary_outcome(const value_ledger::LedgerTotals& totals);

// ---- Commands' bodies --------------------------------------------------------

MaintenanceStatus maintenance_status();
// The status after the change; a failed save rejects the call with "Could
// not save the maintenance schedule: " + the system's text.
Result<MaintenanceStatus> maintenance_set_schedule(const MaintenanceScheduleUpdate& update);
MaintenanceRunResult maintenance_run_due_task(const std::optional<std::string>& trigger, bool force_all);

}  // namespace velk::maintenance

template <>
struct velk::json::EnumWords<velk::maintenance::MaintenanceCheckKind> {
  using K = velk::maintenance::MaintenanceCheckKind;
  static constexpr std::string_view name = "MaintenanceCheckKind";
  static constexpr std::array words = {std::pair{K::StorageHealth, std::string_view{"storageHealth"}},
                                       std::pair{K::SecurityPosture, std::string_view{"securityPosture"}},
                                       std::pair{K::BackupStatus, std::string_view{"backupStatus"}},
                                       std::pair{K::SoftwareUpdates, std::string_view{"softwareUpdates"}},
                                       std::pair{K::PerformanceBaseline, std::string_view{"performanceBaseline"}},
                                       std::pair{K::LedgerSummary, std::string_view{"ledgerSummary"}}};
};

template <>
struct velk::json::RecordShape<velk::maintenance::StoredCheck> {
  using T = velk::maintenance::StoredCheck;
  static constexpr std::string_view name = "StoredCheck";
  static constexpr auto fields =
      std::tuple{field("kind", &T::kind),
                 field("frequencyDays", &T::frequencyDays),
                 field("enabled", &T::enabled),
                 nullable_field("lastRunAt", &T::lastRunAt),
                 nullable_field("lastSummary", &T::lastSummary),
                 default_field("lastNeedsAttention", &T::lastNeedsAttention)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::MaintenanceScheduleUpdate> {
  using T = velk::maintenance::MaintenanceScheduleUpdate;
  static constexpr std::string_view name = "MaintenanceScheduleUpdate";
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("frequencyDays", &T::frequencyDays),
                                            field("enabled", &T::enabled)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::MaintenanceStatusRow> {
  using T = velk::maintenance::MaintenanceStatusRow;
  static constexpr std::string_view name = "MaintenanceStatusRow";
  static constexpr auto fields =
      std::tuple{field("kind", &T::kind),
                 field("label", &T::label),
                 field("engines", &T::engines),
                 field("frequencyDays", &T::frequencyDays),
                 field("enabled", &T::enabled),
                 nullable_field("lastRunAt", &T::lastRunAt),
                 nullable_field("lastSummary", &T::lastSummary),
                 field("lastNeedsAttention", &T::lastNeedsAttention),
                 field("due", &T::due),
                 field("periodsMissed", &T::periodsMissed)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::MaintenanceStatus> {
  using T = velk::maintenance::MaintenanceStatus;
  static constexpr std::string_view name = "MaintenanceStatus";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok),           field("schedule", &T::schedule),
                 field("dueCount", &T::dueCount), nullable_field("missedNote", &T::missedNote),
                 field("hardRule", &T::hardRule), field("platformNote", &T::platformNote)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::MaintenanceRanCheck> {
  using T = velk::maintenance::MaintenanceRanCheck;
  static constexpr std::string_view name = "MaintenanceRanCheck";
  static constexpr auto fields =
      std::tuple{field("kind", &T::kind),
                 field("label", &T::label),
                 field("summary", &T::summary),
                 field("needsAttention", &T::needsAttention),
                 nullable_field("attentionNote", &T::attentionNote),
                 nullable_field("ledgerEntryId", &T::ledgerEntryId),
                 field("ranAt", &T::ranAt),
                 field("durationMs", &T::durationMs)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::MaintenanceNotice> {
  using T = velk::maintenance::MaintenanceNotice;
  static constexpr std::string_view name = "MaintenanceNotice";
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("message", &T::message)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::MaintenanceRunResult> {
  using T = velk::maintenance::MaintenanceRunResult;
  static constexpr std::string_view name = "MaintenanceRunResult";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok),
                 field("summary", &T::summary),
                 field("trigger", &T::trigger),
                 field("ran", &T::ran),
                 field("skipped", &T::skipped),
                 field("notices", &T::notices),
                 field("suppressedNotices", &T::suppressedNotices),
                 field("missed", &T::missed),
                 field("completedAt", &T::completedAt)};
};

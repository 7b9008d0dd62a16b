// The performance page: a read-only picture of what loads the machine (the
// busiest processes, memory and swap, what starts at logon, the largest cache
// folders), the cache purge behind the permanent-delete gate, and the fixed
// answers of the system-care buttons this build does not carry out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "support/records/results.h"
#include "velk/base/json/codec.h"
#include "velk/platform/system_info.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::care {

struct ProcessRow {
  std::uint32_t pid = 0;
  std::string name;
  float cpu = 0;       // percent, as the process table reports it
  double memMb = 0;    // resident memory in MiB
  std::string user;    // this program's USERNAME on every row, "—" unset
  bool killable = false;
  bool operator==(const ProcessRow&) const = default;
};

struct LoginItem {
  std::string name;
  std::string source;
  bool operator==(const LoginItem&) const = default;
};

// An entry of one of the two Startup folders.
struct StartupEntry {
  std::string path;
  std::string label;    // the file name
  std::string program;  // folder label, ": ", file name
  bool runAtLoad = true;
  bool disabled = false;
  bool operator==(const StartupEntry&) const = default;
};

struct CacheTarget {
  std::string label;
  std::string path;
  double sizeMb = 0;
  bool operator==(const CacheTarget&) const = default;
};

struct PerformanceOverview {
  std::vector<ProcessRow> processes;    // at most 25, busiest first
  std::vector<LoginItem> loginItems;    // in the order the registry query gave them
  std::vector<StartupEntry> launchAgents;  // by label
  std::vector<CacheTarget> cacheTargets;   // at most 20, largest first
  double memUsedGb = 0;
  double memTotalGb = 0;
  double swapUsedGb = 0;
  std::string scannedAt;
  bool operator==(const PerformanceOverview&) const = default;
};

inline constexpr std::size_t kProcessRowsMax = 25;
inline constexpr std::size_t kCacheTargetsMax = 20;
inline constexpr std::size_t kNamedCacheFoldersMax = 30;
inline constexpr double kFixedCacheMinMb = 1.0;
inline constexpr double kNamedCacheMinMb = 5.0;
inline constexpr std::uint64_t kCacheEntryBudget = 4000;
inline constexpr std::uint64_t kRunKeyTimeoutSecs = 20;
inline constexpr std::string_view kNoUser = "\xE2\x80\x94";  // "—"

// Lists the values of the current user's Run key as {ok, Rows: [{Name, Source}]}.
extern const std::string_view kRunKeyScript;

// One process of the reading as a row.
ProcessRow process_row(std::uint32_t pid, const platform::ProcessUsage& process);
// The size of the folder in MiB, walked for at most 5 seconds and 4,000 files.
double cache_size_mb(const std::filesystem::path& folder);
// The logon entries of the Run-key query's answer: blank names dropped.
std::vector<LoginItem> login_items_from(const Result<JsonValue>& answer);

// The blocking collector: one system reading, the Run-key query, the two
// Startup folders and the cache folders below LocalAppData.
PerformanceOverview performance_inventory();
// performance_inventory on the blocking pool; an empty record with the time
// when the worker fails.
PerformanceOverview performance_overview_task();

// ---- Cache purge -----------------------------------------------------------

inline constexpr std::string_view kPurgeSubject = "perf-cache-clear";
// What the purge worker answers on Windows: it changes nothing.
ActionResult purge_caches_worker();
// The gate ("perf-cache-clear"), then the worker on the blocking pool.
ActionResult purge_caches(bool consent, const std::string& confirmation_token);

// ---- Fixed answers ---------------------------------------------------------

// The reset engine's statement, shared by every reset command.
inline constexpr std::string_view kResetText =
    "Unavailable: VELK Reset engine is not implemented yet. Display copy is reserved as "
    "\xE2\x80\x9CRestore Peak Performance\xE2\x80\x9D; no time claim until measured on-device after Phase 2.5 and "
    "the shared measurement service.";

struct ResetStatus {
  std::string internalName = "VELK Reset";
  std::string displayName = "Restore Peak Performance";
  bool available = false;
  std::string reason{kResetText};
  bool operator==(const ResetStatus&) const = default;
};

// A statement a button answers with ok false and nothing changed.
struct FixedAnswer {
  std::string_view summary;
  std::string_view detail;
  std::string_view command;
};

inline constexpr FixedAnswer kKillProcessAnswer{
    "Unavailable: process terminate is not wired on Windows in this phase.",
    "Read-only Performance overview is live. Use Task Manager for kills until a gated Windows terminate command "
    "ships \xE2\x80\x94 no silent kill bridge.",
    "performance_kill_process"};
inline constexpr FixedAnswer kReindexSpotlightAnswer{
    "NotApplicable: Spotlight reindex is macOS-only.",
    "Windows Search indexing is managed in Indexing Options \xE2\x80\x94 VELK does not mutate the indexer in this "
    "phase.",
    "performance_reindex_spotlight"};
inline constexpr FixedAnswer kResetPreviewAnswer{"VELK Reset preview unavailable", kResetText, "ostel_reset_preview"};
inline constexpr FixedAnswer kResetRunAnswer{"VELK Reset unavailable", kResetText, "ostel_reset_run"};

// The answer of applying one pending update, which this build refuses.
struct UpdateApplyResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command;
  std::string itemId;
  std::optional<std::string> ledgerEntryId;
  std::optional<std::string> comparisonId;
  bool operator==(const UpdateApplyResult&) const = default;
};

// Changes nothing; names the refused item.
UpdateApplyResult update_posture_apply_worker(std::string_view item_id);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable performance_scripts();

}  // namespace velk::care

template <>
struct velk::json::RecordShape<velk::care::ProcessRow> {
  using T = velk::care::ProcessRow;
  static constexpr std::string_view name = "ProcessRow";
  static constexpr auto fields =
      std::tuple{field("pid", &T::pid),     field("name", &T::name), field("cpu", &T::cpu),
                 field("memMb", &T::memMb), field("user", &T::user), field("killable", &T::killable)};
};

template <>
struct velk::json::RecordShape<velk::care::LoginItem> {
  using T = velk::care::LoginItem;
  static constexpr std::string_view name = "LoginItem";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("source", &T::source)};
};

template <>
struct velk::json::RecordShape<velk::care::StartupEntry> {
  using T = velk::care::StartupEntry;
  static constexpr std::string_view name = "StartupEntry";
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("label", &T::label), field("program", &T::program),
                 field("runAtLoad", &T::runAtLoad), field("disabled", &T::disabled)};
};

template <>
struct velk::json::RecordShape<velk::care::CacheTarget> {
  using T = velk::care::CacheTarget;
  static constexpr std::string_view name = "CacheTarget";
  static constexpr auto fields = std::tuple{field("label", &T::label), field("path", &T::path), field("sizeMb", &T::sizeMb)};
};

template <>
struct velk::json::RecordShape<velk::care::PerformanceOverview> {
  using T = velk::care::PerformanceOverview;
  static constexpr std::string_view name = "PerformanceOverview";
  static constexpr auto fields =
      std::tuple{field("processes", &T::processes),       field("loginItems", &T::loginItems),
                 field("launchAgents", &T::launchAgents), field("cacheTargets", &T::cacheTargets),
                 field("memUsedGb", &T::memUsedGb),       field("memTotalGb", &T::memTotalGb),
                 field("swapUsedGb", &T::swapUsedGb),     field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::care::ResetStatus> {
  using T = velk::care::ResetStatus;
  static constexpr std::string_view name = "ResetStatus";
  static constexpr auto fields = std::tuple{field("internalName", &T::internalName), field("displayName", &T::displayName),
                                            field("available", &T::available), field("reason", &T::reason)};
};

template <>
struct velk::json::RecordShape<velk::care::UpdateApplyResult> {
  using T = velk::care::UpdateApplyResult;
  static constexpr std::string_view name = "UpdateApplyResult";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok),
                 field("summary", &T::summary),
                 field("detail", &T::detail),
                 field("command", &T::command),
                 field("itemId", &T::itemId),
                 nullable_field("ledgerEntryId", &T::ledgerEntryId),
                 nullable_field("comparisonId", &T::comparisonId)};
};

// The two autostart inventories: the persistence audit (every autostart
// entry of the machine, one PowerShell script per source within an overall
// deadline) and the startup-application list (the Run keys and Startup
// folders, one script). Both answer rows sorted by risk, never fail and
// never answer an empty list.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "posture/persistence/persistence_item.h"
#include "velk/base/result.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::posture {

// One source of the audit: its name in the notes, its script, its time-out.
struct PersistenceSource {
  std::string_view name;
  std::string_view script;
  std::uint64_t timeout_secs;
};

// The six sources in the order they run: run_keys, startup_folders,
// scheduled_tasks, services, wmi, win32_startup.
const std::array<PersistenceSource, 6>& persistence_sources();
// The Task Manager startup states (run before the sources) and the icon
// script (run after them with the argument PathsJson).
extern const std::string_view kStartupApprovedScript;
extern const std::string_view kPersistenceIconScript;

inline constexpr std::uint64_t kPersistenceAuditBudgetSecs = 90;
inline constexpr std::uint64_t kStartupApprovedTimeoutSecs = 25;
inline constexpr std::uint64_t kPersistenceIconTimeoutSecs = 12;
inline constexpr std::size_t kPersistenceSignatureChecks = 8;
inline constexpr std::size_t kPersistenceIcons = 8;

// The audit. It blocks for up to about 90 seconds plus 12 for the icons.
std::vector<PersistenceItem> persistence_audit_windows();

// The rows of raw script items, as the audit makes them from what its
// sources printed: de-duplication, at most kPersistenceSignatureChecks
// Authenticode checks while `seconds_left` gives at least 2 s, ages, the
// Task Manager state. In collection order, without icons, unsorted.
// (Exposed for the fuzzer, which feeds it bytes as one source's answer.)
struct AuditRowsOutcome {
  std::vector<PersistenceItem> rows;
  std::vector<std::string> executables;  // of each row, empty when none
};
AuditRowsOutcome audit_rows(const std::vector<JsonValue>& raw, const StartupApprovedMap& map,
                            const std::function<std::uint64_t()>& seconds_left);

// Sorts and caps at kPersistenceInventoryCap rows plus the cap row.
void order_and_cap(std::vector<PersistenceItem>& rows);

// The startup-application list's script (60 s) and its reading.
extern const std::string_view kStartupApplicationsScript;
inline constexpr std::uint64_t kStartupApplicationsTimeoutSecs = 60;
std::vector<PersistenceItem> startup_applications_windows();
// The rows of one answer of the script, or of its failure text.
std::vector<PersistenceItem> startup_applications_from(const Result<JsonValue>& answer);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable persistence_scripts();

}  // namespace velk::posture

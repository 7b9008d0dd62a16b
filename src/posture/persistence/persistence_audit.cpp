/*
 * Collects autostart entries from several PowerShell scripts and turns them into risk-sorted rows
 * within one time budget. The Task Manager states are read first, because row assembly needs them.
 * Raw items then pass, in source order, through de-duplication, signature and age lookups and the
 * risk rules. Icons are added while rows and executables still share indexes; only then are the
 * rows sorted and capped. A failing source leaves a note and does not stop the others.
 */
#include "posture/persistence/persistence_audit.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>
#include <utility>

#include <velk/platform/clock.h>

#include "shell/process_runner/authenticode.h"
#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/writer.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::posture {

namespace {

// The whole seconds left until a deadline on the monotonic clock, 0 once it
// has passed.
class Budget {
 public:
  explicit Budget(std::chrono::seconds total) : deadline_(platform::clock().monotonic_now() + total) {}
  std::uint64_t seconds_left() const {
    const auto now = platform::clock().monotonic_now();
    // Tested before the cast, since a negative remainder would become a huge unsigned number.
    // Fractions are dropped: 1.9 s left reads as 1, below the 2 s a script needs.
    if (now >= deadline_) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(deadline_ - now).count());
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

constexpr std::uint64_t kLeastSecondsForAScript = 2;

// "Win32_StartupCommand" repeats entries that a Run key or a Startup folder
// already listed: same label and program.
bool repeats_a_seen_entry(const std::set<std::pair<std::string, std::string>>& seen_label_programs,
                          const PersistenceScriptItem& item) {
  return seen_label_programs.contains({to_lower_full(item.label), item.program ? to_lower_full(*item.program) : ""});
}

// The (label, program) of a key that splits at "|" into exactly three parts.
std::optional<std::pair<std::string, std::string>> key_label_program(std::string_view key) {
  // Reverses persistence_item_key, whose lowered label and program are parts 1 and 2. A label such
  // as "a|b" yields four parts and cannot be split back unambiguously, so no pair is recorded.
  const std::vector<std::string_view> parts = split(key, '|');
  if (parts.size() != 3) return std::nullopt;
  return std::pair{std::string(parts[1]), std::string(parts[2])};
}

}  // namespace

AuditRowsOutcome audit_rows(const std::vector<JsonValue>& raw, const StartupApprovedMap& map,
                            const std::function<std::uint64_t()>& seconds_left) {
  AuditRowsOutcome out;
  std::unordered_set<std::string> seen_keys;
  std::set<std::pair<std::string, std::string>> seen_label_programs;
  std::unordered_set<std::string> seen_paths;
  std::unordered_set<std::string> seen_startup_labels;
  std::size_t checks = 0;
  for (const JsonValue& value : raw) {
    const PersistenceScriptItem item = read_script_item(value);
    // Relies on that source coming last in raw: the pairs it is compared with are collected from
    // the items before it.
    if (item.source == "Win32_StartupCommand" && repeats_a_seen_entry(seen_label_programs, item)) continue;
    const std::string key = persistence_item_key(item);
    if (!seen_keys.insert(key).second) continue;
    if (auto lp = key_label_program(key)) seen_label_programs.insert(std::move(*lp));
    if (!seen_paths.insert(persistence_item_path(item)).second) continue;
    const std::string kind = persistence_kind(item.source);
    const bool startup_application = is_startup_application_kind(kind);
    std::string executable;
    if (item.program) executable = executable_from_command(*item.program).value_or("");
    // Among startup applications the first label wins, ignoring case. Testing it before the
    // signature step keeps a dropped entry from using up one of the limited checks.
    if (startup_application && !seen_startup_labels.insert(to_lower_full(item.label)).second) continue;

    SignatureVerdict signature;
    if (!executable.empty() && executable_exists(executable) && checks < kPersistenceSignatureChecks) {
      const std::uint64_t left = seconds_left();
      if (left >= kLeastSecondsForAScript) {
        // Counted before the call, so a failed check also uses up one of the eight. Its time-out
        // is the smaller of 8 s and what remains: with 5 s left it is 5.
        ++checks;
        if (auto info = authenticode_signature(executable, std::min<std::uint64_t>(left, 8))) {
          signature.checked = true;
          signature.valid = info->is_signed;
          signature.microsoft = info->microsoft_signed;
          signature.authority = info->publisher;
        }
      }
    }
    const std::optional<std::int64_t> age = executable.empty() ? std::nullopt : binary_age_days(executable);
    out.rows.push_back(assemble_persistence_row(item, kind, executable, signature, age, map));
    // Pushed together with the row: attach_icons relies on both vectors having equal length and
    // order.
    out.executables.push_back(std::move(executable));
  }
  return out;
}

namespace {

// Up to eight existing executables of startup applications, in row order,
// through one run of the icon script.
void attach_icons(std::vector<PersistenceItem>& rows, const std::vector<std::string>& executables) {
  std::vector<std::string> taken;
  for (std::size_t i = 0; i < rows.size() && taken.size() < kPersistenceIcons; ++i) {
    const std::string& exe = executables[i];
    if (!rows[i].isStartupApplication || !rows[i].program || exe.empty() || !executable_exists(exe)) continue;
    if (std::find(taken.begin(), taken.end(), exe) == taken.end()) taken.push_back(exe);
  }
  if (taken.empty()) return;
  std::string paths_json = "[";
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) paths_json += ',';
    json::append_string(paths_json, taken[i]);
  }
  paths_json += ']';
  auto answer = powershell_run(kPersistenceIconScript, {ScriptArg{"PathsJson", paths_json}}, kPersistenceIconTimeoutSecs);
  if (!answer) return;
  const JsonValue* icons = answer->find("Icons");
  if (icons == nullptr || !icons->is_object()) return;
  std::map<std::string, std::string> by_path;
  for (const auto& [path, value] : icons->as_object()) {
    if (value.is_string() && !value.as_string().empty())
      by_path[to_lower_full(path)] = "data:image/png;base64," + value.as_string();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Every eligible row is matched, not just those that supplied a path, so rows sharing an
    // executable share its icon. Lowering both sides lets the script spell a path in another case.
    if (!rows[i].isStartupApplication || !rows[i].program || !executable_is_examinable(executables[i])) continue;
    if (auto it = by_path.find(to_lower_full(executables[i])); it != by_path.end()) rows[i].iconDataUrl = it->second;
  }
}

}  // namespace

void order_and_cap(std::vector<PersistenceItem>& rows) {
  sort_by_risk(rows);
  if (rows.size() <= kPersistenceInventoryCap) return;
  // Cutting after the sort drops the entries of lowest risk. 620 rows become 500 plus the note,
  // 501 in all.
  rows.resize(kPersistenceInventoryCap);
  rows.push_back(persistence_cap_item());
}

std::vector<PersistenceItem> persistence_audit_windows() {
  // Started before the Task Manager script, so that script's time counts too.
  const Budget budget{std::chrono::seconds(kPersistenceAuditBudgetSecs)};

  StartupApprovedMap map;
  if (auto approved = powershell_run(kStartupApprovedScript, {}, kStartupApprovedTimeoutSecs))
    map = startup_approved_map(script_items(*approved));

  std::vector<std::string> notes;
  std::vector<JsonValue> raw;
  for (const PersistenceSource& source : persistence_sources()) {
    const std::uint64_t left = budget.seconds_left();
    if (left < kLeastSecondsForAScript) {
      notes.push_back(std::string(source.name) + ": skipped (overall deadline)");
      continue;
    }
    // A slow source cannot claim more than what remains: with a 30 s time-out and 12 s left it
    // gets 12.
    auto answer = powershell_run(source.script, {}, std::min(source.timeout_secs, left));
    if (!answer) {
      notes.push_back(std::string(source.name) + ": " + answer.error());
      continue;
    }
    for (JsonValue& item : script_items(*answer)) raw.push_back(std::move(item));
  }

  // Without notes every source answered and had nothing. With notes the emptiness may come from
  // failures, so these are shown instead of claiming that there are no entries.
  if (raw.empty()) {
    if (notes.empty()) return {persistence_sentinel_item(std::string(kNoEntriesReason))};
    return {persistence_sentinel_item(enumeration_failed_reason(join(notes, " \u00b7 ")))};
  }

  AuditRowsOutcome made = audit_rows(raw, map, [&budget] { return budget.seconds_left(); });
  // Must run before order_and_cap, which reorders the rows but not the executables.
  if (!made.rows.empty() && budget.seconds_left() >= kLeastSecondsForAScript) attach_icons(made.rows, made.executables);
  order_and_cap(made.rows);
  if (made.rows.empty()) return {persistence_sentinel_item(std::string(kNoEntriesReason))};
  // The rows are a member of a local struct, which a plain return would copy.
  return std::move(made.rows);
}

}  // namespace velk::posture

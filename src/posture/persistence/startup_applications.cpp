/*
 * Turns the answer of one combined PowerShell run into rows for the Run-key and Startup-folder
 * entries, with their Task Manager state, signature and icon. startup_applications_windows runs
 * the script and passes its result, failure included, to startup_applications_from, which starts
 * no process but does read file metadata. Entries are de-duplicated, matched by executable path
 * with the signatures and icons in the same answer, and finally sorted by risk. The result has at
 * least one row, because a failed or empty answer becomes a sentinel.
 */
#include <unordered_set>
#include <utility>

#include "posture/persistence/persistence_audit.h"
#include "shell/process_runner/authenticode.h"
#include "shell/process_runner/powershell_runner.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::posture {

namespace {

// The value of `object` under `key`: the exact key first, else the first key
// equal to it with ASCII letters compared without case.
const JsonValue* lookup_by_path(const JsonValue* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  if (const JsonValue* exact = object->find(key)) return exact;
  for (const auto& [k, v] : object->as_object())
    if (equals_ignore_ascii_case(k, key)) return &v;
  return nullptr;
}

// The script checks at most 40 existing executables and leaves no record
// for one whose check failed, so a missing record proves nothing about a
// file that exists: it was not checked. A file that does not exist counts
// as checked and not valid.
SignatureVerdict signature_from_record(const JsonValue* record, std::string_view executable) {
  SignatureVerdict v;
  if (executable.empty()) {
    v.checked = true;
    return v;
  }
  if (record == nullptr || !record->is_object()) {
    // Examinability is tested first, so a share or a relative name stays unchecked instead of
    // being reported as a file that does not exist.
    v.checked = executable_is_examinable(executable) && !executable_exists(executable);
    return v;
  }
  v.checked = true;
  const JsonValue* status = record->find("Status");
  v.valid = status != nullptr && status->is_string() && to_lower_full(status->as_string()) == "valid";
  if (const JsonValue* p = record->find("Publisher"); p != nullptr && p->is_string() && !p->as_string().empty())
    v.authority = p->as_string();
  // The publisher text alone is not enough: a record with another status keeps its authority but
  // does not count as Microsoft.
  v.microsoft = v.valid && v.authority && subject_names_microsoft(*v.authority);
  return v;
}

}  // namespace

std::vector<PersistenceItem> startup_applications_from(const Result<JsonValue>& answer) {
  if (!answer) return {persistence_sentinel_item(enumeration_failed_reason("easy_startup: " + answer.error()))};
  const StartupApprovedMap map = startup_approved_map(list_member(*answer, "Approved"));
  const std::vector<JsonValue> items = script_items(*answer);
  if (items.empty()) return {persistence_sentinel_item(std::string(kNoEntriesReason))};
  const JsonValue* signatures = answer->find("Signatures");
  const JsonValue* icons = answer->find("Icons");

  std::vector<PersistenceItem> rows;
  std::unordered_set<std::string> seen_keys;
  std::unordered_set<std::string> seen_paths;
  std::unordered_set<std::string> seen_labels;
  for (const JsonValue& value : items) {
    const PersistenceScriptItem item = read_script_item(value);
    if (!seen_keys.insert(persistence_item_key(item)).second) continue;
    if (!seen_paths.insert(persistence_item_path(item)).second) continue;
    const std::string kind = persistence_kind(item.source);
    if (!is_startup_application_kind(kind)) continue;
    // The label is claimed after the kind test, so an entry of another kind cannot use it up. The
    // first one wins: Sync under HKLM Run hides sync under HKCU Run.
    if (!seen_labels.insert(to_lower_full(item.label)).second) continue;
    const std::string executable = item.program ? executable_from_command(*item.program).value_or("") : "";
    const bool examinable = !executable.empty() && executable_is_examinable(executable);
    // The script keyed its records by the executable it derived itself, so both derivations must
    // agree apart from letter case, or neither the record nor the icon is found.
    const SignatureVerdict signature =
        signature_from_record(examinable ? lookup_by_path(signatures, executable) : nullptr, executable);
    const std::optional<std::int64_t> age = executable.empty() ? std::nullopt : binary_age_days(executable);
    PersistenceItem row = assemble_persistence_row(item, kind, executable, signature, age, map);
    row.isStartupApplication = true;
    if (examinable) {
      if (const JsonValue* icon = lookup_by_path(icons, executable);
          icon != nullptr && icon->is_string() && !icon->as_string().empty())
        row.iconDataUrl = "data:image/png;base64," + icon->as_string();
    }
    rows.push_back(std::move(row));
  }
  // Reached when the script gave entries but none was of a startup application kind.
  if (rows.empty()) return {persistence_sentinel_item(std::string(kNoEntriesReason))};
  sort_by_risk(rows);
  return rows;
}

std::vector<PersistenceItem> startup_applications_windows() {
  return startup_applications_from(powershell_run(kStartupApplicationsScript, {}, kStartupApplicationsTimeoutSecs));
}

}  // namespace velk::posture

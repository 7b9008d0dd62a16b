// One autostart entry as both autostart inventories describe it, the reading
// of what their collection scripts print, and the report-only risk rules
// that judge an entry. Nothing here changes the machine; the only things it
// reads are file metadata and the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"

namespace velk::posture {

using JsonValue = json::Value;

// One row of an inventory.
struct PersistenceItem {
  std::string path;                   // where the entry lives; fixed texts for sentinel rows
  std::string label;                  // "[" + source + "] " + the entry's label
  std::optional<std::string> program; // the recorded command line or target
  bool runAtLoad = false;
  bool keepAlive = false;
  bool signed_ = false;               // the executable's Authenticode status is Valid
  std::optional<std::string> signingAuthority;
  bool notarized = false;             // never on Windows
  bool appleSigned = false;           // a Valid signature of a Microsoft publisher
  std::optional<std::int64_t> ageDays;
  std::string risk;                   // "low", "medium" or "high"
  std::vector<std::string> reasons;
  std::string name;
  std::string sourceKind;             // a kind word, or "sentinel"
  std::optional<bool> enabled;        // Task Manager state; startup applications only
  std::string startupImpact = "not_measured";
  std::optional<std::string> iconDataUrl;
  bool isStartupApplication = false;
  bool operator==(const PersistenceItem&) const = default;
};

// The paths of the row that stands in for an inventory with nothing to show
// and of the row that follows the first kPersistenceInventoryCap rows of the
// audit. Readers of the rows skip both by their path.
inline constexpr std::string_view kPersistenceAuditSentinel = "persistence-audit";
inline constexpr std::string_view kPersistenceAuditCapSentinel = "persistence-audit-cap";
inline constexpr std::size_t kPersistenceInventoryCap = 500;

inline bool is_persistence_sentinel(const PersistenceItem& row) {
  return row.path == kPersistenceAuditSentinel || row.path == kPersistenceAuditCapSentinel;
}

// The reasons of the one-row answers.
inline constexpr std::string_view kNoEntriesReason =
    "Unavailable: persistence enumeration returned no entries. No entries invented.";
inline constexpr std::string_view kWorkerFailedReason = "Unavailable: persistence worker failed. No entries invented.";
// "Unavailable: persistence enumeration failed (" + what + "). No entries invented."
std::string enumeration_failed_reason(std::string_view what);

// One entry as a collection script prints it, read leniently (never refused).
struct PersistenceScriptItem {
  std::string source;                 // "?" when not a string
  std::string path;                   // empty when not a string
  std::string label;                  // "(unnamed)" when not a string
  std::optional<std::string> program; // only a non-empty string
  bool runAtLoad = false;
  bool keepAlive = false;
};
PersistenceScriptItem read_script_item(const JsonValue& value);

// The elements of the list `key` of a script answer: none when it is
// missing (or null), the one value when it is not an array.
std::vector<JsonValue> list_member(const JsonValue& answer, std::string_view key);
inline std::vector<JsonValue> script_items(const JsonValue& answer) { return list_member(answer, "Items"); }

// The Task Manager startup states by lower-cased, trimmed name: a record
// with a blank name or a non-boolean "Enabled" is skipped, and one disabled
// record of a name wins over any enabled one.
using StartupApprovedMap = std::map<std::string, bool>;
StartupApprovedMap startup_approved_map(const std::vector<JsonValue>& records);

// "run_key", "startup_folder", "scheduled_task", "service", "wmi" or "unknown".
std::string persistence_kind(std::string_view source);
bool is_startup_application_kind(std::string_view kind);

// The executable a command line starts: the text between a leading pair of
// double quotes, or its first white-space-separated word with double quotes
// stripped from its ends; nothing for blank text or an unclosed quote.
// Variables are not expanded and no search path is consulted.
std::optional<std::string> executable_from_command(std::string_view command);

// Whether an executable name may be examined at all (its metadata read, its
// signature checked, its icon extracted): a local absolute path of this
// machine (the file facility's answer) with no unexpanded %VARIABLE%. UNC
// and device paths would make the machine connect to another one and offer
// the user's sign-in; relative names would be looked up in whatever folder
// the program works in.
bool executable_is_examinable(std::string_view executable);
// An examinable executable whose metadata (links followed) can be read.
bool executable_exists(std::string_view executable);

// Whole days from `mtime_secs` to `now_secs` (both whole seconds since
// 1970), truncated toward zero; negative for a time in the future, nothing
// for a modification time before 1970.
std::optional<std::int64_t> age_days_between(std::int64_t mtime_secs, std::int64_t now_secs);
// The age of an examinable file's last modification by the wall clock;
// nothing when it is not examinable or its metadata cannot be read.
std::optional<std::int64_t> binary_age_days(std::string_view path);

// What is known of an entry's signature.
struct SignatureVerdict {
  bool checked = false;
  bool valid = false;
  bool microsoft = false;  // a valid signature of a Microsoft publisher
  std::optional<std::string> authority;
};

// The facts the risk rules judge.
struct RiskFacts {
  std::string_view source;
  std::string_view label;
  std::optional<std::string_view> program;  // absent or not empty
  std::string_view executable;              // empty when there is none
  std::optional<std::int64_t> ageDays;
  SignatureVerdict signature;
  bool keepAlive = false;
};

struct RiskAssessment {
  std::string level;
  std::vector<std::string> reasons;
};
RiskAssessment assess_persistence_risk(const RiskFacts& facts);

// Enabled (true), disabled (false), or no state for a row that is not a
// startup application.
std::optional<bool> startup_approved_state(std::string_view kind, std::string_view label,
                                           const StartupApprovedMap& map);

// The last path component of `name` without its last extension; empty when
// there is no component.
std::string label_file_stem(std::string_view name);

// One row from a script item and what was learnt about it.
PersistenceItem assemble_persistence_row(const PersistenceScriptItem& item, std::string_view kind,
                                         std::string_view executable, const SignatureVerdict& signature,
                                         std::optional<std::int64_t> age_days, const StartupApprovedMap& map);

// The "persistence-audit" row carrying one reason.
PersistenceItem persistence_sentinel_item(std::string reason);
// The row that follows the first kPersistenceInventoryCap rows.
PersistenceItem persistence_cap_item();

// Sorts stably: "high", then "medium", then everything else.
void sort_by_risk(std::vector<PersistenceItem>& rows);

// De-duplication shared by both inventories: an item's key and its path
// (the item's path, or source + "\" + label when the script gave none).
std::string persistence_item_key(const PersistenceScriptItem& item);
std::string persistence_item_path(const PersistenceScriptItem& item);

// The row list as a compact JSON array.
std::string persistence_rows_json(const std::vector<PersistenceItem>& rows);

}  // namespace velk::posture

template <>
struct velk::json::RecordShape<velk::posture::PersistenceItem> {
  using T = velk::posture::PersistenceItem;
  static constexpr std::string_view name = "PersistenceItem";
  static constexpr auto fields = std::tuple{
      field("path", &T::path),
      field("label", &T::label),
      nullable_field("program", &T::program),
      field("runAtLoad", &T::runAtLoad),
      field("keepAlive", &T::keepAlive),
      field("signed", &T::signed_),
      nullable_field("signingAuthority", &T::signingAuthority),
      field("notarized", &T::notarized),
      field("appleSigned", &T::appleSigned),
      nullable_field("ageDays", &T::ageDays),
      field("risk", &T::risk),
      field("reasons", &T::reasons),
      field("name", &T::name),
      field("sourceKind", &T::sourceKind),
      optional_field("enabled", &T::enabled),
      field("startupImpact", &T::startupImpact),
      optional_field("iconDataUrl", &T::iconDataUrl),
      field("isStartupApplication", &T::isStartupApplication)};
};

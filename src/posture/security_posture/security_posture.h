// The posture checks that the threat checks read: the autostart audit and
// Microsoft Defender's recorded detections, both through PowerShell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanning/rules/rules.h"
#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::posture {

// One autostart entry: where it is recorded, its display name and the
// program it starts.
struct PersistenceRow {
  std::string path;
  std::string label;
  std::optional<std::string> program;
};

// The script of the autostart audit (Run keys of the machine and the user,
// the two Startup folders and the scheduled tasks' programs).
extern const std::string_view kPersistenceAuditScript;

// The autostart entries; none when PowerShell is missing or answers nothing
// usable.
std::vector<PersistenceRow> persistence_audit_windows();
// Reads the audit's answer: one row object or an array of them; rows without
// a text path or label are dropped.
std::vector<PersistenceRow> persistence_rows_from_json(const JsonValue& value);

// One row of the persistence inventory: an autostart entry with the risk
// word and reasons the audit gave it (none when it did not judge the entry),
// or one of the two sentinel rows below.
struct PersistenceItem {
  std::string path;
  std::string label;
  std::optional<std::string> program;
  std::optional<std::string> risk;  // "low", "medium" or "high"
  std::vector<std::string> reasons;
  bool operator==(const PersistenceItem&) const = default;
};

// The path of the one row of an inventory that could enumerate nothing, and
// of the row that follows the first kPersistenceInventoryCap rows.
inline constexpr std::string_view kPersistenceAuditSentinel = "persistence-audit";
inline constexpr std::string_view kPersistenceAuditCapSentinel = "persistence-audit-cap";
inline constexpr std::size_t kPersistenceInventoryCap = 500;

// The autostart audit as an inventory that never fails and is never empty:
// at most 500 entries (then the cap row), or only the "persistence-audit"
// row (risk "medium") whose reason says why nothing was listed.
std::vector<PersistenceItem> persistence_inventory();
// The inventory of one answer of the audit script (or of its failure).
std::vector<PersistenceItem> persistence_inventory_from(const Result<JsonValue>& answer);

// One row of Get-MpThreatDetection as the detection and history scripts give
// it. The detection script prints four fields (ThreatName, Resources, Action,
// InitialDetection); the history script leaves Action out. A row given as an
// array is read by position in its own form's order.
struct DefenderRow {
  std::optional<std::string> threat_name;
  std::optional<std::string> resources;
  std::optional<std::string> action;
  std::optional<std::string> initial_detection;
};

// Which script printed the rows.
enum class DefenderRowForm { WithAction, WithoutAction };

// What one detection query printed: its rows, or the cmdlet's own error.
struct DefenderQuery {
  std::vector<DefenderRow> rows;
  std::optional<std::string> error;  // present and not empty when the cmdlet threw
};

// Reads {Rows, Error} or a bare array of rows (a single row object counts as
// one row); fails when the shape is neither, or when any row repeats a key or
// holds a value that is neither text nor null.
Result<DefenderQuery> defender_query_from_json(const JsonValue& value,
                                               DefenderRowForm form = DefenderRowForm::WithAction);

// The rows of the protection-history query (the form without Action).
inline Result<DefenderQuery> defender_history_rows(const JsonValue& value) {
  return defender_query_from_json(value, DefenderRowForm::WithoutAction);
}

// One "defender-" hit per row with a threat name, in row order; each hit
// first advances `counter` and takes its number.
std::vector<ThreatHit> defender_detections_read(const std::vector<DefenderRow>& rows, std::uint64_t& counter);

}  // namespace velk::posture

template <>
struct velk::json::RecordShape<velk::posture::PersistenceRow> {
  using T = velk::posture::PersistenceRow;
  static constexpr std::string_view name = "PersistenceRow";
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("label", &T::label), optional_field("program", &T::program)};
};

template <>
struct velk::json::RecordShape<velk::posture::PersistenceItem> {
  using T = velk::posture::PersistenceItem;
  static constexpr std::string_view name = "PersistenceItem";
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("label", &T::label), optional_field("program", &T::program),
                 optional_field("risk", &T::risk), default_field("reasons", &T::reasons)};
};

template <>
struct velk::json::RecordShape<velk::posture::DefenderRow> {
  using T = velk::posture::DefenderRow;
  static constexpr std::string_view name = "Det";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{optional_field("ThreatName", &T::threat_name), optional_field("Resources", &T::resources),
                 optional_field("Action", &T::action), optional_field("InitialDetection", &T::initial_detection)};
};

// The history script's form, read into the same row.
namespace velk::posture::detail {
struct DefenderHistoryRow {
  std::optional<std::string> threat_name;
  std::optional<std::string> resources;
  std::optional<std::string> initial_detection;
};
}  // namespace velk::posture::detail

template <>
struct velk::json::RecordShape<velk::posture::detail::DefenderHistoryRow> {
  using T = velk::posture::detail::DefenderHistoryRow;
  static constexpr std::string_view name = "Det";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{optional_field("ThreatName", &T::threat_name),
                                            optional_field("Resources", &T::resources),
                                            optional_field("InitialDetection", &T::initial_detection)};
};

// The posture checks that the threat checks read: Microsoft Defender's
// recorded detections, through PowerShell.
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

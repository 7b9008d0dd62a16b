// One progress row of a multi-step check-up: the field-care visit and the
// smart scan both stream these rows to the pages as they run and return the
// whole list with their result.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"
#include "velk/base/json/writer.h"

namespace velk::maintenance {

struct StepRow {
  std::string id;       // the step's fixed identifier, e.g. "metrics"
  std::string label;    // its display name
  std::string status;   // "run" when it starts; "ok", "fail" or "skip" when it ends
  std::string summary;  // what the step is doing, or what it found
  bool operator==(const StepRow&) const = default;
};
using ProgressStep = StepRow;

// Writes the row as one object {id, label, status, summary} into `w`.
void write_step_row(const StepRow& row, json::Writer& w);
// The row as compact JSON, the payload of a progress event.
std::string step_row_json(const StepRow& row);

}  // namespace velk::maintenance

template <>
struct velk::json::RecordShape<velk::maintenance::StepRow> {
  using T = velk::maintenance::StepRow;
  static constexpr std::string_view name = "StepRow";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("label", &T::label),
                                            field("status", &T::status), field("summary", &T::summary)};
};

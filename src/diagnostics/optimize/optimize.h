// The optimisation page: a fixed menu of five maintenance insights, two of
// which carry an action, and the runner of those actions. No memory boost,
// standby-list purge, index wipe or permission reset is offered.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/records/results.h"
#include "velk/base/json/codec.h"

namespace velk::diagnostics {

struct OptimizeInsight {
  std::string id;
  std::string title;
  std::string detail;
  std::optional<std::string> actionId;
  std::string honestLabel;
  bool operator==(const OptimizeInsight&) const = default;
};

// The five rows, always in the same order.
std::vector<OptimizeInsight> optimize_insights();

// Runs the action with exactly this id (case and length count): the two DNS
// actions start ipconfig.exe from System32 through the program runner; the
// rest answer as not applicable or unknown and run nothing. Blocking.
ActionResult optimize_run(std::string_view action_id);

}  // namespace velk::diagnostics

template <>
struct velk::json::RecordShape<velk::diagnostics::OptimizeInsight> {
  using T = velk::diagnostics::OptimizeInsight;
  static constexpr std::string_view name = "OptimizeInsight";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("title", &T::title), field("detail", &T::detail),
                 nullable_field("actionId", &T::actionId), field("honestLabel", &T::honestLabel)};
};

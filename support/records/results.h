// The common answers of the command layer: ActionResult, ReclaimResult and
// PlatformHost. All are written compactly with their keys in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk {

// The answer of actions that change or open something.
struct ActionResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command;  // the outside command line started, or the command's own name
  bool operator==(const ActionResult&) const = default;
};

// The answer of every reclaim that moves paths into a quarantine set.
struct ReclaimResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command;
  std::optional<std::string> batchId;  // written as null when there is no quarantine set
  std::uint64_t bytesMoved = 0;
  std::optional<std::string> ledgerEntryId;  // left out when absent
  std::optional<std::string> comparisonId;   // left out when absent
  bool operator==(const ReclaimResult&) const = default;
};

// The answer of platform_host.
struct PlatformHost {
  std::string label;
  std::string os;
  std::string arch;
  std::string detail;
  bool operator==(const PlatformHost&) const = default;
};

// Compact JSON of an ActionResult. Writing these records cannot fail; the
// Result form is kept so callers can pass a writer error on unchanged.
velk::Result<std::string> action_result_json(const ActionResult& r);
velk::Result<std::string> reclaim_result_json(const ReclaimResult& r);
velk::Result<std::string> platform_host_json(const PlatformHost& r);

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::ActionResult> {
  static constexpr std::string_view name = "ActionResult";
  static constexpr auto fields =
      std::tuple{field("ok", &ActionResult::ok), field("summary", &ActionResult::summary),
                 field("detail", &ActionResult::detail), field("command", &ActionResult::command)};
};

template <>
struct velk::json::RecordShape<velk::ReclaimResult> {
  static constexpr std::string_view name = "ReclaimResult";
  static constexpr auto fields = std::tuple{
      field("ok", &ReclaimResult::ok),
      field("summary", &ReclaimResult::summary),
      field("detail", &ReclaimResult::detail),
      field("command", &ReclaimResult::command),
      nullable_field("batchId", &ReclaimResult::batchId),
      field("bytesMoved", &ReclaimResult::bytesMoved),
      optional_field("ledgerEntryId", &ReclaimResult::ledgerEntryId),
      optional_field("comparisonId", &ReclaimResult::comparisonId)};
};

template <>
struct velk::json::RecordShape<velk::PlatformHost> {
  static constexpr std::string_view name = "PlatformHost";
  static constexpr auto fields = std::tuple{field("label", &PlatformHost::label), field("os", &PlatformHost::os),
                                            field("arch", &PlatformHost::arch),
                                            field("detail", &PlatformHost::detail)};
};

// The integrity engine's status record and its file "dravik-status.json" in
// the engine folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dravik/report.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::dravik {

inline constexpr const char* kStatusFileName = "dravik-status.json";

struct DravikStatus {
  std::string engine;
  bool baseline_present = false;
  std::uint64_t baseline_generation = 0;
  // Nothing until an audit has run; a value that is not finite is written
  // as null too.
  std::optional<double> equilibrium;
  std::string verdict;
  std::string detail;
  std::uint64_t open_findings = 0;
  std::vector<CategoryScore> categories;
  std::string sandbox;
  bool sandbox_is_virtual_machine = false;
  bool automatic_remediation = false;
  bool process_kill_allowed = false;
  bool host_isolation_allowed = false;
  std::uint64_t updated_unix = 0;
  bool operator==(const DravikStatus&) const = default;
};

// Appends the compact JSON object (fourteen keys in order) to `out`.
void dravik_status_to_json(const DravikStatus& status, std::string& out);

// Writes dravik-status.json in `engine_folder` (created 0700 with its
// parents) through a temporary sibling renamed over it. The error text says
// what failed.
Status dravik_status_file_write(const DravikStatus& status, const std::filesystem::path& engine_folder);

// The record of dravik-status.json in `engine_folder`: the object with all
// fourteen keys (any order, other keys skipped) or the array of the fourteen
// values; nothing for a missing, unreadable or damaged file.
std::optional<DravikStatus> dravik_status_read(const std::filesystem::path& engine_folder);
// The same reading rules over a text.
std::optional<DravikStatus> dravik_status_from_text(std::string_view text);

// The field index 0..13 of a key of the record; nothing for any other key.
std::optional<std::size_t> dravik_status_field_visitor(std::string_view key);

}  // namespace velk::dravik

// Every key may be left out where the record is embedded in another record's
// file (the resident's status); dravik_status_read requires all fourteen.
template <>
struct velk::json::RecordShape<velk::dravik::DravikStatus> {
  using R = velk::dravik::DravikStatus;
  static constexpr std::string_view name = "DravikStatus";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{
      default_field("engine", &R::engine),
      default_field("baselinePresent", &R::baseline_present),
      default_field("baselineGeneration", &R::baseline_generation),
      nullable_field("equilibrium", &R::equilibrium),
      default_field("verdict", &R::verdict),
      default_field("detail", &R::detail),
      default_field("openFindings", &R::open_findings),
      default_field("categories", &R::categories),
      default_field("sandbox", &R::sandbox),
      default_field("sandboxIsVirtualMachine", &R::sandbox_is_virtual_machine),
      default_field("automaticRemediation", &R::automatic_remediation),
      default_field("processKillAllowed", &R::process_kill_allowed),
      default_field("hostIsolationAllowed", &R::host_isolation_allowed),
      default_field("updatedUnix", &R::updated_unix)};
};

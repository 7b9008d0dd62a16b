// The integrity engine's status record and its file "dravik-status.json".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::dravik {

inline constexpr const char* kStatusFileName = "dravik-status.json";

enum class Category { Process, Memory, Kernel, Files, Handles };

struct CategoryHealth {
  Category category = Category::Process;
  double weight = 0;
  double health = 0;
  bool operator==(const CategoryHealth&) const = default;
};

struct DravikStatus {
  std::string engine;
  bool baseline_present = false;
  std::uint64_t baseline_generation = 0;
  // Nothing when there is no score; a score that is not finite is written
  // as null too.
  std::optional<double> equilibrium;
  std::string verdict;
  std::string detail;
  std::uint64_t open_findings = 0;
  std::vector<CategoryHealth> categories;
  std::string sandbox;
  bool sandbox_is_virtual_machine = false;
  bool automatic_remediation = false;
  bool process_kill_allowed = false;
  bool host_isolation_allowed = false;
  std::uint64_t updated_unix = 0;
  bool operator==(const DravikStatus&) const = default;
};

// Writes the record (compact JSON) as dravik-status.json in `folder`,
// replacing the file whole. The error text says what failed.
Status dravik_status_file_write(const std::filesystem::path& folder, const DravikStatus& status);

// The record in dravik-status.json in `folder`; the error "unreadable" when
// the file is missing, too large or cannot be parsed.
Result<DravikStatus> dravik_status_read(const std::filesystem::path& folder);

}  // namespace velk::dravik

template <>
struct velk::json::EnumWords<velk::dravik::Category> {
  using C = velk::dravik::Category;
  static constexpr std::string_view name = "Category";
  static constexpr std::array words = {std::pair{C::Process, std::string_view{"process"}},
                                       std::pair{C::Memory, std::string_view{"memory"}},
                                       std::pair{C::Kernel, std::string_view{"kernel"}},
                                       std::pair{C::Files, std::string_view{"files"}},
                                       std::pair{C::Handles, std::string_view{"handles"}}};
};

template <>
struct velk::json::RecordShape<velk::dravik::CategoryHealth> {
  using R = velk::dravik::CategoryHealth;
  static constexpr std::string_view name = "CategoryHealth";
  static constexpr auto fields =
      std::tuple{field("category", &R::category), field("weight", &R::weight), field("health", &R::health)};
};

template <>
struct velk::json::RecordShape<velk::dravik::DravikStatus> {
  using R = velk::dravik::DravikStatus;
  static constexpr std::string_view name = "DravikStatus";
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

// The audit report records: categories, verdicts, findings and the report,
// with their JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/writer.h"

namespace velk::dravik {

// Data model of an integrity audit and its mapping to JSON. A report holds one overall verdict, a
// list of findings that each carry a verdict of their own, and a health score per category.
// Verdicts are built through the named factories, which pair each level with the one text that
// belongs to it. The shape and word tables after the namespace bind members and enumerators to
// their JSON keys and words, so a change to a type has to be matched there.
enum class AuditCategory : std::uint8_t { Process, Memory, Kernel, Files, Handles };

// Same order as the enumerators, so an entry's index equals its numeric value: Kernel is 2 and
// sits at index 2. A new category needs an entry here, a larger array size and a word in the
// EnumWords table.
inline constexpr std::array<AuditCategory, 5> kAuditCategories = {
    AuditCategory::Process, AuditCategory::Memory, AuditCategory::Kernel, AuditCategory::Files,
    AuditCategory::Handles};

// "Process", "Memory", "Kernel", "Files", "Handles".
std::string_view category_display_word(AuditCategory c);

// Also stored in the engine's status record, so this type serves two JSON forms. Nothing here
// bounds weight or health.
struct CategoryScore {
  AuditCategory category = AuditCategory::Process;
  double weight = 0;
  double health = 0;
  bool operator==(const CategoryScore&) const = default;
};

// The four states by severity; a higher value is worse.
enum class VerdictLevel : std::uint8_t { InBalance, Deviation, Disruption, Oblivion };

// A state and the text it carries: the reason of a deviation, the technique
// of a disruption or an oblivion; nothing for in_balance.
struct EquilibriumVerdict {
  // The members are public and nothing ties them together; only the factories keep the rule that
  // at most one text is set.
  VerdictLevel verdict = VerdictLevel::InBalance;
  std::optional<std::string> reason;
  std::optional<std::string> technique;

  // Relies on the member defaults: level InBalance and both texts empty.
  static EquilibriumVerdict in_balance() { return {}; }
  static EquilibriumVerdict deviation(std::string reason) {
    return {.verdict = VerdictLevel::Deviation, .reason = std::move(reason), .technique = std::nullopt};
  }
  static EquilibriumVerdict disruption(std::string technique) {
    return {.verdict = VerdictLevel::Disruption, .reason = std::nullopt, .technique = std::move(technique)};
  }
  static EquilibriumVerdict oblivion(std::string technique) {
    // For example, oblivion("x") gives level 3, technique "x" and no reason.
    return {.verdict = VerdictLevel::Oblivion, .reason = std::nullopt, .technique = std::move(technique)};
  }
  // The carried text; empty for in_balance.
  std::string text() const;
  // Compares the texts as well as the level, so two deviations with different reasons are unequal.
  // To compare severity alone, compare the verdict members.
  bool operator==(const EquilibriumVerdict&) const = default;
};

// "in balance", "deviation", "disruption", "oblivion".
std::string_view verdict_display_word(VerdictLevel level);

struct AuditFinding {
  AuditCategory category = AuditCategory::Process;
  EquilibriumVerdict verdict;
  std::string subject;
  // Empty when the finding names no process.
  std::optional<std::uint32_t> pid;
  bool operator==(const AuditFinding&) const = default;
};

struct AuditReport {
  std::uint64_t ts_unix = 0;
  std::uint64_t processes_audited = 0;
  EquilibriumVerdict verdict;
  std::vector<AuditFinding> findings;
  std::vector<CategoryScore> categories;
  double equilibrium = 0;
  bool cycle_complete = false;
  // Compares doubles exactly, here and inside categories; a NaN in any of them makes a report
  // unequal even to its own copy.
  bool operator==(const AuditReport&) const = default;
};

// The report as two-space indented JSON.
void audit_report_to_json(const AuditReport& report, json::Writer& out);
std::string audit_report_to_json(const AuditReport& report);

}  // namespace velk::dravik

template <>
struct velk::json::EnumWords<velk::dravik::AuditCategory> {
  using C = velk::dravik::AuditCategory;
  static constexpr std::string_view name = "AuditCategory";
  // Lower-case JSON words, distinct from the capitalised display words.
  static constexpr std::array words = {std::pair{C::Process, std::string_view{"process"}},
                                       std::pair{C::Memory, std::string_view{"memory"}},
                                       std::pair{C::Kernel, std::string_view{"kernel"}},
                                       std::pair{C::Files, std::string_view{"files"}},
                                       std::pair{C::Handles, std::string_view{"handles"}}};
};

template <>
struct velk::json::EnumWords<velk::dravik::VerdictLevel> {
  using V = velk::dravik::VerdictLevel;
  static constexpr std::string_view name = "EquilibriumVerdict";
  // The JSON word is "in_balance" with an underscore, while the display word has a space.
  static constexpr std::array words = {std::pair{V::InBalance, std::string_view{"in_balance"}},
                                       std::pair{V::Deviation, std::string_view{"deviation"}},
                                       std::pair{V::Disruption, std::string_view{"disruption"}},
                                       std::pair{V::Oblivion, std::string_view{"oblivion"}}};
};

template <>
struct velk::json::RecordShape<velk::dravik::CategoryScore> {
  using R = velk::dravik::CategoryScore;
  static constexpr std::string_view name = "CategoryScore";
  static constexpr std::string_view type_name = "DravikCategoryScore";  // beside the device assurance one
  // These keys appear in both the audit report and the status file, so renaming one changes both.
  static constexpr auto fields =
      std::tuple{field("category", &R::category), field("weight", &R::weight), field("health", &R::health)};
};

template <>
struct velk::json::RecordShape<velk::dravik::EquilibriumVerdict> {
  using R = velk::dravik::EquilibriumVerdict;
  static constexpr std::string_view name = "EquilibriumVerdict";
  // The level sits under its own "verdict" key, so a report nests it: "verdict": {"verdict":
  // "deviation", "reason": ...}.
  static constexpr auto fields = std::tuple{field("verdict", &R::verdict), optional_field("reason", &R::reason),
                                            optional_field("technique", &R::technique)};
};

template <>
struct velk::json::RecordShape<velk::dravik::AuditFinding> {
  using R = velk::dravik::AuditFinding;
  static constexpr std::string_view name = "AuditFinding";
  static constexpr auto fields = std::tuple{field("category", &R::category), field("verdict", &R::verdict),
                                            field("subject", &R::subject), nullable_field("pid", &R::pid)};
};

template <>
struct velk::json::RecordShape<velk::dravik::AuditReport> {
  using R = velk::dravik::AuditReport;
  static constexpr std::string_view name = "AuditReport";
  static constexpr auto fields =
      std::tuple{field("ts_unix", &R::ts_unix),         field("processes_audited", &R::processes_audited),
                 field("verdict", &R::verdict),         field("findings", &R::findings),
                 field("categories", &R::categories),   field("equilibrium", &R::equilibrium),
                 field("cycle_complete", &R::cycle_complete)};
};

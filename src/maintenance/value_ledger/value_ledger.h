// The value ledger: an append-only account of what the work measurably
// achieved. Every entry (entries.jsonl) rests on one before/after comparison
// (comparisons.jsonl) written first, both in the ledger folder, one compact
// JSON object a line. Lines are never rewritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/records/enums.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::value_ledger {

enum class LedgerEntryKind { Measured, Estimate, Restraint, Inconclusive, Regression };

// The domain of an entry: velk::LedgerDomain (support/records/enums.h).
using velk::LedgerDomain;

enum class ComparisonOutcome { Improved, Unchanged, Regressed, Inconclusive, NotApplicable };

// One line of comparisons.jsonl.
struct Comparison {
  std::string id;
  std::string sessionId;
  std::optional<std::string> interventionId;
  LedgerDomain domain = LedgerDomain::StorageReclaimedBytes;
  std::int64_t beforeValue = 0;
  std::int64_t afterValue = 0;
  std::string unit;
  ComparisonOutcome outcome = ComparisonOutcome::Improved;
  bool material = false;
  std::string recordedAt;
  std::string note;
  bool operator==(const Comparison&) const = default;
};

// The comparison a ledger entry derives from.
struct ComparisonRef {
  std::string comparisonId;
  std::string sessionId;
  std::optional<std::string> interventionId;
  bool operator==(const ComparisonRef&) const = default;
};

// One line of entries.jsonl.
struct LedgerEntry {
  std::string id;
  std::string recordedAt;
  LedgerEntryKind kind = LedgerEntryKind::Measured;
  LedgerDomain domain = LedgerDomain::StorageReclaimedBytes;
  std::int64_t amount = 0;
  std::string unit;
  std::string titleMetricKey;
  std::string evidenceSummary;
  std::optional<std::string> assumptionLabel;
  ComparisonRef source;
  bool operator==(const LedgerEntry&) const = default;
};

// The ledger folder (paths::ledger_root), created with its parents; a
// failure to create it shows at the first file operation.
std::filesystem::path ledger_root();
std::filesystem::path entries_path();
std::filesystem::path comparisons_path();

// prefix + "-" + Unix milliseconds + "-" + process id.
std::string new_ledger_id(std::string_view prefix);

// One compact line appended (the folder created when missing); the
// operating system's error text on failure.
Status append_comparison(const Comparison& comparison);
Status append_ledger_entry(const LedgerEntry& entry);

// The metric key of an entry whose caller gave none.
std::string default_metric_key(LedgerDomain domain, LedgerEntryKind kind);
// The metric key of a reclaiming module, by its exact name; none for others.
std::optional<std::string> reclaim_metric_key(std::string_view module);

// Records one measured reclaim of `bytes`: an "improved", material comparison
// from 0 to `bytes`, then the "measured" entry that points at it. The entry
// as written, or the error text of the append that failed (a failed
// comparison writes no entry).
Result<LedgerEntry> record_reclaim_outcome(std::string_view session_id, std::string_view intervention_id,
                                           std::int64_t bytes, std::string_view evidence_summary,
                                           const std::optional<std::string>& metric_key);

}  // namespace velk::value_ledger

template <>
struct velk::json::EnumWords<velk::value_ledger::LedgerEntryKind> {
  using K = velk::value_ledger::LedgerEntryKind;
  static constexpr std::string_view name = "LedgerEntryKind";
  static constexpr std::array words = {std::pair{K::Measured, std::string_view{"measured"}},
                                       std::pair{K::Estimate, std::string_view{"estimate"}},
                                       std::pair{K::Restraint, std::string_view{"restraint"}},
                                       std::pair{K::Inconclusive, std::string_view{"inconclusive"}},
                                       std::pair{K::Regression, std::string_view{"regression"}}};
};

template <>
struct velk::json::EnumWords<velk::value_ledger::ComparisonOutcome> {
  using O = velk::value_ledger::ComparisonOutcome;
  static constexpr std::string_view name = "ComparisonOutcome";
  static constexpr std::array words = {std::pair{O::Improved, std::string_view{"improved"}},
                                       std::pair{O::Unchanged, std::string_view{"unchanged"}},
                                       std::pair{O::Regressed, std::string_view{"regressed"}},
                                       std::pair{O::Inconclusive, std::string_view{"inconclusive"}},
                                       std::pair{O::NotApplicable, std::string_view{"notApplicable"}}};
};

template <>
struct velk::json::RecordShape<velk::value_ledger::Comparison> {
  using C = velk::value_ledger::Comparison;
  static constexpr std::string_view name = "Comparison";
  static constexpr auto fields =
      std::tuple{field("id", &C::id),           field("sessionId", &C::sessionId),
                 nullable_field("interventionId", &C::interventionId),
                 field("domain", &C::domain),   field("beforeValue", &C::beforeValue),
                 field("afterValue", &C::afterValue), field("unit", &C::unit),
                 field("outcome", &C::outcome), field("material", &C::material),
                 field("recordedAt", &C::recordedAt), field("note", &C::note)};
};

template <>
struct velk::json::RecordShape<velk::value_ledger::ComparisonRef> {
  using R = velk::value_ledger::ComparisonRef;
  static constexpr std::string_view name = "ComparisonRef";
  static constexpr auto fields = std::tuple{field("comparisonId", &R::comparisonId),
                                            field("sessionId", &R::sessionId),
                                            nullable_field("interventionId", &R::interventionId)};
};

template <>
struct velk::json::RecordShape<velk::value_ledger::LedgerEntry> {
  using E = velk::value_ledger::LedgerEntry;
  static constexpr std::string_view name = "LedgerEntry";
  static constexpr auto fields =
      std::tuple{field("id", &E::id),
                 field("recordedAt", &E::recordedAt),
                 field("kind", &E::kind),
                 field("domain", &E::domain),
                 field("amount", &E::amount),
                 field("unit", &E::unit),
                 field("titleMetricKey", &E::titleMetricKey),
                 field("evidenceSummary", &E::evidenceSummary),
                 nullable_field("assumptionLabel", &E::assumptionLabel),
                 field("source", &E::source)};
};

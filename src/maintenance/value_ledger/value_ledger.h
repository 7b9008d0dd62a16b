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
#include <vector>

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

// The sum of the "measured" (or "estimate") entries of one domain and one
// exact unit text.
struct DomainTotal {
  LedgerDomain domain = LedgerDomain::StorageReclaimedBytes;
  std::int64_t amount = 0;
  std::string unit;
  std::uint32_t entryCount = 0;
  bool operator==(const DomainTotal&) const = default;
};

struct LedgerTotals {
  std::vector<DomainTotal> measured;
  std::vector<DomainTotal> estimates;
  std::uint32_t restraintCheckCount = 0;
  std::uint32_t restraintEntryCount = 0;
  std::uint32_t inconclusiveCount = 0;
  std::uint32_t regressionCount = 0;
  std::uint32_t entryCount = 0;
  std::optional<std::uint32_t> subscriptionCostGbpMinor;  // always none
  bool operator==(const LedgerTotals&) const = default;
};

inline constexpr std::string_view kValueLedgerReason =
    "Value Ledger is live \u2014 entries derive only from classified Comparisons and completed interventions. "
    "Empty ledgers show the restraint record, never invented totals.";
inline constexpr std::string_view kEmptyLedgerMessage =
    "No ledger entries yet. After Full System Scan or a verified quarantine reclaim, this view shows an honest "
    "running account \u2014 never invented totals.";

struct ValueLedgerStatus {
  bool available = true;
  bool stub = false;
  std::string reason{kValueLedgerReason};
  std::uint32_t entryCount = 0;
  std::string ledgerPath;  // the folder, not the file
  bool operator==(const ValueLedgerStatus&) const = default;
};

// What the ledger panel shows and what handover bundles embed.
struct ValueLedgerSnapshot {
  ValueLedgerStatus status;
  std::vector<LedgerEntry> entries;  // newest first
  LedgerTotals totals;
  bool emptyIsRestraint = true;
  std::string restraintMessage;
  bool operator==(const ValueLedgerSnapshot&) const = default;
};

// The ledger folder (paths::ledger_root), created with its parents; a
// failure to create it shows at the first file operation.
std::filesystem::path ledger_root();
std::filesystem::path entries_path();
std::filesystem::path comparisons_path();

// prefix + "-" + Unix milliseconds + "-" + process id. The milliseconds are
// strictly increasing within the process (unique_stamp_ms), so that two
// recordings in one millisecond still get ids of their own.
std::string new_ledger_id(std::string_view prefix);

// One compact line appended (the folder created when missing); the
// operating system's error text on failure.
Status append_comparison(const Comparison& comparison);
Status append_ledger_entry(const LedgerEntry& entry);

// The readable entries of entries.jsonl in file order. A missing or
// unreadable file gives none. A line is skipped when it is not one
// LedgerEntry (a required key missing, a key given twice, a wrong type, an
// unknown word, an amount that is no signed 64-bit integer, text after the
// object); a line that is not UTF-8 ends the reading.
std::vector<LedgerEntry> ledger_read_entries();
// The same rules over the text of a ledger file.
std::vector<LedgerEntry> ledger_entries_from_text(std::string_view text);
// The entries newest first: by recordedAt text, byte by byte, largest first;
// equal texts keep their file order.
std::vector<LedgerEntry> list_ledger_entries();
void sort_newest_first(std::vector<LedgerEntry>& entries);

// The totals over `entries`, one entry at a time in list order (DomainTotal
// rows in the order their pair first appears).
LedgerTotals ledger_totals(const std::vector<LedgerEntry>& entries);

ValueLedgerStatus build_value_ledger_status();
// One read of the ledger: status, entries newest first, their totals and the
// restraint statement.
ValueLedgerSnapshot build_value_ledger_snapshot();
// The snapshot of entries already read, in file order.
ValueLedgerSnapshot value_ledger_snapshot_of(std::vector<LedgerEntry> entries, std::string ledger_path);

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

// Records checks run where nothing material needed doing: a "notApplicable",
// non-material comparison of "checksRun" from 0 to `checks`, then the
// "restraint" entry that points at it (metric key `metric_key` when it is not
// blank, else "visit.restraint.checks_run"). The entry as written, or the
// error text of the append that failed.
Result<LedgerEntry> record_restraint_outcome(std::string_view session_id, std::uint32_t checks,
                                             std::string_view evidence_summary,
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

template <>
struct velk::json::RecordShape<velk::value_ledger::DomainTotal> {
  using T = velk::value_ledger::DomainTotal;
  static constexpr std::string_view name = "DomainTotal";
  static constexpr auto fields = std::tuple{field("domain", &T::domain), field("amount", &T::amount),
                                            field("unit", &T::unit), field("entryCount", &T::entryCount)};
};

template <>
struct velk::json::RecordShape<velk::value_ledger::LedgerTotals> {
  using T = velk::value_ledger::LedgerTotals;
  static constexpr std::string_view name = "LedgerTotals";
  static constexpr auto fields =
      std::tuple{field("measured", &T::measured),
                 field("estimates", &T::estimates),
                 field("restraintCheckCount", &T::restraintCheckCount),
                 field("restraintEntryCount", &T::restraintEntryCount),
                 field("inconclusiveCount", &T::inconclusiveCount),
                 field("regressionCount", &T::regressionCount),
                 field("entryCount", &T::entryCount),
                 nullable_field("subscriptionCostGbpMinor", &T::subscriptionCostGbpMinor)};
};

template <>
struct velk::json::RecordShape<velk::value_ledger::ValueLedgerStatus> {
  using T = velk::value_ledger::ValueLedgerStatus;
  static constexpr std::string_view name = "ValueLedgerStatus";
  static constexpr auto fields = std::tuple{field("available", &T::available), field("stub", &T::stub),
                                            field("reason", &T::reason), field("entryCount", &T::entryCount),
                                            field("ledgerPath", &T::ledgerPath)};
};

template <>
struct velk::json::RecordShape<velk::value_ledger::ValueLedgerSnapshot> {
  using T = velk::value_ledger::ValueLedgerSnapshot;
  static constexpr std::string_view name = "ValueLedgerSnapshot";
  static constexpr auto fields =
      std::tuple{field("status", &T::status), field("entries", &T::entries), field("totals", &T::totals),
                 field("emptyIsRestraint", &T::emptyIsRestraint), field("restraintMessage", &T::restraintMessage)};
};

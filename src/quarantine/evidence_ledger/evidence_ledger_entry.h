// One line of the evidence ledger ("evidence.jsonl"): a remediation decision,
// a restore, a compaction marker or an audit event of the secret-vault tool.
//
// A line is compact JSON with all 27 keys, absent values written as null. On
// reading, `id`, `prevHash` and `entryHash` are decoded first and must all be
// present; only then are the 24 body keys read, in the order they appear,
// every other key being ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::evidence {

// Event words in code order; the code is also accepted in place of the word.
enum class EvidenceLedgerEvent : std::uint8_t {
  RemediateRefused = 0,
  RemediateQuarantined = 1,
  Restore = 2,
  Compaction = 3,
  Ossarine = 4,
};

// Keys 2 to 25 of an entry: the part over which the store computes the hash.
struct EvidenceLedgerBody {
  std::string at;
  EvidenceLedgerEvent event = EvidenceLedgerEvent::RemediateRefused;
  std::string objectKey;
  std::optional<bool> remediationEligible;
  std::optional<std::string> evidenceCompleteness;
  std::optional<std::string> verdict;
  std::optional<std::uint32_t> score;
  std::optional<std::uint32_t> presentSignalCount;
  std::optional<std::string> refusalReason;
  std::string evidenceSnapshot;
  std::optional<std::string> quarantineId;
  std::vector<std::string> relatedPathsReported;
  bool relatedPathsActioned = false;
  std::optional<bool> quarantineOk;
  std::vector<std::string> restoredPaths;
  std::string appVersion;
  std::optional<std::string> rulesetVersion;
  std::optional<std::uint32_t> compactedDroppedCount;
  std::optional<std::string> compactedTerminalHash;
  std::optional<std::string> compactedFirstId;
  std::optional<std::string> compactedLastId;
  std::optional<std::string> compactedFirstAt;
  std::optional<std::string> compactedLastAt;
  std::optional<std::string> compactedArchive;
  bool operator==(const EvidenceLedgerBody&) const = default;
};

// A whole entry. Copies (of the entry or of its body alone) are deep.
struct EvidenceLedgerEntry {
  std::string id;
  EvidenceLedgerBody body;
  std::string prevHash;
  std::string entryHash;
  bool operator==(const EvidenceLedgerEntry&) const = default;
};

inline constexpr std::string_view kArchivePrefix = "evidence-archive-";
inline constexpr std::string_view kArchiveSuffix = ".jsonl";

// One line (already trimmed) to an entry, or the reader's error text.
velk::Result<EvidenceLedgerEntry> decode_evidence_ledger_entry(std::string_view line);

// The event from its word or its code, or the reader's error text.
velk::Result<EvidenceLedgerEvent> decode_evidence_ledger_event(const json::Value& v);

// The compact line, without a line feed.
std::string encode_evidence_ledger_entry(const EvidenceLedgerEntry& e);

// Copies of the entries that are not compaction markers, in order.
std::vector<EvidenceLedgerEntry> live_entries(std::span<const EvidenceLedgerEntry> entries);
// Copies of the compaction markers, in order.
std::vector<EvidenceLedgerEntry> compaction_markers(std::span<const EvidenceLedgerEntry> entries);

// True for a file name "evidence-archive-" + anything + ".jsonl" (case-sensitive).
bool is_archive_file_name(std::string_view name);

// The archive files of `folder`, in the order the folder is read; entries
// that cannot be read and names that are not UTF-8 are left out. A folder
// that cannot be opened lists nothing.
std::vector<std::filesystem::path> list_archive_files(const std::filesystem::path& folder);

}  // namespace velk::evidence

template <>
struct velk::json::EnumWords<velk::evidence::EvidenceLedgerEvent> {
  using E = velk::evidence::EvidenceLedgerEvent;
  static constexpr std::string_view name = "EvidenceLedgerEvent";
  static constexpr bool accepts_index = true;
  static constexpr std::array words = {
      std::pair{E::RemediateRefused, std::string_view{"remediate_refused"}},
      std::pair{E::RemediateQuarantined, std::string_view{"remediate_quarantined"}},
      std::pair{E::Restore, std::string_view{"restore"}},
      std::pair{E::Compaction, std::string_view{"compaction"}},
      std::pair{E::Ossarine, std::string_view{"ossarine"}},
  };
};

template <>
struct velk::json::RecordShape<velk::evidence::EvidenceLedgerBody> {
  using T = velk::evidence::EvidenceLedgerBody;
  static constexpr std::string_view name = "EvidenceLedgerBody";
  static constexpr auto fields = std::tuple{
      field("at", &T::at),
      field("event", &T::event),
      field("objectKey", &T::objectKey),
      nullable_field("remediationEligible", &T::remediationEligible),
      nullable_field("evidenceCompleteness", &T::evidenceCompleteness),
      nullable_field("verdict", &T::verdict),
      nullable_field("score", &T::score),
      nullable_field("presentSignalCount", &T::presentSignalCount),
      nullable_field("refusalReason", &T::refusalReason),
      field("evidenceSnapshot", &T::evidenceSnapshot),
      nullable_field("quarantineId", &T::quarantineId),
      field("relatedPathsReported", &T::relatedPathsReported),
      field("relatedPathsActioned", &T::relatedPathsActioned),
      nullable_field("quarantineOk", &T::quarantineOk),
      field("restoredPaths", &T::restoredPaths),
      field("appVersion", &T::appVersion),
      nullable_field("rulesetVersion", &T::rulesetVersion),
      nullable_field("compactedDroppedCount", &T::compactedDroppedCount),
      nullable_field("compactedTerminalHash", &T::compactedTerminalHash),
      nullable_field("compactedFirstId", &T::compactedFirstId),
      nullable_field("compactedLastId", &T::compactedLastId),
      nullable_field("compactedFirstAt", &T::compactedFirstAt),
      nullable_field("compactedLastAt", &T::compactedLastAt),
      nullable_field("compactedArchive", &T::compactedArchive)};
};

template <>
struct velk::json::RecordShape<velk::evidence::EvidenceLedgerEntry> {
  using T = velk::evidence::EvidenceLedgerEntry;
  static constexpr std::string_view name = "EvidenceLedgerEntry";
  static constexpr auto fields = std::tuple{field("id", &T::id), flatten_field(&T::body),
                                            field("prevHash", &T::prevHash), field("entryHash", &T::entryHash)};
};

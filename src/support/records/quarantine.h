// The records of a quarantine set's manifest and its narrow reader view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk {

// One moved item of a quarantine set.
struct QuarantineEntry {
  std::string originalPath;
  std::string quarantinedName;
  std::uint64_t sizeBytes = 0;
  std::string reason;
  std::string module;
  std::string movedAt;
  // Optional so that "no mode recorded" stays distinct from a recorded mode of 0.
  std::optional<std::uint32_t> originalMode;  // written as null when absent
  std::optional<std::string> originalSddl;    // written as null when absent
  bool operator==(const QuarantineEntry&) const = default;
};

// The manifest of one quarantine set (manifest.json).
struct QuarantineBatch {
  std::string id;
  std::string module;
  std::string createdAt;
  std::vector<QuarantineEntry> entries;
  // A plain stored number: the record does not compute it from the entries' sizeBytes, so code
  // that fills or changes entries has to set it as well.
  std::uint64_t totalBytes = 0;
  // Compares member by member, entries in sequence: two batches with the same entries in a
  // different order are not equal.
  bool operator==(const QuarantineBatch&) const = default;
};

// Reader view of a manifest entry: only these three keys, all required.
struct ManifestEntry {
  std::string originalPath;
  std::string quarantinedName;
  std::string movedAt;
  bool operator==(const ManifestEntry&) const = default;
};

}  // namespace velk

// Ties each JSON key to a member. The quoted keys are the file format: renaming a member leaves
// manifests unchanged, while changing a quoted key makes existing manifests no longer match.
template <>
struct velk::json::RecordShape<velk::QuarantineEntry> {
  static constexpr std::string_view name = "QuarantineEntry";
  static constexpr auto fields = std::tuple{field("originalPath", &QuarantineEntry::originalPath),
                                            field("quarantinedName", &QuarantineEntry::quarantinedName),
                                            field("sizeBytes", &QuarantineEntry::sizeBytes),
                                            field("reason", &QuarantineEntry::reason),
                                            field("module", &QuarantineEntry::module),
                                            field("movedAt", &QuarantineEntry::movedAt),
                                            nullable_field("originalMode", &QuarantineEntry::originalMode),
                                            nullable_field("originalSddl", &QuarantineEntry::originalSddl)};
};

// The elements of entries take their keys from the QuarantineEntry shape above, so a change there
// changes the manifest too.
template <>
struct velk::json::RecordShape<velk::QuarantineBatch> {
  static constexpr std::string_view name = "QuarantineBatch";
  static constexpr auto fields = std::tuple{field("id", &QuarantineBatch::id),
                                            field("module", &QuarantineBatch::module),
                                            field("createdAt", &QuarantineBatch::createdAt),
                                            field("entries", &QuarantineBatch::entries),
                                            field("totalBytes", &QuarantineBatch::totalBytes)};
};

// The three keys are spelled exactly as in the QuarantineEntry shape, which is what lets this view
// read entries written through it. A key renamed in one shape has to be renamed in the other.
template <>
struct velk::json::RecordShape<velk::ManifestEntry> {
  static constexpr std::string_view name = "ManifestEntry";
  static constexpr auto fields = std::tuple{field("originalPath", &ManifestEntry::originalPath),
                                            field("quarantinedName", &ManifestEntry::quarantinedName),
                                            field("movedAt", &ManifestEntry::movedAt)};
};

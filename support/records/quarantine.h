// The records of a quarantine set: its intent journal, its manifest, the
// narrow reader views of manifest entries, and the result of the commands
// that quarantine, restore or purge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk {

// One item a batch planned to move (intent.json).
struct QuarantineIntentItem {
  std::string originalPath;
  std::string quarantinedName;
  std::uint64_t sizeBytes = 0;
  std::optional<std::uint32_t> originalMode;  // written as null when absent
  std::optional<std::string> originalSddl;    // written as null when absent
  // The text of the link, when the item is a link moved as itself; the key
  // is left out for every other item.
  std::optional<std::string> linkTarget;
  bool operator==(const QuarantineIntentItem&) const = default;
};

// The intent journal of a set being filled (intent.json).
struct QuarantineIntent {
  std::string id;
  std::string module;
  std::string reason;
  std::string createdAt;
  std::vector<QuarantineIntentItem> planned;
  std::vector<std::string> movedNames;
  bool operator==(const QuarantineIntent&) const = default;
};

// One moved item of a quarantine set.
struct QuarantineEntry {
  std::string originalPath;
  std::string quarantinedName;
  std::uint64_t sizeBytes = 0;
  std::string reason;
  std::string module;
  std::string movedAt;
  std::optional<std::uint32_t> originalMode;  // written as null when absent
  std::optional<std::string> originalSddl;    // written as null when absent
  std::optional<std::string> linkTarget;      // as in the intent; left out when absent
  bool operator==(const QuarantineEntry&) const = default;
};

// The manifest of one quarantine set (manifest.json).
struct QuarantineBatch {
  std::string id;
  std::string module;
  std::string createdAt;
  std::vector<QuarantineEntry> entries;
  std::uint64_t totalBytes = 0;
  bool operator==(const QuarantineBatch&) const = default;
};

// Reader view of a manifest entry: only these three keys, all required.
struct ManifestEntry {
  std::string originalPath;
  std::string quarantinedName;
  std::string movedAt;
  bool operator==(const ManifestEntry&) const = default;
};

// Reader view of a manifest entry used by restores: only these two keys.
struct QuarantineEntryName {
  std::string originalPath;
  std::string quarantinedName;
  bool operator==(const QuarantineEntryName&) const = default;
};

// The answer of the commands that quarantine, restore or purge a set.
struct QuarantineActionResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command;
  std::optional<std::string> quarantineId;  // written as null when absent
  bool operator==(const QuarantineActionResult&) const = default;
};

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::QuarantineIntentItem> {
  static constexpr std::string_view name = "QuarantineIntentItem";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("originalPath", &QuarantineIntentItem::originalPath),
                                            field("quarantinedName", &QuarantineIntentItem::quarantinedName),
                                            field("sizeBytes", &QuarantineIntentItem::sizeBytes),
                                            nullable_field("originalMode", &QuarantineIntentItem::originalMode),
                                            nullable_field("originalSddl", &QuarantineIntentItem::originalSddl),
                                            optional_field("linkTarget", &QuarantineIntentItem::linkTarget)};
};

template <>
struct velk::json::RecordShape<velk::QuarantineIntent> {
  static constexpr std::string_view name = "QuarantineIntent";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("id", &QuarantineIntent::id),
                                            field("module", &QuarantineIntent::module),
                                            field("reason", &QuarantineIntent::reason),
                                            field("createdAt", &QuarantineIntent::createdAt),
                                            field("planned", &QuarantineIntent::planned),
                                            field("movedNames", &QuarantineIntent::movedNames)};
};

template <>
struct velk::json::RecordShape<velk::QuarantineEntryName> {
  static constexpr std::string_view name = "QuarantineEntryName";
  static constexpr auto fields = std::tuple{field("originalPath", &QuarantineEntryName::originalPath),
                                            field("quarantinedName", &QuarantineEntryName::quarantinedName)};
};

template <>
struct velk::json::RecordShape<velk::QuarantineActionResult> {
  static constexpr std::string_view name = "QuarantineActionResult";
  static constexpr auto fields = std::tuple{field("ok", &QuarantineActionResult::ok),
                                            field("summary", &QuarantineActionResult::summary),
                                            field("detail", &QuarantineActionResult::detail),
                                            field("command", &QuarantineActionResult::command),
                                            nullable_field("quarantineId", &QuarantineActionResult::quarantineId)};
};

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
                                            nullable_field("originalSddl", &QuarantineEntry::originalSddl),
                                            optional_field("linkTarget", &QuarantineEntry::linkTarget)};
};

template <>
struct velk::json::RecordShape<velk::QuarantineBatch> {
  static constexpr std::string_view name = "QuarantineBatch";
  static constexpr auto fields = std::tuple{field("id", &QuarantineBatch::id),
                                            field("module", &QuarantineBatch::module),
                                            field("createdAt", &QuarantineBatch::createdAt),
                                            field("entries", &QuarantineBatch::entries),
                                            field("totalBytes", &QuarantineBatch::totalBytes)};
};

template <>
struct velk::json::RecordShape<velk::ManifestEntry> {
  static constexpr std::string_view name = "ManifestEntry";
  static constexpr auto fields = std::tuple{field("originalPath", &ManifestEntry::originalPath),
                                            field("quarantinedName", &ManifestEntry::quarantinedName),
                                            field("movedAt", &ManifestEntry::movedAt)};
};

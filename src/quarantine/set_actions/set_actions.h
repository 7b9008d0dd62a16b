// What the user does with quarantine sets besides moving and restoring:
// previewing a move, listing and exporting the sets, giving an item without
// a known origin a place to go back to, and deleting a set or one item for
// good (with consent and a confirmation token bound to exactly that set or
// item). Every manifest change runs under the set folder's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/records/quarantine.h"
#include "support/records/results.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::quarantine {

struct QuarantinePlanItem {
  std::string path;
  std::uint64_t sizeBytes = 0;
  std::string reason;
  bool allowed = false;
  std::string note;
  bool operator==(const QuarantinePlanItem&) const = default;
};

struct QuarantinePlan {
  std::vector<QuarantinePlanItem> items;
  std::uint64_t totalBytes = 0;
  std::uint32_t allowedCount = 0;
  std::uint32_t refusedCount = 0;
  bool operator==(const QuarantinePlan&) const = default;
};

struct QuarantineMetadataExport {
  std::string exportedAt;
  std::string fileContents;
  std::vector<QuarantineBatch> batches;
};

// A preview of quarantine_batch_move: nothing is created, moved or written.
QuarantinePlan quarantine_plan(const std::vector<std::string>& paths, std::string_view reason);

// Imports what the behaviour response left in its hold as quarantine sets,
// so that readers of the sets see them. A failure is written to standard
// error as one line and otherwise ignored.
void import_held_items();

// Every set under the quarantine root whose manifest reads, newest
// `createdAt` first (equal stamps keep the folder order).
std::vector<QuarantineBatch> read_quarantine_sets();

// The newest 40 sets, after the hold import, the recovery pass of the sets,
// the owner-only restriction of the root and the sealing sweep.
std::vector<QuarantineBatch> quarantine_list_batches();

// Every set, without file contents, as two-space indented JSON; reasons
// that name a detection engine read "Detected as harmful software.".
Result<std::string> quarantine_export_metadata();

// The reason as the export shows it.
std::string export_reason(std::string_view reason);

// Gives the item `quarantined_name` of the set, which has no original
// location, the checked `destination` as its original location.
Status quarantine_set_restore_location(std::string_view batch_id, std::string_view quarantined_name,
                                       std::string_view destination);

// Deletes the set with everything in it.
ReclaimResult purge_quarantine_set(std::string_view batch_id, bool consent, std::string_view token);

// Deletes one item of the set (a folder item with its contents) and its
// manifest entries; the set goes too when it was its last item.
ReclaimResult purge_quarantine_entry(std::string_view batch_id, std::string_view quarantined_name, bool consent,
                                     std::string_view token);

}  // namespace velk::quarantine

template <>
struct velk::json::RecordShape<velk::quarantine::QuarantinePlanItem> {
  using T = velk::quarantine::QuarantinePlanItem;
  static constexpr std::string_view name = "QuarantinePlanItem";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("sizeBytes", &T::sizeBytes),
                                            field("reason", &T::reason), field("allowed", &T::allowed),
                                            field("note", &T::note)};
};

template <>
struct velk::json::RecordShape<velk::quarantine::QuarantinePlan> {
  using T = velk::quarantine::QuarantinePlan;
  static constexpr std::string_view name = "QuarantinePlan";
  static constexpr auto fields = std::tuple{field("items", &T::items), field("totalBytes", &T::totalBytes),
                                            field("allowedCount", &T::allowedCount),
                                            field("refusedCount", &T::refusedCount)};
};

template <>
struct velk::json::RecordShape<velk::quarantine::QuarantineMetadataExport> {
  using T = velk::quarantine::QuarantineMetadataExport;
  static constexpr std::string_view name = "QuarantineMetadataExport";
  static constexpr auto fields = std::tuple{field("exportedAt", &T::exportedAt),
                                            field("fileContents", &T::fileContents), field("batches", &T::batches)};
};

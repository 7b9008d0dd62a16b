// The system-restore page's records. This build does not manage restore
// points on Windows: the scan and every action answer fixed records that say
// so, and nothing on the machine is read or changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk::diagnostics {

// One entry in a scan's snapshot list. Neither scan function of this build creates any.
struct RestoreSnapshot {
  std::string id;
  std::string kind;
  std::string label;
  std::string date;
  std::string detail;
  // False unless set, so an entry doesn't claim that it can be deleted by default.
  bool deletable = false;
  bool operator==(const RestoreSnapshot&) const = default;
};

// The defaults describe a failed scan that supports nothing, so code that fills a record has to
// switch on what holds.
struct SystemRestoreScan {
  bool ok = false;
  std::string summary;
  std::string platformNote;
  std::vector<RestoreSnapshot> snapshots;
  // Held apart from the vector and not computed from it, so code that adds snapshots must set this
  // as well. Both scan functions leave the list empty and the count at 0.
  std::uint32_t snapshotCount = 0;
  // The three flags are independent of `ok`: the regular scan of this build has `ok` true and all
  // three false.
  bool createSupported = false;
  bool deleteSupported = false;
  bool restoreSupported = false;
  std::string restoreGuidance;
  std::string offerBeforeHighImpact;
  // RFC 3339 text from the clock helper, set by both the regular and the failed scan.
  std::string scannedAt;
  // Compares scannedAt too, so two scans that are otherwise alike differ when taken at different
  // times.
  bool operator==(const SystemRestoreScan&) const = default;
};

// What the caller asks for. The action function of this build takes it but reads none of its
// fields.
struct SystemRestoreActionRequest {
  std::string action;
  std::optional<std::string> snapshotId;
  // False by default, so a request built without setting it counts as not confirmed.
  bool confirmed = false;
  std::optional<std::string> note;
  bool operator==(const SystemRestoreActionRequest&) const = default;
};

// Built by position in system_restore.cpp, so the order of members matters: swapping two strings,
// such as summary and detail, would still compile but put the texts in the wrong fields.
struct SystemRestoreActionResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command;
  // True by default and in both action answers, as neither one changes anything.
  bool dryRun = true;
  // This id and the next stay empty in both action answers.
  std::optional<std::string> ledgerEntryId;
  std::optional<std::string> comparisonId;
  bool operator==(const SystemRestoreActionResult&) const = default;
};

// The scan this build answers, taken now.
SystemRestoreScan system_restore_scan_record();
// The scan when its worker failed: "System restore scan failed: " + `what`.
SystemRestoreScan system_restore_scan_failed(std::string_view what);
// Whatever the request says: the unavailable answer.
SystemRestoreActionResult system_restore_action_record(const SystemRestoreActionRequest& request);
// The action's counterpart to the failed scan: `what` is appended to the summary, and the detail
// stays empty.
SystemRestoreActionResult system_restore_action_failed(std::string_view what);

}  // namespace velk::diagnostics

template <>
struct velk::json::RecordShape<velk::diagnostics::RestoreSnapshot> {
  using T = velk::diagnostics::RestoreSnapshot;
  static constexpr std::string_view name = "RestoreSnapshot";
  // Ties each JSON key to a member. A member added to the struct needs an entry here as well, or
  // it stays out of the JSON.
  static constexpr auto fields = std::tuple{field("id", &T::id),         field("kind", &T::kind),
                                            field("label", &T::label),   field("date", &T::date),
                                            field("detail", &T::detail), field("deletable", &T::deletable)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::SystemRestoreScan> {
  using T = velk::diagnostics::SystemRestoreScan;
  static constexpr std::string_view name = "SystemRestoreScan";
  // Lists the count beside the list itself, so a reader of the JSON gets both as they were set,
  // with no check that they agree.
  static constexpr auto fields = std::tuple{
      field("ok", &T::ok),
      field("summary", &T::summary),
      field("platformNote", &T::platformNote),
      field("snapshots", &T::snapshots),
      field("snapshotCount", &T::snapshotCount),
      field("createSupported", &T::createSupported),
      field("deleteSupported", &T::deleteSupported),
      field("restoreSupported", &T::restoreSupported),
      field("restoreGuidance", &T::restoreGuidance),
      field("offerBeforeHighImpact", &T::offerBeforeHighImpact),
      field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::SystemRestoreActionRequest> {
  using T = velk::diagnostics::SystemRestoreActionRequest;
  static constexpr std::string_view name = "SystemRestoreActionRequest";
  // The snapshot id and the note are the members that may be absent, hence optional_field; action
  // and confirmed are plain fields.
  static constexpr auto fields = std::tuple{field("action", &T::action), optional_field("snapshotId", &T::snapshotId),
                                            field("confirmed", &T::confirmed), optional_field("note", &T::note)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::SystemRestoreActionResult> {
  using T = velk::diagnostics::SystemRestoreActionResult;
  static constexpr std::string_view name = "SystemRestoreActionResult";
  // The keys match the member names exactly, including the camel case, so renaming a member alone
  // leaves the JSON unchanged.
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok),           field("summary", &T::summary),
                 field("detail", &T::detail),   field("command", &T::command),
                 field("dryRun", &T::dryRun),   optional_field("ledgerEntryId", &T::ledgerEntryId),
                 optional_field("comparisonId", &T::comparisonId)};
};

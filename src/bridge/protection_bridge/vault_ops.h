/*
 * Declares the commands, the fixed texts they use and the records they answer with, and gives each
 * record a RecordShape so the JSON codec can carry it. Commands that need the bridge return a
 * Result whose error is a text. quarantine_age_report_at needs neither bridge nor clock, so it
 * returns a plain report, and quarantine_age_report feeds it the ledger and the current time.
 * Purge receives its token check as a function pointer, which keeps token handling out of the
 * vault code.
 */
#pragma once
// The engine vault that the bridge owns, as the pages look after it: list,
// restore with a digest check, purge with consent, quarantine of a blocked
// path, ledger reconciliation, ages, and known-bad digest enrolment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/engine/vault.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::bridge {

// Answered before the token is looked at.
inline constexpr std::string_view kPurgeConsentRefused =
    "permanent quarantine destroy refused: consent=false (ConfirmModal required)";
inline constexpr std::string_view kAgeStatement =
    "Informational ages only \u2014 no automatic purge; consent still required for destroy.";
// The length is counted after trimming; 64 characters that are not hex get this text too.
inline constexpr std::string_view kDigestRefused = "sha256_hex must be 64 hex chars";
// Code that issues purge tokens has to build the same subject, prefix and id, for the check to
// match.
inline constexpr std::string_view kPurgeSubjectPrefix = "av-stall:";

// One vault item as the commands answer it.
struct StallRecordView {
  std::string id;
  std::string original;
  std::string stalled;
  std::string sha256;
  std::string verdict;
  std::uint32_t score = 0;
  // Unix seconds, the unit the age report subtracts from `now`.
  std::uint64_t when = 0;
  bool destroyed = false;
  // Empty when the record has no restore target; the shape below therefore makes it the one
  // nullable field.
  std::optional<std::string> restoredTo;
};
StallRecordView serialize_stall_record(const engine::StallRecord& r);

// Each ledger row falls into one of present, missing or destroyed, so the three add up to rows
// unless a count saturates.
struct QuarantineReconcileReport {
  std::uint32_t rows = 0;
  std::uint32_t vaultPresent = 0;
  std::uint32_t vaultMissing = 0;
  std::uint32_t destroyed = 0;
  // One text for each missing blob, in ledger order, naming the row's id.
  std::vector<std::string> mismatches;
  // Depends on vaultMissing alone; destroyed rows do not make it false.
  bool ok = true;
};

// Destroyed rows count in rows but not in the ages. Both ages are 0 when no live row exists, and
// also for items stamped just now, so compare rows with destroyed to tell the cases apart.
struct QuarantineAgeReport {
  std::uint32_t rows = 0;
  std::uint64_t oldestAgeSecs = 0;
  std::uint64_t newestAgeSecs = 0;
  std::uint32_t destroyed = 0;
  std::string statement;
};

Result<std::vector<StallRecordView>> list_quarantine();
Result<StallRecordView> restore_quarantine_item(const std::string& id);
// The token check for the subject "av-stall:" + id, before the bridge lock:
// success uses the token up; a refusal is the answer's text.
using PurgeTokenCheck = Status (*)(std::string_view subject, std::string_view token);
Result<StallRecordView> purge_quarantine_item(const std::string& id, bool consent, const std::string& token,
                                              PurgeTokenCheck check);
Result<StallRecordView> quarantine_blocked_path(const std::string& path);
Result<QuarantineReconcileReport> reconcile_quarantine_ledger();
// Ages against `now` (Unix seconds).
QuarantineAgeReport quarantine_age_report_at(const std::vector<engine::StallRecord>& rows, std::uint64_t now);
Result<QuarantineAgeReport> quarantine_age_report();
Result<std::uint64_t> enrol_known_bad_digest(std::string_view sha256_hex);

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::StallRecordView> {
  using T = velk::bridge::StallRecordView;
  // The record's name drops the "View" of the C++ type.
  static constexpr std::string_view name = "StallRecord";
  // The strings are the JSON names, separate from the members: renaming a member can leave them
  // alone, while editing a string changes what readers receive.
  static constexpr auto fields =
      std::tuple{field("id", &T::id),         field("original", &T::original), field("stalled", &T::stalled),
                 field("sha256", &T::sha256), field("verdict", &T::verdict),   field("score", &T::score),
                 field("when", &T::when),     field("destroyed", &T::destroyed),
                 nullable_field("restoredTo", &T::restoredTo)};
};

template <>
struct velk::json::RecordShape<velk::bridge::QuarantineReconcileReport> {
  using T = velk::bridge::QuarantineReconcileReport;
  static constexpr std::string_view name = "QuarantineReconcileReport";
  static constexpr auto fields =
      std::tuple{field("rows", &T::rows),           field("vaultPresent", &T::vaultPresent),
                 field("vaultMissing", &T::vaultMissing), field("destroyed", &T::destroyed),
                 field("mismatches", &T::mismatches), field("ok", &T::ok)};
};

template <>
struct velk::json::RecordShape<velk::bridge::QuarantineAgeReport> {
  using T = velk::bridge::QuarantineAgeReport;
  static constexpr std::string_view name = "QuarantineAgeReport";
  static constexpr auto fields =
      std::tuple{field("rows", &T::rows), field("oldestAgeSecs", &T::oldestAgeSecs),
                 field("newestAgeSecs", &T::newestAgeSecs), field("destroyed", &T::destroyed),
                 field("statement", &T::statement)};
};

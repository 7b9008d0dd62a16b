// The preservation gate record of a case, its override and the backup
// evidence that a gate request carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "assurance/case_model/case_words.h"
#include "velk/base/json/codec.h"

namespace velk::assurance {

// Holds the stored result of a case's preservation gate, an optional override with its reason and
// operator, and the backup evidence that comes in with a request. The evidence and the gate record
// share seven keys with the same types, from the backup state to the honesty note, so a record can
// keep the evidence it was decided on. The decision itself is not made here; these are plain data
// types with their JSON shapes. A change to a shared key has to be made in both structs and both
// shapes.
struct PreservationOverride {
  bool acknowledged = false;
  std::string reason;
  std::string operatorName;  // JSON key "operator"
  std::string at;
  bool operator==(const PreservationOverride&) const = default;
};

// A default-constructed record is closed: its outcome is Unavailable, it does not unlock
// destructive work and it has no override. Code that opens the gate must therefore set those
// members explicitly.
struct PreservationGateRecord {
  std::string algorithmVersion;
  std::string decidedAt;
  PreservationOutcome outcome = PreservationOutcome::Unavailable;
  std::string backupState;
  std::string summary;
  std::string destinations;
  std::string latestBackup;
  // Empty means the age is not known. Check for a value before comparing with the threshold: an
  // empty optional orders below every number, so a direct "age <= threshold" would be true for an
  // unknown age.
  std::optional<double> latestBackupAgeHours;
  // Whole hours, whereas the age may have a fraction: against a threshold of 24, an age of 24.5 is
  // over the limit. Converting this value to double is exact, so the comparison loses nothing.
  std::uint32_t ageThresholdHours = 0;
  std::optional<std::string> recoverySummary;
  bool unlocksDestructive = false;
  // The presence of this object and its own acknowledged flag are two different things: an
  // override can be stored with the flag still false.
  std::optional<PreservationOverride> overrideMeta;
  std::vector<std::string> reasons;
  std::string honestyNote;
  bool operator==(const PreservationGateRecord&) const = default;
};

// Read only: the web UI builds it from the backup assurance report.
struct BackupEvidenceSnapshot {
  std::string backupState;
  std::string summary;
  std::string destinations;
  std::string latestBackup;
  // A double takes part in the defaulted equality, so it must survive being written and read
  // without rounding, and a NaN would make a snapshot unequal even to itself.
  std::optional<double> latestBackupAgeHours;
  std::uint32_t ageThresholdHours = 0;
  std::string honestyNote;
  std::string scannedAt;
  bool operator==(const BackupEvidenceSnapshot&) const = default;
};

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::PreservationOverride> {
  using T = velk::assurance::PreservationOverride;
  static constexpr std::string_view name = "PreservationOverride";
  static constexpr bool accepts_array = true;
  // All four keys use field, unlike the records below, which mix in default and nullable entries.
  static constexpr auto fields = std::tuple{field("acknowledged", &T::acknowledged), field("reason", &T::reason),
                                            field("operator", &T::operatorName), field("at", &T::at)};
};

template <>
struct velk::json::RecordShape<velk::assurance::PreservationGateRecord> {
  using T = velk::assurance::PreservationGateRecord;
  static constexpr std::string_view name = "PreservationGateRecord";
  static constexpr bool accepts_array = true;
  // The override is nested through its own shape, which is why that specialization stands above
  // this one.
  static constexpr auto fields = std::tuple{field("algorithmVersion", &T::algorithmVersion),
                                            field("decidedAt", &T::decidedAt),
                                            field("outcome", &T::outcome),
                                            field("backupState", &T::backupState),
                                            field("summary", &T::summary),
                                            default_field("destinations", &T::destinations),
                                            default_field("latestBackup", &T::latestBackup),
                                            nullable_field("latestBackupAgeHours", &T::latestBackupAgeHours),
                                            field("ageThresholdHours", &T::ageThresholdHours),
                                            nullable_field("recoverySummary", &T::recoverySummary),
                                            field("unlocksDestructive", &T::unlocksDestructive),
                                            nullable_field("overrideMeta", &T::overrideMeta),
                                            default_field("reasons", &T::reasons),
                                            default_field("honestyNote", &T::honestyNote)};
};

template <>
struct velk::json::RecordShape<velk::assurance::BackupEvidenceSnapshot> {
  using T = velk::assurance::BackupEvidenceSnapshot;
  static constexpr std::string_view name = "BackupEvidenceSnapshot";
  static constexpr bool accepts_array = true;
  // The seven keys shared with the gate record use the same helper here as there, so keep the two
  // lists in step; scannedAt belongs to the evidence alone.
  static constexpr auto fields = std::tuple{field("backupState", &T::backupState),
                                            field("summary", &T::summary),
                                            default_field("destinations", &T::destinations),
                                            default_field("latestBackup", &T::latestBackup),
                                            nullable_field("latestBackupAgeHours", &T::latestBackupAgeHours),
                                            field("ageThresholdHours", &T::ageThresholdHours),
                                            default_field("honestyNote", &T::honestyNote),
                                            default_field("scannedAt", &T::scannedAt)};
};

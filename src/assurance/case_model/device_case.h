// The device case: everything the workbench knows about one case, kept whole
// in one case file (store form) and answered whole by the case commands
// (compact form). The nested records have headers of their own; a new case
// holds none of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "assurance/case_model/case_words.h"
#include "assurance/case_model/condition_assessment.h"
#include "assurance/case_model/decisions.h"
#include "assurance/case_model/file_preservation_manifest.h"
#include "assurance/case_model/final_verification.h"
#include "assurance/case_model/preservation_gate.h"
#include "assurance/case_model/refurbishment.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"
#include "velk/base/result.h"

namespace velk::assurance {

// The strings have no absent state, so an unknown detail can only be an empty or a descriptive
// text.
struct DeviceIdentity {
  std::string manufacturer;
  std::string model;
  std::string serialPublic;
  std::string hostname;
  std::string osName;
  std::string cpu;
  std::string ramSummary;
  std::string storageSummary;
  std::string internalKey;  // the device key of the passport
  std::string hardwareUuidInternal;
  bool operator==(const DeviceIdentity&) const = default;
};

// The root record that owns its nested records by value, so copying a case copies all of them and
// no part is shared between two copies. The type enforces no link between members; code that
// changes one part also has to set updatedAt, status or copied figures where they should follow.
struct DeviceCase {
  // A new case starts at 1. The number is ordinary data here: the struct neither compares nor
  // upgrades it.
  std::uint32_t schemaVersion = 1;
  std::string caseId;
  std::string createdAt;
  std::string updatedAt;
  CaseStatus status = CaseStatus::Draft;
  CasePurpose purpose = CasePurpose::Other;
  std::string technician;
  std::string organisation;
  std::string location;
  std::string sourceReference;
  std::string notes;
  DeviceIdentity identity;
  // A bare number, not the VelkDeviceIndex struct, in spite of the name. The full index lives in
  // assessment->index, and this value is stored separately, so setting assessment->index.overall
  // to 72 does not make this 72.
  std::optional<std::uint32_t> velkDeviceIndex;
  std::string assessmentAlgorithmVersion;
  // The three intake members are separate optionals, so the type allows one to be set without the
  // others; fill them together for an intake.
  std::optional<std::string> lastIntakeMode;
  std::optional<std::string> lastIntakeAt;
  std::optional<std::string> lastIntakeSummary;
  // Each record from here to certificate is either wholly there or empty, so check before
  // dereferencing. std::optional needs the complete type, which is why their headers are included
  // and forward declarations would not do.
  std::optional<ConditionAssessment> assessment;
  std::optional<PrePurchaseDecision> prePurchase;
  std::optional<PreSaleDecision> preSale;
  std::optional<PreservationGateRecord> preservation;
  std::optional<FilePreservationManifest> filePreservation;
  std::optional<RefurbishmentChecklist> refurbishment;
  std::optional<FinalVerificationRecord> finalVerification;
  std::optional<CertificateRecord> certificate;
  // The custody text is plain strings with no presence flag: nothing recorded and recorded as
  // empty look the same.
  std::string receivedBy;
  std::string receivedFrom;
  std::string receivedAt;  // free text, never read as a time
  std::string custodyNotes;
  // Deep comparison, timestamps included: two cases that differ only in updatedAt are unequal.
  bool operator==(const DeviceCase&) const = default;
};

// The `request` argument of the custody command.
struct SetCustodyRequest {
  // Selects the case; the next four members have the same names and types as the custody members
  // of DeviceCase.
  std::string caseId;
  // Strings, not optionals: once read, the request cannot tell a key that was left out from one
  // sent as empty text.
  std::string receivedBy;
  std::string receivedFrom;
  std::string receivedAt;
  std::string custodyNotes;
  std::string operatorName;  // JSON key "operator"
  bool operator==(const SetCustodyRequest&) const = default;
};

// A case file's whole text; errors carry " at line L column C".
velk::Result<DeviceCase> deserialize_device_case(std::string_view text);
// The store form: two spaces a level, no line feed after the last brace.
std::string serialize_device_case_pretty(const DeviceCase& c);
// The compact form of command results.
std::string serialize_device_case(const DeviceCase& c);

// The identity alone, without the case around it. Its shape lists all ten members, internalKey and
// hardwareUuidInternal among them.
std::string serialize_device_identity(const DeviceIdentity& identity);
// The identity of a command argument.
velk::Result<DeviceIdentity> deserialize_device_identity(const velk::json::Value& v);

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::DeviceIdentity> {
  using T = velk::assurance::DeviceIdentity;
  static constexpr std::string_view name = "DeviceIdentity";
  static constexpr bool accepts_array = true;
  // Only manufacturer, model and serialPublic use field; the other seven use default_field. Moving
  // a member from one group to the other changes which JSON is accepted, so think of case files
  // already stored.
  static constexpr auto fields = std::tuple{
      field("manufacturer", &T::manufacturer),       field("model", &T::model),
      field("serialPublic", &T::serialPublic),       default_field("hostname", &T::hostname),
      default_field("osName", &T::osName),           default_field("cpu", &T::cpu),
      default_field("ramSummary", &T::ramSummary),   default_field("storageSummary", &T::storageSummary),
      default_field("internalKey", &T::internalKey), default_field("hardwareUuidInternal", &T::hardwareUuidInternal)};
};

template <>
struct velk::json::RecordShape<velk::assurance::DeviceCase> {
  using T = velk::assurance::DeviceCase;
  static constexpr std::string_view name = "DeviceCase";
  static constexpr bool accepts_array = true;
  // The 29 entries follow the member order of the struct. All twelve std::optional members use
  // nullable_field, and the descriptive strings use default_field. A new member needs an entry
  // here, or it will be missing from what the shape describes while operator== still compares it.
  // The nested records bring their own shapes through the included headers.
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schemaVersion),
                                            field("caseId", &T::caseId),
                                            field("createdAt", &T::createdAt),
                                            field("updatedAt", &T::updatedAt),
                                            field("status", &T::status),
                                            field("purpose", &T::purpose),
                                            default_field("technician", &T::technician),
                                            default_field("organisation", &T::organisation),
                                            default_field("location", &T::location),
                                            default_field("sourceReference", &T::sourceReference),
                                            default_field("notes", &T::notes),
                                            field("identity", &T::identity),
                                            nullable_field("velkDeviceIndex", &T::velkDeviceIndex),
                                            default_field("assessmentAlgorithmVersion", &T::assessmentAlgorithmVersion),
                                            nullable_field("lastIntakeMode", &T::lastIntakeMode),
                                            nullable_field("lastIntakeAt", &T::lastIntakeAt),
                                            nullable_field("lastIntakeSummary", &T::lastIntakeSummary),
                                            nullable_field("assessment", &T::assessment),
                                            nullable_field("prePurchase", &T::prePurchase),
                                            nullable_field("preSale", &T::preSale),
                                            nullable_field("preservation", &T::preservation),
                                            nullable_field("filePreservation", &T::filePreservation),
                                            nullable_field("refurbishment", &T::refurbishment),
                                            nullable_field("finalVerification", &T::finalVerification),
                                            nullable_field("certificate", &T::certificate),
                                            default_field("receivedBy", &T::receivedBy),
                                            default_field("receivedFrom", &T::receivedFrom),
                                            default_field("receivedAt", &T::receivedAt),
                                            default_field("custodyNotes", &T::custodyNotes)};
};

template <>
struct velk::json::RecordShape<velk::assurance::SetCustodyRequest> {
  using T = velk::assurance::SetCustodyRequest;
  static constexpr std::string_view name = "SetCustodyRequest";
  static constexpr bool accepts_array = true;
  // caseId is the only plain field entry. The last key is "operator", a C++ keyword, so it maps to
  // operatorName.
  static constexpr auto fields = std::tuple{field("caseId", &T::caseId),
                                            default_field("receivedBy", &T::receivedBy),
                                            default_field("receivedFrom", &T::receivedFrom),
                                            default_field("receivedAt", &T::receivedAt),
                                            default_field("custodyNotes", &T::custodyNotes),
                                            default_field("operator", &T::operatorName)};
};

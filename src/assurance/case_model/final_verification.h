// The final verification of a case (its before and after measurements and the
// comparison rows), the certificate, and the request that completes a
// verification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "assurance/case_model/case_words.h"
#include "velk/base/json/codec.h"

namespace velk::assurance {

// Holds the measurements taken before and after work on a case, the rows that compare them, the
// certificate and the completion request, and maps each of them to JSON. The types hold data only:
// scores, grades and outcomes are worked out elsewhere and stored here. A final verification
// record nests a before side, an optional after side and the comparison rows, and each side nests
// its own dimension list. The RecordShape specializations after the namespace pair each JSON key
// with a member pointer, so a new member needs an entry there as well as in its struct.
struct VerificationDimensionSnapshot {
  std::string id;
  std::string label;
  // An empty score is not the same as 0: the defaulted comparison treats them as different, and
  // the JSON entry is a nullable one. Test for a value before using it, because an empty optional
  // also orders below every score, 0 included.
  std::optional<std::uint32_t> score;
  bool available = false;
  std::optional<std::string> unavailableReason;
  std::string statusLabel;
  bool operator==(const VerificationDimensionSnapshot&) const = default;
};

// One side of the comparison. The same type serves for before and after, so a field added here
// appears on both sides of a record.
struct VerificationSideSnapshot {
  std::string capturedAt;
  std::optional<std::string> intakeMode;
  std::string algorithmVersion;
  // The index, its flag and the reason are three separate members, and the struct does not derive
  // one from another. Code that fills a side has to set them together.
  std::optional<std::uint32_t> deviceIndex;
  bool indexAvailable = false;
  std::optional<std::string> indexUnavailableReason;
  // Both grades start as Ungraded and the risk as Unknown, so a side that was never filled in does
  // not look like a graded one.
  ConditionGrade technicalGrade = ConditionGrade::Ungraded;
  ConditionGrade cosmeticGrade = ConditionGrade::Ungraded;
  OverallRisk overallRisk = OverallRisk::Unknown;
  // Comparison is by position: two sides with the same dimensions in a different order are not
  // equal.
  std::vector<VerificationDimensionSnapshot> dimensions;
  // The initializers on the two counts matter, because a plain integer member of a
  // default-constructed local would otherwise hold an indeterminate value.
  std::uint32_t criticalFlagCount = 0;
  std::uint32_t highFlagCount = 0;
  bool operator==(const VerificationSideSnapshot&) const = default;
};

// One comparison row, holding copies of both sides' values for a dimension, so it can be read
// without looking up either side. Changing a side later does not update the rows.
struct VerificationDeltaRow {
  std::string id;
  std::string label;
  std::optional<std::uint32_t> beforeScore;
  std::optional<std::uint32_t> afterScore;
  bool beforeAvailable = false;
  bool afterAvailable = false;
  // Signed, unlike the two scores, so it can hold a fall as well as a rise. Take care with the
  // arithmetic: in uint32_t, 55 - 70 wraps to 4294967281, which becomes -15 only when converted to
  // int32_t. Empty means no difference is recorded, which is distinct from a difference of 0.
  std::optional<std::int32_t> delta;
  std::string note;
  bool operator==(const VerificationDeltaRow&) const = default;
};

// Covers both a verification in progress and a finished one. The before side is a plain member and
// so is present from the start, while the completion time, the after side and the outcome are
// optional and can stay empty until there is something to store.
struct FinalVerificationRecord {
  std::uint32_t schemaVersion = 1;
  std::string startedAt;
  std::string startedBy;
  std::optional<std::string> completedAt;
  std::string mode;
  VerificationSideSnapshot before;
  std::optional<VerificationSideSnapshot> after;
  std::vector<VerificationDeltaRow> deltas;
  // Kept optional so that "no outcome yet" needs no word of its own among the outcome values.
  std::optional<FinalVerificationOutcome> outcome;
  std::string summary;
  std::vector<std::string> reasons;
  bool operator==(const FinalVerificationRecord&) const = default;
};

// Carries its own copies of the grades, index and algorithm version instead of referring to a
// verification record, so later changes to such a record do not alter a certificate already built.
struct CertificateRecord {
  std::uint32_t schemaVersion = 1;
  std::string certificateId;
  std::string issuedAt;
  std::string issuedBy;
  std::string inspectionDate;
  std::string algorithmVersion;
  ConditionGrade technicalGrade = ConditionGrade::Ungraded;
  ConditionGrade cosmeticGrade = ConditionGrade::Ungraded;
  // As on a verification side, the index may be empty and the flag beside it is set separately.
  // This type has no member for the reason an index is unavailable.
  std::optional<std::uint32_t> deviceIndex;
  bool indexAvailable = false;
  std::string basis;
  std::string nonGuarantee;
  std::vector<std::string> outstandingRecommendations;
  std::string pdfPath;
  bool operator==(const CertificateRecord&) const = default;
};

// The `request` argument of the completion command.
struct FinalVerificationCompleteRequest {
  std::string caseId;
  std::string mode;
  std::string operatorName;  // JSON key "operator"
  bool operator==(const FinalVerificationCompleteRequest&) const = default;
};

}  // namespace velk::assurance

// This specialization comes before the one for the side that nests it. C++ requires an explicit
// specialization to be declared before any use that would instantiate the primary template, so
// keep nested types first.
template <>
struct velk::json::RecordShape<velk::assurance::VerificationDimensionSnapshot> {
  using T = velk::assurance::VerificationDimensionSnapshot;
  static constexpr std::string_view name = "VerificationDimensionSnapshot";
  static constexpr bool accepts_array = true;
  // The unqualified field helpers resolve because the specialization is a member of velk::json,
  // even though it is written at global scope. The entries hold pointers to members, not values,
  // so a single constexpr tuple serves every object of the type.
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("label", &T::label),
                                            nullable_field("score", &T::score),
                                            field("available", &T::available),
                                            nullable_field("unavailableReason", &T::unavailableReason),
                                            default_field("statusLabel", &T::statusLabel)};
};

template <>
struct velk::json::RecordShape<velk::assurance::VerificationSideSnapshot> {
  using T = velk::assurance::VerificationSideSnapshot;
  static constexpr std::string_view name = "VerificationSideSnapshot";
  static constexpr bool accepts_array = true;
  // The three optional members use nullable_field, while the grades, risk, counts and dimension
  // list use field. The entries stand in the order the members are declared.
  static constexpr auto fields = std::tuple{field("capturedAt", &T::capturedAt),
                                            nullable_field("intakeMode", &T::intakeMode),
                                            field("algorithmVersion", &T::algorithmVersion),
                                            nullable_field("deviceIndex", &T::deviceIndex),
                                            field("indexAvailable", &T::indexAvailable),
                                            nullable_field("indexUnavailableReason", &T::indexUnavailableReason),
                                            field("technicalGrade", &T::technicalGrade),
                                            field("cosmeticGrade", &T::cosmeticGrade),
                                            field("overallRisk", &T::overallRisk),
                                            field("dimensions", &T::dimensions),
                                            field("criticalFlagCount", &T::criticalFlagCount),
                                            field("highFlagCount", &T::highFlagCount)};
};

template <>
struct velk::json::RecordShape<velk::assurance::VerificationDeltaRow> {
  using T = velk::assurance::VerificationDeltaRow;
  static constexpr std::string_view name = "VerificationDeltaRow";
  static constexpr bool accepts_array = true;
  // Both scores and the difference are nullable, but the two availability flags are plain fields,
  // so a row states availability even where it has no score.
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("label", &T::label),
                                            nullable_field("beforeScore", &T::beforeScore),
                                            nullable_field("afterScore", &T::afterScore),
                                            field("beforeAvailable", &T::beforeAvailable),
                                            field("afterAvailable", &T::afterAvailable),
                                            nullable_field("delta", &T::delta),
                                            default_field("note", &T::note)};
};

template <>
struct velk::json::RecordShape<velk::assurance::FinalVerificationRecord> {
  using T = velk::assurance::FinalVerificationRecord;
  static constexpr std::string_view name = "FinalVerificationRecord";
  static constexpr bool accepts_array = true;
  // The fuzz entry reads this record alone, writes it indented and compact, and aborts unless both
  // texts read back equal. A member left out of this tuple would slip past that check, since it
  // would hold its default on both sides of the comparison.
  static constexpr auto fields =
      std::tuple{field("schemaVersion", &T::schemaVersion), field("startedAt", &T::startedAt),
                 default_field("startedBy", &T::startedBy), nullable_field("completedAt", &T::completedAt),
                 default_field("mode", &T::mode),           field("before", &T::before),
                 nullable_field("after", &T::after),        default_field("deltas", &T::deltas),
                 nullable_field("outcome", &T::outcome),    default_field("summary", &T::summary),
                 default_field("reasons", &T::reasons)};
};

template <>
struct velk::json::RecordShape<velk::assurance::CertificateRecord> {
  using T = velk::assurance::CertificateRecord;
  static constexpr std::string_view name = "CertificateRecord";
  static constexpr bool accepts_array = true;
  // The identifying fields, dates, version and grades use field; the explanatory texts, the
  // recommendations and the PDF path use default_field.
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schemaVersion),
                                            field("certificateId", &T::certificateId),
                                            field("issuedAt", &T::issuedAt),
                                            field("issuedBy", &T::issuedBy),
                                            field("inspectionDate", &T::inspectionDate),
                                            field("algorithmVersion", &T::algorithmVersion),
                                            field("technicalGrade", &T::technicalGrade),
                                            field("cosmeticGrade", &T::cosmeticGrade),
                                            nullable_field("deviceIndex", &T::deviceIndex),
                                            field("indexAvailable", &T::indexAvailable),
                                            default_field("basis", &T::basis),
                                            default_field("nonGuarantee", &T::nonGuarantee),
                                            default_field("outstandingRecommendations", &T::outstandingRecommendations),
                                            default_field("pdfPath", &T::pdfPath)};
};

template <>
struct velk::json::RecordShape<velk::assurance::FinalVerificationCompleteRequest> {
  using T = velk::assurance::FinalVerificationCompleteRequest;
  static constexpr std::string_view name = "FinalVerificationCompleteRequest";
  static constexpr bool accepts_array = true;
  // The JSON key is "operator", but that word is reserved in C++, so the member has to be called
  // operatorName. Renaming the member is harmless to the JSON; changing the string is not.
  static constexpr auto fields = std::tuple{field("caseId", &T::caseId), default_field("mode", &T::mode),
                                            default_field("operator", &T::operatorName)};
};

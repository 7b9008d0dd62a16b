// SecurityFinding and SecurityProvenance in their written form: one compact
// object whose optional keys are left out when absent. Readers also take the
// array form, which must hold all of the record's values (14 for a finding,
// 6 for a provenance), null standing for an absent one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/records/enums.h"
#include "velk/base/json/codec.h"

namespace velk {

// Where a finding came from.
struct SecurityProvenance {
  std::string sourceKind;
  std::string collectorId;
  std::optional<std::string> sourceId;
  std::optional<std::string> engine;
  std::optional<std::string> rule;
  std::optional<std::string> observedAt;
  bool operator==(const SecurityProvenance&) const = default;
};

struct SecurityFinding {
  std::string id;
  std::string title;
  std::string detail;
  std::string objectKey;
  Severity severity = Severity::Info;
  Confidence confidence = Confidence::InsufficientData;
  Verdict verdict = Verdict::Unknown;
  SecurityProvenance provenance;
  std::string createdAt;
  std::optional<std::string> family;
  std::optional<std::string> actionHint;
  std::optional<std::string> signatureNote;
  std::optional<std::string> downloadUrl;
  std::optional<bool> correlatedPersistence;
  bool operator==(const SecurityFinding&) const = default;
};

// Appends the compact JSON of `f` to `out`.
void append_security_finding(std::string& out, const SecurityFinding& f);

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::SecurityProvenance> {
  static constexpr std::string_view name = "SecurityProvenance";
  // Also read as an array holding every value in key order.
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{field("sourceKind", &SecurityProvenance::sourceKind),
                                            field("collectorId", &SecurityProvenance::collectorId),
                                            optional_field("sourceId", &SecurityProvenance::sourceId),
                                            optional_field("engine", &SecurityProvenance::engine),
                                            optional_field("rule", &SecurityProvenance::rule),
                                            optional_field("observedAt", &SecurityProvenance::observedAt)};
};

template <>
struct velk::json::RecordShape<velk::SecurityFinding> {
  static constexpr std::string_view name = "SecurityFinding";
  // Also read as an array holding every value in key order.
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{field("id", &SecurityFinding::id),
                                            field("title", &SecurityFinding::title),
                                            field("detail", &SecurityFinding::detail),
                                            field("objectKey", &SecurityFinding::objectKey),
                                            field("severity", &SecurityFinding::severity),
                                            field("confidence", &SecurityFinding::confidence),
                                            field("verdict", &SecurityFinding::verdict),
                                            field("provenance", &SecurityFinding::provenance),
                                            field("createdAt", &SecurityFinding::createdAt),
                                            optional_field("family", &SecurityFinding::family),
                                            optional_field("actionHint", &SecurityFinding::actionHint),
                                            optional_field("signatureNote", &SecurityFinding::signatureNote),
                                            optional_field("downloadUrl", &SecurityFinding::downloadUrl),
                                            optional_field("correlatedPersistence",
                                                           &SecurityFinding::correlatedPersistence)};
};

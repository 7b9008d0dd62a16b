#pragma once
// The one way in which a detection of the protection bridge, the service
// watch, the snapshot trap or the threat-hit adapter becomes a
// SecurityFinding: a pure builder over a threat hit.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "support/records/security_finding.h"
#include "velk/base/json/codec.h"

namespace velk::bridge {

// A threat hit to be turned into a finding; it reads the keys of ThreatHit,
// so a hit listed by the page can be passed back as it is.
struct ThreatHitAdaptRequest {
  std::string id;
  std::string path;
  std::string family;
  std::string severity;
  std::string engine;
  std::string rule;
  std::string detail;
  std::optional<std::string> ruleAuthor;
  std::optional<std::string> downloadUrl;
  std::optional<std::string> downloadAgent;
  std::optional<std::string> downloadDate;
  std::optional<std::string> signatureNote;
  bool correlatedPersistence = false;
};

inline constexpr std::string_view kFindingActionHint =
    "Review and quarantine with client consent if confirmed unwanted.";

// The text trimmed of Unicode white space at both ends, or nothing when
// nothing is left.
std::optional<std::string> trimmed_or_none(std::string_view text);

// The finding for `hit`, stamped `created_at`. Never fails.
SecurityFinding service_core_finding(const ThreatHitAdaptRequest& hit, std::string_view created_at);

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::ThreatHitAdaptRequest> {
  using T = velk::bridge::ThreatHitAdaptRequest;
  static constexpr std::string_view name = "ThreatHitAdaptRequest";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("path", &T::path),
                                            field("family", &T::family),
                                            field("severity", &T::severity),
                                            field("engine", &T::engine),
                                            field("rule", &T::rule),
                                            nullable_field("ruleAuthor", &T::ruleAuthor),
                                            field("detail", &T::detail),
                                            nullable_field("downloadUrl", &T::downloadUrl),
                                            nullable_field("downloadAgent", &T::downloadAgent),
                                            nullable_field("downloadDate", &T::downloadDate),
                                            field("correlatedPersistence", &T::correlatedPersistence),
                                            nullable_field("signatureNote", &T::signatureNote)};
};

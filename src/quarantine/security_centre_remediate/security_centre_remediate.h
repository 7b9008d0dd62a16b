// The security-centre remediation: the one action on a correlated threat.
// It trusts nothing the pages show: it gathers the object's signals again,
// joins and scores them, and quarantines that one file only when the user
// confirmed, the evidence is complete enough, a threat signal is present and
// the evidence ledger can record the decision. Every decision, refusal or
// quarantine, is offered to the ledger before the answer. Related paths are
// reported, never moved.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "posture/persistence/persistence_item.h"
#include "posture/security_posture/security_posture.h"
#include "quarantine/evidence_ledger/evidence_ledger_entry.h"
#include "quarantine/threat_correlation/correlate.h"
#include "support/records/quarantine.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::remediation {

using correlation::CorrelationScore;

struct RemediateRequest {
  std::string objectKey;
  bool confirmed = false;
};

struct RemediateResult {
  bool ok = false;
  bool refused = false;
  std::optional<std::string> refusalReason;
  std::string objectKey;
  std::vector<std::string> relatedPathsReported;
  bool relatedPathsActioned = false;
  std::optional<QuarantineActionResult> quarantine;
  std::optional<CorrelationScore> scored;
  std::string evidenceAttached;
  std::string command;
  bool ledgerRecorded = false;
  std::optional<std::string> ledgerEntryId;
  std::optional<std::string> ledgerError;
};

// One finding of the on-demand triage of a path: what it is about, which kind
// of source and collector found it, and its text.
struct PathTriageFinding {
  std::string objectKey;
  std::string sourceKind;
  std::string collectorId;
  std::string detail;
};

// The deep check of `path` as triage findings (a hit's engine is its source
// kind, its rule the collector).
std::vector<PathTriageFinding> score_path_risk(const std::string& path);

// What the command reaches outside itself, one call each; tests replace them.
struct RemediationServices {
  std::function<std::vector<posture::PersistenceItem>()> persistence_audit;
  std::function<std::vector<correlation::PathSignal>()> defender_detections;
  std::function<std::vector<PathTriageFinding>(const std::string&)> path_triage;
  std::function<correlation::HostSignal()> defender_host;
  // An error text when the ledger cannot take an entry now.
  std::function<std::optional<std::string>()> probe_ledger;
  // The stored entry's id, or the ledger's error text.
  std::function<Result<std::string>(const evidence::EvidenceLedgerBody&)> append_ledger;
  // The quarantine move of the listed paths with their manifest.
  std::function<QuarantineActionResult(const std::vector<std::string>&)> quarantine_move;
};

// This machine's collectors, ledger and quarantine.
RemediationServices host_remediation_services();

// The request's object against a signal's or object's text: the same file,
// that is equal text (ASCII case ignored for Windows paths), or one whole
// item of a "; "-separated resource list (Defender's "file:_" item prefix
// set aside). A text that merely contains the path never matches.
bool names_request_object(std::string_view text, std::string_view object_key);

// "objectKey=... score=Some(n) verdict=... inputs=[...]".
std::string evidence_snapshot_text(const CorrelationScore& score);

// Fills the ledger fields of `result` after one append of its entry.
RemediateResult record_remediation(RemediateResult result, const RemediationServices& services);

// A refused, recorded result.
RemediateResult remediate_refusal(const std::string& object_key, std::string reason,
                                  const std::optional<CorrelationScore>& score,
                                  std::vector<std::string> related_paths, const RemediationServices& services);

RemediateResult security_centre_remediate(const RemediateRequest& request, const RemediationServices& services);

}  // namespace velk::remediation

template <>
struct velk::json::RecordShape<velk::remediation::RemediateRequest> {
  using T = velk::remediation::RemediateRequest;
  static constexpr std::string_view name = "RemediateRequest";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("objectKey", &T::objectKey), field("confirmed", &T::confirmed)};
};

template <>
struct velk::json::RecordShape<velk::remediation::RemediateResult> {
  using T = velk::remediation::RemediateResult;
  static constexpr std::string_view name = "RemediateResult";
  static constexpr auto fields = std::tuple{field("ok", &T::ok),
                                            field("refused", &T::refused),
                                            nullable_field("refusalReason", &T::refusalReason),
                                            field("objectKey", &T::objectKey),
                                            field("relatedPathsReported", &T::relatedPathsReported),
                                            field("relatedPathsActioned", &T::relatedPathsActioned),
                                            nullable_field("quarantine", &T::quarantine),
                                            nullable_field("scored", &T::scored),
                                            field("evidenceAttached", &T::evidenceAttached),
                                            field("command", &T::command),
                                            field("ledgerRecorded", &T::ledgerRecorded),
                                            nullable_field("ledgerEntryId", &T::ledgerEntryId),
                                            nullable_field("ledgerError", &T::ledgerError)};
};

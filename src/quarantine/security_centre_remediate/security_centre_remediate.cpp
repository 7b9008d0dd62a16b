/*
 * Decides whether one requested object may be quarantined, moves it if so, and writes the outcome
 * to the evidence ledger. The request supplies just a key and a confirmation flag; the evidence is
 * gathered anew through the callbacks in RemediationServices, filtered to the key, correlated and
 * scored. A chain of checks then either refuses or lets the move go ahead. Refusals and moves
 * alike end in record_remediation, which appends the ledger entry and notes in the result whether
 * that worked. No state is kept here between calls, and host_remediation_services binds the
 * callbacks to the real machine.
 */
#include "quarantine/security_centre_remediate/security_centre_remediate.h"

#include <utility>

#include <fmt/format.h>

#include "quarantine/evidence_ledger/evidence_ledger.h"
#include "quarantine/path_guard/path_guard.h"
#include "quarantine/threat_correlation/signals.h"
#include "quarantine/threat_quarantine/threat_quarantine.h"
#include "scanning/threat_scan/threat_scan.h"
#include "support/clock.h"
#include "support/version.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::remediation {

using namespace correlation;

namespace {

constexpr std::string_view kCommand = "security_centre_remediate";
constexpr std::string_view kNoScore = "no score produced";
constexpr std::string_view kResourceSeparator = "; ";
constexpr std::string_view kDefenderFilePrefix = "file:_";

// A backslash anywhere or a leading drive letter and colon is enough: "c:/x" counts, "/home/u"
// does not.
bool looks_like_windows_path(std::string_view p) {
  return p.find('\\') != std::string_view::npos || (p.size() >= 2 && is_ascii_alpha(p[0]) && p[1] == ':');
}

// Case is ignored only when the requested key looks like a Windows path, and then for ASCII
// letters only. Slashes are not unified, so "C:/a" and "C:\a" differ.
bool same_file_text(std::string_view item, std::string_view object_key) {
  if (item.empty()) return false;
  if (item == object_key) return true;
  return looks_like_windows_path(object_key) && equals_ignore_ascii_case(item, object_key);
}

// Any text other than the three known ones, the empty one included, comes out as "None".
std::string_view capitalised_completeness(std::string_view c) {
  if (c == "limited") return "Limited";
  if (c == "partial") return "Partial";
  if (c == "full") return "Full";
  return "None";
}

std::string_view capitalised_presence(Presence p) {
  switch (p) {
    case Presence::Present: return "Present";
    case Presence::Absent: return "Absent";
    case Presence::Unknown: break;
  }
  return "Unknown";
}

// Keeps a missing score apart from a score of zero: "None" against "Some(0)".
std::string optional_score(const std::optional<std::uint32_t>& s) {
  return s ? fmt::format("Some({})", *s) : std::string("None");
}

enum class TriageChannel { Yara, Defender, Signature, Unused };

// The exact source labels are tried before the loose search for "yara" in any letter case, so a
// known label is not caught by the looser test.
TriageChannel triage_channel(const PathTriageFinding& f) {
  if (f.sourceKind == kYaraEngineLabel) return TriageChannel::Yara;
  if (f.sourceKind == "defender") return TriageChannel::Defender;
  if (f.sourceKind == "codesign" || f.sourceKind == "authenticode") return TriageChannel::Signature;
  if (to_lower_ascii(f.sourceKind).find("yara") != std::string::npos) return TriageChannel::Yara;
  if (f.collectorId.find("signature") != std::string::npos) return TriageChannel::Signature;
  return TriageChannel::Unused;
}

// Every channel supplied, each holding only what names the requested file.
CorrelationInput regather(const std::string& object_key, const RemediationServices& services) {
  // Each optional must hold a list, even an empty one, before the loops below push into it through
  // the arrow operator.
  CorrelationInput in;
  in.yara.emplace();
  in.defenderDetections.emplace();
  in.persistence.emplace();
  in.signatures.emplace();
  for (PersistenceSignal& p : persistence_signals(services.persistence_audit())) {
    const bool path_names = names_request_object(p.path, object_key);
    const bool program_names = p.program && names_request_object(*p.program, object_key);
    // One match is enough, and a signal that matches by both its path and its program is still
    // added once.
    if (path_names || program_names) in.persistence->push_back(std::move(p));
  }
  for (PathSignal& d : services.defender_detections()) {
    if (names_request_object(d.path, object_key)) in.defenderDetections->push_back(std::move(d));
  }
  for (PathTriageFinding& f : services.path_triage(object_key)) {
    // Triage may report on objects other than the one asked for; those are dropped, so that they
    // cannot count as evidence against the requested file.
    if (!names_request_object(f.objectKey, object_key)) continue;
    PathSignal s{std::move(f.objectKey), std::move(f.collectorId), std::move(f.detail)};
    switch (triage_channel(f)) {
      case TriageChannel::Yara: in.yara->push_back(std::move(s)); break;
      case TriageChannel::Defender: in.defenderDetections->push_back(std::move(s)); break;
      case TriageChannel::Signature: in.signatures->push_back(std::move(s)); break;
      case TriageChannel::Unused: break;
    }
  }
  // This signal describes the host and not a file, so it joins without the name filter.
  in.hostContext.push_back(services.defender_host());
  return in;
}

// The first object that names the key wins, by its own key or by a related path, so its objectKey
// may differ from the request. The pointer leads into `report`, which must outlive it; null means
// no match.
const CorrelationResult* requested_object(const CorrelationReport& report, const std::string& object_key) {
  for (const CorrelationResult& r : report.objects) {
    if (names_request_object(r.objectKey, object_key)) return &r;
    for (const std::string& p : r.relatedPaths)
      if (names_request_object(p, object_key)) return &r;
  }
  return nullptr;
}

std::string unchecked_keys(const CorrelationScore& score) {
  std::vector<std::string_view> keys;
  for (const auto& ch : score.inputs)
    if (!ch.available) keys.push_back(ch.key);
  return join(keys, ", ");
}

}  // namespace

// Compares whole items, never substrings: for the key "C:\b.exe" the text "file:_C:\a.exe;
// file:_C:\b.exe" matches on its second item, while "C:\b.exe.bak" does not match. The undivided
// text is tried first, so a path that itself contains "; " can still match.
bool names_request_object(std::string_view text, std::string_view object_key) {
  if (object_key.empty() || text.empty()) return false;
  if (same_file_text(text, object_key)) return true;
  std::string_view rest = text;
  for (;;) {
    const std::size_t sep = rest.find(kResourceSeparator);
    // Without a further separator this takes all that is left. After a trailing separator the last
    // item is empty, which same_file_text rejects.
    std::string_view item = rest.substr(0, sep);
    if (starts_with_ignore_ascii_case(item, kDefenderFilePrefix)) item.remove_prefix(kDefenderFilePrefix.size());
    if (same_file_text(item, object_key)) return true;
    if (sep == std::string_view::npos) return false;
    rest.remove_prefix(sep + kResourceSeparator.size());
  }
}

std::vector<PathTriageFinding> score_path_risk(const std::string& path) {
  std::vector<PathTriageFinding> out;
  for (ThreatHit& hit : threat_scan::threat_check_path(path).hits) {
    // The values are placed by position, so their order has to follow the order of the fields in
    // PathTriageFinding.
    out.push_back(PathTriageFinding{std::move(hit.path), std::move(hit.engine), std::move(hit.rule),
                                    std::move(hit.detail)});
  }
  return out;
}

std::string evidence_snapshot_text(const CorrelationScore& s) {
  std::vector<std::string> lines;
  for (const auto& ch : s.inputs) {
    lines.push_back(fmt::format("{} presence={} available={} score={} detail={}", ch.key,
                                capitalised_presence(ch.presence), ch.available, optional_score(ch.score),
                                ch.detail));
  }
  // The line break and two spaces before the first input match the separator given to join, so
  // that all input lines are indented alike.
  return fmt::format(
      "objectKey={} score={} verdict={} evidenceCompleteness={} remediationEligible={} usedWeight={}/{} "
      "presentSignalCount={} inputs=[\n  {}\n]",
      s.objectKey, optional_score(s.score), s.verdict, capitalised_completeness(s.evidenceCompleteness),
      s.remediationEligible, s.usedWeight, s.maxWeight, s.presentSignalCount, join(lines, "\n  "));
}

// Takes the result by value, builds the ledger entry from it and returns it with the ledger fields
// filled in. Call it once the outcome is final, since later changes would not reach the entry.
RemediateResult record_remediation(RemediateResult result, const RemediationServices& services) {
  evidence::EvidenceLedgerBody body;
  body.at = now_rfc3339_exact();
  // The event follows `refused` alone: a move that was tried and failed is still recorded as
  // RemediateQuarantined, with quarantineOk telling that it failed.
  body.event = result.refused ? evidence::EvidenceLedgerEvent::RemediateRefused
                              : evidence::EvidenceLedgerEvent::RemediateQuarantined;
  body.objectKey = result.objectKey;
  if (result.scored) {
    const CorrelationScore& s = *result.scored;
    body.remediationEligible = s.remediationEligible;
    body.verdict = s.verdict;
    body.score = s.score;
    body.presentSignalCount = s.presentSignalCount;
    body.evidenceCompleteness = s.evidenceCompleteness;
    body.evidenceSnapshot = "howCalculated=" + s.howCalculated + "\n" + evidence_snapshot_text(s);
  } else {
    body.evidenceSnapshot = std::string(kNoScore);
  }
  body.refusalReason = result.refusalReason;
  if (result.quarantine) {
    body.quarantineId = result.quarantine->quarantineId;
    body.quarantineOk = result.quarantine->ok;
  }
  body.relatedPathsReported = result.relatedPathsReported;
  body.relatedPathsActioned = false;
  body.appVersion = std::string(kProductVersion);
  body.rulesetVersion = std::string(evidence::kEvidenceRulesetVersion);

  // A failed append does not change `ok`, because a move has already happened by then; the caller
  // learns of it from ledgerRecorded and ledgerError. Each branch clears what the other sets, so
  // an entry id and an error do not appear together.
  auto stored = services.append_ledger(body);
  if (stored) {
    result.ledgerRecorded = true;
    result.ledgerEntryId = std::move(*stored);
    result.ledgerError.reset();
  } else {
    result.ledgerRecorded = false;
    result.ledgerEntryId.reset();
    result.ledgerError = stored.error();
  }
  return result;
}

// `score` is empty for refusals that come before scoring; the attached evidence then says that no
// score was produced. The refusal is itself written to the ledger.
RemediateResult remediate_refusal(const std::string& object_key, std::string reason,
                                  const std::optional<CorrelationScore>& score,
                                  std::vector<std::string> related_paths, const RemediationServices& services) {
  RemediateResult r;
  r.ok = false;
  r.refused = true;
  r.refusalReason = std::move(reason);
  r.objectKey = object_key;
  r.relatedPathsReported = std::move(related_paths);
  r.relatedPathsActioned = false;
  r.scored = score;
  r.evidenceAttached = score ? evidence_snapshot_text(*score) : std::string(kNoScore);
  r.command = std::string(kCommand);
  return record_remediation(std::move(r), services);
}

// The order of the checks matters: the path is validated before any evidence is gathered, and the
// ledger is probed last before the move. Each failed check returns a recorded refusal, so the move
// is reached only when all have passed.
RemediateResult security_centre_remediate(const RemediateRequest& request, const RemediationServices& services) {
  const std::string& key = request.objectKey;
  // Trimming serves this test alone; a key with blanks around it goes on unchanged.
  if (trim_white_space(key).empty()) return remediate_refusal(key, "Refused: empty objectKey.", std::nullopt, {}, services);
  if (auto guarded = quarantine::validate_quarantine_source(key); !guarded) {
    return remediate_refusal(key, "Refused by path_guard / validate_quarantine_source: " + guarded.error(),
                             std::nullopt, {}, services);
  }

  // `object` points into this report, so the report has to stay alive until the score and the
  // related paths have been taken from it.
  const CorrelationReport report = correlate_signals(regather(key, services));
  const CorrelationResult* object = requested_object(report, key);
  if (object == nullptr) {
    return remediate_refusal(key,
                             "Refused: re-gather produced no path-keyed correlation object for " + key +
                                 ". Insufficient evidence to remediate.",
                             std::nullopt, {}, services);
  }
  std::vector<std::string> related;
  for (const std::string& p : object->relatedPaths)
    if (p != key) related.push_back(p);

  // Scored before the confirmation is looked at, so that an unconfirmed request still gets the
  // score and evidence back with its refusal.
  const CorrelationScore score = correlation_channel_report(*object);
  const std::string_view completeness = capitalised_completeness(score.evidenceCompleteness);
  if (!request.confirmed) {
    return remediate_refusal(key, "Refused: confirmed=false. Remediation requires explicit ConfirmModal acknowledgement.",
                             score, related, services);
  }
  if (!score.remediationEligible) {
    return remediate_refusal(
        key,
        fmt::format("Refused: insufficient evidence. {} of 4 channels checked (used_weight {}/{}); evidence {}. "
                    "Unchecked: [{}]. remediationEligible=false \u2014 Phase 6 refuses until Partial or Full.",
                    score.checkedChannelCount, score.usedWeight, score.maxWeight, completeness, unchecked_keys(score)),
        score, related, services);
  }
  // Eligibility and findings are separate questions: enough channels may have been checked while
  // none of them holds a present signal.
  if (score.presentSignalCount == 0) {
    return remediate_refusal(key,
                             fmt::format("Refused: evidence is {} but no Present threat signals on {} \u2014 nothing to "
                                         "remediate (verdict={}).",
                                         completeness, key, score.verdict),
                             score, related, services);
  }
  const std::string snapshot = evidence_snapshot_text(score);
  // The callback returns the error text when the ledger is down and nothing when it is up, so a
  // value here means refuse.
  if (auto down = services.probe_ledger()) {
    return remediate_refusal(key,
                             "Refused: Evidence Ledger unavailable before quarantine (" + *down +
                                 "). Remediation is not performed without an audit trail.",
                             score, related, services);
  }

  // Only the requested key is moved; related paths are listed in the detail below and left where
  // they are.
  QuarantineActionResult outcome = services.quarantine_move({key});
  outcome.detail += "\n\n--- Phase 6 evidence (re-derived server-side) ---\n" + snapshot +
                    "\nrelated_paths reported (NOT actioned): " + (related.empty() ? std::string("(none)") : join(related, " | "));
  RemediateResult r;
  // Reports the move alone. It is read before `outcome` is moved into the result, just as
  // `related` is used in the detail text before it is moved.
  r.ok = outcome.ok;
  r.refused = false;
  r.objectKey = key;
  r.relatedPathsReported = std::move(related);
  r.relatedPathsActioned = false;
  r.quarantine = std::move(outcome);
  r.scored = score;
  r.evidenceAttached = snapshot;
  r.command = std::string(kCommand);
  return record_remediation(std::move(r), services);
}

RemediationServices host_remediation_services() {
  RemediationServices s;
  s.persistence_audit = [] { return posture::persistence_audit_windows(); };
  s.defender_detections = [] { return defender_detection_signals(); };
  s.path_triage = [](const std::string& path) { return score_path_risk(path); };
  s.defender_host = [] { return defender_host_signal(); };
  // Turns the probe's result round: success becomes an empty optional and a failure becomes its
  // error text, as the check before the move expects.
  s.probe_ledger = []() -> std::optional<std::string> {
    if (auto st = evidence::probe_evidence_ledger(); !st) return st.error();
    return std::nullopt;
  };
  // Passes on just the id of the stored entry, which is what record_remediation puts into
  // ledgerEntryId.
  s.append_ledger = [](const evidence::EvidenceLedgerBody& body) -> Result<std::string> {
    auto stored = evidence::evidence_ledger_append(body);
    if (!stored) return err(stored.error());
    return std::move(stored->id);
  };
  s.quarantine_move = [](const std::vector<std::string>& paths) {
    return quarantine::quarantine_move_with_manifest(paths).result();
  };
  return s;
}

}  // namespace velk::remediation

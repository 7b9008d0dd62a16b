/*
 * Turns a threat hit, whose fields are free text, into a typed security finding. Severity and
 * engine are first normalised to plain words, and confidence and verdict are then derived from
 * those words. The remaining fields are copied or trimmed, with blank ones becoming absent where
 * the finding allows it. Nothing is stored here; the caller does that.
 */
#include "bridge/protection_bridge/service_core_finding.h"

#include "scanning/rules/rules.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::bridge {
namespace {

// A word as the builder compares it: trimmed, ASCII letters lower-cased.
std::string word(std::string_view text) { return to_lower_ascii(trim_unicode_white_space(text)); }

// Matches exact lower-case words, so the input must have gone through word() first. Anything else
// gives no value, which the builder treats differently from a real "low".
std::optional<Severity> severity_word(std::string_view w) {
  if (w == "info") return Severity::Info;
  if (w == "low") return Severity::Low;
  if (w == "medium") return Severity::Medium;
  if (w == "high") return Severity::High;
  if (w == "critical") return Severity::Critical;
  return std::nullopt;
}

bool is_service_core_engine(std::string_view w) {
  return w == "servicecore" || w == "service_core" || w == "vantrel-service-core";
}

// An absent text and one of white space alone count the same.
bool is_blank(const std::optional<std::string>& text) {
  return !text || trim_unicode_white_space(*text).empty();
}

}  // namespace

std::optional<std::string> trimmed_or_none(std::string_view text) {
  const std::string_view t = trim_unicode_white_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

SecurityFinding service_core_finding(const ThreatHitAdaptRequest& hit, std::string_view created_at) {
  const std::optional<Severity> known = severity_word(word(hit.severity));
  // An unrecognised severity is filed as Low, while `known` stays empty so that the confidence can
  // show the difference.
  const Severity severity = known.value_or(Severity::Low);
  const std::string engine = word(hit.engine);
  const bool service_core = is_service_core_engine(engine);

  Confidence confidence = Confidence::Low;
  // This test comes first, so an unknown severity gives InsufficientData even for an engine that
  // would otherwise earn Medium.
  if (!known) {
    confidence = Confidence::InsufficientData;
  } else if (service_core || engine == kYaraEngineLabel || engine == "defender") {
    confidence = Confidence::Medium;
  }
  Verdict verdict = Verdict::Suspicious;
  // Malicious needs both a service core engine and a high or critical severity. " HIGH " from
  // "ServiceCore" gives Malicious with Medium confidence, while the same severity from "defender"
  // stays Suspicious.
  if (service_core && (severity == Severity::High || severity == Severity::Critical)) verdict = Verdict::Malicious;

  const std::string_view family = trim_unicode_white_space(hit.family);
  const std::string author = is_blank(hit.ruleAuthor) ? "Rule author: (not specified)" : "Rule author: " + *hit.ruleAuthor;

  SecurityFinding f;
  f.id = hit.id;
  // A blank family still yields a readable title, "Unknown indicator", although the family field
  // below is then left absent.
  f.title = std::string(family.empty() ? std::string_view("Unknown") : family) + " indicator";
  f.detail = hit.path + " \u2014 " + author + " \u2014 " + hit.detail;
  f.objectKey = hit.path;
  f.severity = severity;
  f.confidence = confidence;
  f.verdict = verdict;
  // Blank id, engine or rule texts are recorded as absent instead of as empty strings.
  f.provenance = SecurityProvenance{
      .sourceKind = "threat_hit",
      .collectorId = equals_ignore_ascii_case(hit.engine, "ServiceCore") ? "service_core" : "threat_detection",
      .sourceId = trimmed_or_none(hit.id),
      .engine = trimmed_or_none(hit.engine),
      .rule = trimmed_or_none(hit.rule),
      .observedAt = std::nullopt,
  };
  f.createdAt = std::string(created_at);
  f.family = trimmed_or_none(hit.family);
  f.actionHint = std::string(kFindingActionHint);
  f.signatureNote = hit.signatureNote;
  f.downloadUrl = hit.downloadUrl;
  f.correlatedPersistence = hit.correlatedPersistence;
  return f;
}

}  // namespace velk::bridge

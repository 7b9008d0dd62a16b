/*
 * Builds security findings from engine reports and from live stall or restore actions, and appends
 * them to the finding store. report_finding and remediation_finding only fill records, while
 * report_findings and store_controlled_finding do the storing. The time is passed in as text, so
 * one finding carries the same value as its creation and observation time.
 */
#include "scanning/controlled/controlled_findings.h"

#include <cmath>
#include <limits>

#include <velk/platform/clock.h>

#include "quarantine/findings/security_finding_store.h"
#include "support/clock.h"
#include "velk/base/json/writer.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::scanning::controlled {

namespace {

// Joins the hits as "id: detail" pairs parted by "; ", so two hits read "a: x; b: y".
std::string hit_text(const std::vector<engine::RuleHit>& hits) {
  if (hits.empty()) return "no rule hits";
  std::string out;
  for (const engine::RuleHit& h : hits) {
    if (!out.empty()) out += "; ";
    out += h.id;
    out += ": ";
    out += h.detail;
  }
  return out;
}

}  // namespace

std::string finding_time_text(std::chrono::system_clock::time_point t) { return rfc3339_exact(t, false); }

std::string finding_time_now() { return finding_time_text(platform::clock().wall_now()); }

std::string model_score_text(double v) { return velk::json::decimal_text(v); }

SecurityFinding report_finding(const engine::HouseholdReport& r, std::string_view collector, const std::string& time) {
  const std::string status = to_lower_ascii(r.status);
  const engine::RuleHit* first = r.hits.empty() ? nullptr : &r.hits.front();
  // The first hit leads: it names the id, title, rule and family. A report without hits falls back
  // to its status text for the id and title, and leaves rule and family unset.
  const std::string& lead = first != nullptr ? first->id : r.status;

  SecurityFinding f;
  // The id is built from content and lead, not from time or path, so the same digest with the same
  // first hit gives the same id on each scan. A digest that is not 64 characters long is replaced
  // by "unsigned".
  f.id = "vantrel:" + (r.sha256.size() == 64 ? r.sha256 : std::string("unsigned")) + ":" + lead;
  f.title = "Vantrel " + lead;
  f.detail = r.path + " \u2014 " + hit_text(r.hits) + " (score=" + std::to_string(r.score) +
             ", risk=" + model_score_text(r.modelScore) + ", vantrel_verdict=" + r.status + ")";
  f.objectKey = r.path;
  if (status == "clean") {
    f.severity = Severity::Info;
    f.verdict = Verdict::Benign;
  } else if (status == "watch") {
    // The score moves severity by one step within a verdict: a watch report is Medium at 79 and
    // High at 80, and a block report goes from High to Critical at the same point.
    f.severity = r.score >= 80 ? Severity::High : Severity::Medium;
    f.verdict = Verdict::Suspicious;
  } else if (status == "block") {
    f.severity = r.score >= 80 ? Severity::Critical : Severity::High;
    f.verdict = Verdict::Malicious;
  } else {
    // A status outside the three known words is still reported, as Unknown with Low severity.
    f.severity = Severity::Low;
    f.verdict = Verdict::Unknown;
  }
  if (first == nullptr) {
    f.confidence = Confidence::InsufficientData;
  } else {
    f.confidence = r.status == "block" ? Confidence::Medium : Confidence::Low;
  }
  f.provenance.sourceKind = "vantrel";
  f.provenance.collectorId = std::string(collector);
  if (std::string_view sid = trim_unicode_white_space(r.sha256); !sid.empty()) f.provenance.sourceId = std::string(sid);
  f.provenance.engine = "vantrel";
  if (first != nullptr) f.provenance.rule = first->id;
  f.provenance.observedAt = time;
  f.createdAt = time;
  if (first != nullptr) f.family = first->id == "eicar-test" ? std::string("EICAR") : first->id;
  f.actionHint = "Review. CVG-6 proves this host OS only. destroy and stop_pid remain locked.";
  if (!r.inspector.empty()) f.signatureNote = "vantrel architecture=" + r.inspector;
  return f;
}

velk::Result<StoredFindings> report_findings(const std::vector<engine::HouseholdReport>& reports,
                                             std::string_view collector) {
  // Read once, so all findings of one call share a time.
  const std::string time = finding_time_now();
  StoredFindings out;
  for (const engine::HouseholdReport& r : reports) {
    if (r.status == "clean" && r.hits.empty()) continue;
    SecurityFinding f = report_finding(r, collector, time);
    // Findings appended before a failure stay in the store, although the caller receives only the
    // error.
    if (auto stored = findings::append_security_finding(f); !stored) return velk::err(stored.error());
    out.findings.push_back(std::move(f));
    // The count stops at its maximum instead of wrapping to 0.
    if (out.count != std::numeric_limits<std::uint32_t>::max()) ++out.count;
  }
  return out;
}

// Severity, confidence and verdict are fixed here: whether the action met its postcondition is
// told only by the caller's detail text.
SecurityFinding remediation_finding(std::string id, std::string title, std::string detail, std::string object_key,
                                    std::string_view command, const std::string& time) {
  SecurityFinding f;
  f.id = std::move(id);
  f.title = std::move(title);
  f.detail = std::move(detail);
  f.objectKey = std::move(object_key);
  f.severity = Severity::Medium;
  f.confidence = Confidence::Medium;
  f.verdict = Verdict::Suspicious;
  f.provenance.sourceKind = "vantrel";
  f.provenance.collectorId = std::string(command);
  f.provenance.engine = "vantrel";
  f.provenance.rule = std::string(command);
  f.provenance.observedAt = time;
  f.createdAt = time;
  f.family = "CVG5-REMEDIATION";
  f.actionHint = "CVG-5 stall/restore evidence. destroy and stop_pid remain locked.";
  f.signatureNote = "cvg5-remediation-lifecycle";
  return f;
}

velk::Result<std::uint32_t> store_controlled_finding(const SecurityFinding& f) {
  if (auto stored = findings::append_security_finding(f); !stored) return velk::err(stored.error());
  return 1u;
}

}  // namespace velk::scanning::controlled

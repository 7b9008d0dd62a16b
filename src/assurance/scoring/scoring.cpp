/*
 * Turns one intake snapshot into a weighted device index, a technical grade, a risk level and one
 * recommended action. The dimension functions run in the order of kDimensions; each reads the
 * snapshot, records findings and red flags in a shared Evidence and returns its CategoryScore. The
 * threat and persistence checks then add to the same Evidence without scoring. score_intake weighs
 * the available scores first and reads the flags after that, since grade, risk and action depend
 * on both.
 */
#include "assurance/scoring/scoring.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velk/base/json/writer.h"
#include "velk/base/text.h"
#include "velk/base/time.h"

namespace velk::assurance {
namespace {

// score_intake picks one of these six sentences. This one belongs to a critical red flag; the
// other five are chosen from grade, index and battery flag. The tests compare the texts word for
// word.
constexpr std::string_view kManualReviewAction =
    "Manual review required \u2014 critical findings must be resolved before accept, sale, or deploy.";
constexpr std::string_view kNotSuitableAction = "Not suitable for resale/redeploy in current state \u2014 see red flags.";
constexpr std::string_view kCollectMoreAction =
    "Collect more intake evidence (storage + security at minimum) before publishing a Device Index.";
constexpr std::string_view kBatteryAction = "Battery replacement recommended before premium resale.";
constexpr std::string_view kContinueAction =
    "Technical condition supports continue \u2014 complete cosmetic grade and any advisories.";
constexpr std::string_view kReviewAction = "Review advisories and dimension evidence before purchase or sale decision.";

// Findings and red flags in the order they are made, each stamped with the
// clock's reading at that moment.
class Evidence {
 public:
  // Keeps a reference, so the clock has to outlive this object.
  explicit Evidence(const velk::platform::Clock& clock) : clock_(clock) {}

  // A reading on the whole second ends in 09:00:00+00:00, one 3 ms later in 09:00:00.003+00:00.
  std::string now() const { return velk::rfc3339_exact(clock_.wall_now(), false); }

  // Records the finding and gives its id back, for the evidence list.
  std::string finding(std::string id, FindingClass cls, std::string_view source, std::string summary,
                      std::string detail, Confidence confidence) {
    // The id is copied here, not moved, because it is still returned below.
    findings.push_back({id, cls, std::string(source), std::move(summary), std::move(detail), confidence, now()});
    return id;
  }

  void flag(std::string_view id, RedFlagSeverity severity, Confidence confidence, std::string_view source,
            std::string evidence_summary, std::string_view action) {
    flags.push_back({std::string(id), severity, confidence, std::string(source), std::move(evidence_summary), now(),
                     std::string(action)});
  }

  std::vector<AssessmentFinding> findings;
  std::vector<RedFlag> flags;

 private:
  const velk::platform::Clock& clock_;
};

// A dimension without a score: no number and no evidence ids, so it adds neither weight nor points
// to the index. The values are given by position and must follow the member order of
// CategoryScore.
CategoryScore unavailable(const DimensionDef& def, std::string_view reason) {
  return {std::string(def.id),
          std::string(def.label),
          def.weight,
          std::nullopt,
          false,
          std::string(reason),
          Confidence::InsufficientData,
          {},
          "Unavailable"};
}

// The counterpart of unavailable(). The evidence must hold ids returned by Evidence::finding: the
// fuzz entry aborts on an empty list or an id that names no finding.
CategoryScore scored(const DimensionDef& def, std::uint32_t score, Confidence confidence,
                     std::vector<std::string> evidence, std::string_view status_label) {
  return {std::string(def.id), std::string(def.label), def.weight, score, true, std::nullopt, confidence,
          std::move(evidence),  std::string(status_label)};
}

// Falls back on an absent value; an empty string that is present is returned as it is.
std::string text_or(const std::optional<std::string>& value, std::string_view fallback) {
  return value ? *value : std::string(fallback);
}

// Tells a step listed with some other status from one not listed at all, where step_succeeded
// gives false for both.
bool has_step(const IntakeSnapshot& s, std::string_view id) {
  return std::any_of(s.steps.begin(), s.steps.end(), [&](const IntakeStepResult& r) { return r.id == id; });
}

// One of the two steps is enough. Identity alone gives 88, as do both together without memory
// pressure.
CategoryScore hardware_integrity(const IntakeSnapshot& s, Evidence& ev) {
  const DimensionDef& def = kDimensions[0];
  const bool identity = step_succeeded(s, intake_step::kIdentity);
  const bool vitals = step_succeeded(s, intake_step::kVitals);
  if (!identity && !vitals) return unavailable(def, "Identity/vitals steps did not complete successfully.");
  std::vector<std::string> ids;
  if (identity) {
    ids.push_back(ev.finding("fact-identity", FindingClass::Fact, "machine_identity",
                             text_or(s.identitySummary, "Identity captured"),
                             "Host identity from existing VELK machine_identity command.", Confidence::High));
  }
  std::uint32_t score = 88;
  if (vitals) {
    ids.push_back(ev.finding("fact-vitals", FindingClass::Fact, "vitals_read", text_or(s.vitalsSummary, "Vitals captured"),
                             "Live metrics from existing VELK vitals_read command.", Confidence::High));
    // The threshold itself counts: 95.0 lowers the score to 76, 94.9 leaves 88. The label stays
    // Pass.
    if (s.vitalsMemUsedPct && *s.vitalsMemUsedPct >= 95) {
      ids.push_back(ev.finding("warn-mem-pressure", FindingClass::Warning, "vitals_read",
                               "Memory use high (" + velk::json::decimal_text(*s.vitalsMemUsedPct) + "%)",
                               "Observation from vitals \u2014 not a failure by itself.", Confidence::Medium));
      score = 76;
    }
  }
  return scored(def, score, Confidence::High, std::move(ids), "Pass");
}

// One failing volume decides for the whole device: the score is 25 with a failing volume and 92
// without, not an average over the volumes.
CategoryScore storage_health(const IntakeSnapshot& s, Evidence& ev) {
  const DimensionDef& def = kDimensions[1];
  if (!step_succeeded(s, intake_step::kStorage)) {
    return unavailable(def, has_step(s, intake_step::kStorage) ? "Storage step failed \u2014 no score invented."
                                                               : "Storage step not run in this intake.");
  }
  if (s.diskSmartStatuses.empty()) {
    // The returned id is not used: the finding shows in the assessment, but an unavailable
    // dimension carries no evidence ids.
    ev.finding("obs-storage-empty", FindingClass::Observation, "disk_overview", "No volume SMART statuses available",
               text_or(s.diskSummary, ""), Confidence::InsufficientData);
    return unavailable(def, "Disk overview returned no SMART/health statuses.");
  }
  std::vector<std::string> ids;
  bool failing = false;
  // The position goes into the id, so skipped volumes leave gaps: "D:: Unknown" followed by "C::
  // OK" gives the single finding fact-smart-1.
  for (std::size_t i = 0; i < s.diskSmartStatuses.size(); ++i) {
    const std::string& status = s.diskSmartStatuses[i];
    const std::string lower = velk::to_lower_full(status);
    if (lower.find("unavailable") != std::string::npos || lower.find("unknown") != std::string::npos) continue;
    ids.push_back(ev.finding("fact-smart-" + std::to_string(i), FindingClass::Fact, "disk_overview", status,
                             "SMART/health string from Rara Zavidi overview.", Confidence::High));
    // Matches "Pred Fail" as well as "CRITICAL". The loop goes on after a match, so that later
    // volumes still get their findings.
    if (lower.find("fail") != std::string::npos || lower.find("critical") != std::string::npos) failing = true;
  }
  if (ids.empty()) return unavailable(def, "All volume SMART/health readings were Unavailable.");
  if (failing) {
    // This flag makes score_intake grade the device NotSuitable whatever the index, which still
    // counts the 25.
    ev.flag(kFlagStorageFail, RedFlagSeverity::Critical, Confidence::High, "disk_overview",
            text_or(s.diskSummary, "Storage reported a failing/critical SMART status."),
            "Do not sell or deploy until storage is replaced or verified by a specialist.");
    return scored(def, 25, Confidence::High, std::move(ids), "Fail");
  }
  return scored(def, 92, Confidence::High, std::move(ids), "Pass");
}

// The battery's score: the percentage clamped to 0..100, rounded half away
// from zero (a percentage that is not a number scores 0).
std::uint32_t battery_score(double p) {
  // Has to come first: clamp does not bring a NaN into range, and lround has no specified result
  // for one.
  if (std::isnan(p)) return 0;
  // Clamping first keeps the cast to unsigned valid: -3 becomes 0, 104 becomes 100, 89.5 becomes
  // 90.
  return static_cast<std::uint32_t>(std::lround(std::clamp(p, 0.0, 100.0)));
}

// Reads the percentage, not the rounded score, so the two can differ at an edge: 89.5 scores 90
// but is labelled Good.
std::string_view battery_label(double p) {
  if (p >= 90) return "Excellent";
  if (p >= 80) return "Good";
  if (p >= 70) return "Fair";
  if (p >= 50) return "Degraded";
  return "Service recommended";
}

// Looks for a missing battery, then a percentage, then a sign that the step ran. Without a
// percentage the dimension is unavailable; a zero would pull the index down with its weight of 15.
CategoryScore battery_health(const IntakeSnapshot& s, Evidence& ev) {
  const DimensionDef& def = kDimensions[2];
  // An unset presence goes on. Coming before the percentage, this ignores a capacity reported
  // along with no battery.
  if (s.batteryPresent == false) {
    ev.finding("fact-no-battery", FindingClass::Fact, "battery_report", "No battery present",
               "Not applicable \u2014 not scored as zero.", Confidence::High);
    return unavailable(def, "No battery present (desktop / not applicable).");
  }
  if (s.batteryMaxCapacityPct) {
    const double p = *s.batteryMaxCapacityPct;
    const std::string pct = velk::json::decimal_text(p);
    std::string id = ev.finding("fact-battery-max", FindingClass::Fact, "battery_report",
                                "Battery max capacity " + pct + "% of design",
                                "Derived only when a numeric max-capacity percentage was reported.", Confidence::High);
    // 69.5 is flagged although its score rounds to 70; 50 is still medium, 49 is high.
    if (p < 70) {
      ev.flag(kFlagBatteryDegraded, p < 50 ? RedFlagSeverity::High : RedFlagSeverity::Medium, Confidence::High,
              "battery_report", "Battery max capacity " + pct + "%", "Consider battery replacement before premium resale.");
    }
    return scored(def, battery_score(p), Confidence::High, {std::move(id)}, battery_label(p));
  }
  // A summary alone counts as a sign that the step ran; presence alone does not.
  if (!s.batterySummary && !step_succeeded(s, intake_step::kBattery)) {
    return unavailable(def, "Battery step not run or failed.");
  }
  ev.finding("obs-battery-unmeasured", FindingClass::Observation, "battery_report",
             text_or(s.batterySummary, "Battery reading incomplete"),
             "Without max-capacity %, VELK refuses to invent battery health.", Confidence::InsufficientData);
  return unavailable(def, "Battery present but design/max capacity percentage not measurable \u2014 not scored as 0%.");
}

// Uses the same vitals step as hardware_integrity, so one successful sample opens two dimensions,
// 15 + 10 = 25 points of weight, still short of the 35 needed.
CategoryScore system_stability(const IntakeSnapshot& s, Evidence& ev) {
  const DimensionDef& def = kDimensions[3];
  if (!step_succeeded(s, intake_step::kVitals)) return unavailable(def, "No successful vitals sample in this intake.");
  std::string id = ev.finding("obs-stability-vitals", FindingClass::Observation, "vitals_read",
                              "Vitals sample completed without error", "Not a full stress test \u2014 confidence medium.",
                              Confidence::Medium);
  return scored(def, 85, Confidence::Medium, {std::move(id)}, "Pass");
}

// The score is fixed: the summary goes into the finding and does not change it.
CategoryScore peripheral_function(const IntakeSnapshot& s, Evidence& ev) {
  const DimensionDef& def = kDimensions[5];
  if (!step_succeeded(s, intake_step::kPeripherals)) {
    return unavailable(def, "Peripheral overview not run (Quick Check) or failed.");
  }
  std::string id = ev.finding("fact-peripherals", FindingClass::Fact, "peripheral_overview",
                              text_or(s.peripheralSummary, "Peripheral overview captured"),
                              "Inventory only \u2014 not interactive PASS/FAIL bench.", Confidence::Medium);
  return scored(def, 80, Confidence::Medium, {std::move(id)}, "Pass");
}

CategoryScore security_posture(const IntakeSnapshot& s, Evidence& ev) {
  const DimensionDef& def = kDimensions[6];
  if (!s.postureScore) return unavailable(def, "No security posture score in intake evidence.");
  // The finding and the flag quote the raw value, the dimension a capped one: 150 is reported as
  // 150 and scored 100.
  const std::uint32_t raw = *s.postureScore;
  const std::string text = std::to_string(raw);
  std::string id = ev.finding("fact-posture", FindingClass::Fact, "security_posture",
                              "Posture score " + text + " (" + text_or(s.postureVerdict, "\u2014") + ")",
                              "Score from existing Vovizive Zadadu engine.", Confidence::High);
  // Narrower than the Weak label, which starts below 60: 59 and 50 are labelled Weak without a
  // flag, 49 gets both.
  if (raw < 50) {
    ev.flag(kFlagPostureWeak, RedFlagSeverity::High, Confidence::High, "security_posture",
            "Security posture score " + text, "Resolve security posture findings before resale or redeploy.");
  }
  const std::uint32_t score = std::min<std::uint32_t>(raw, 100);
  const std::string_view label = score >= 85 ? "Pass" : score >= 60 ? "Advisory" : "Weak";
  return scored(def, score, Confidence::High, {std::move(id)}, label);
}

CategoryScore software_health(const IntakeSnapshot& s, Evidence& ev) {
  const DimensionDef& def = kDimensions[7];
  if (!step_succeeded(s, intake_step::kInventory)) return unavailable(def, "Deep inventory not run or failed.");
  std::string id = ev.finding("fact-inventory", FindingClass::Fact, "diagnostics_inventory",
                              "Hardware/software inventory collected",
                              "Inventory \u2260 clean software state \u2014 medium confidence.", Confidence::Medium);
  return scored(def, 78, Confidence::Medium, {std::move(id)}, "Pass");
}

// Adds no weight and no points. Hits count whatever the step's status, but zero hits are recorded
// as clean only when the step succeeded.
void threats(const IntakeSnapshot& s, Evidence& ev) {
  if (!s.threatHitCount) return;
  const std::uint32_t n = *s.threatHitCount;
  if (n > 0) {
    const std::string hits = std::to_string(n) + " threat hit(s)";
    ev.flag(kFlagThreatHits, RedFlagSeverity::Critical, Confidence::High, "threat_quick_scan",
            text_or(s.threatSummary, hits),
            "Manual review required \u2014 resolve Threat Detection findings before accept/sale.");
    ev.finding("fail-threats", FindingClass::Failure, "threat_quick_scan", hits,
               "Recorded as red flag; does not invent missing dimension scores.", Confidence::High);
  } else if (step_succeeded(s, intake_step::kThreats)) {
    ev.finding("fact-threats-clean", FindingClass::Fact, "threat_quick_scan", "Threat Detection quick scan: no hits", "",
               Confidence::High);
  }
}

// Raises a flag and no finding. Its medium severity turns a Low risk into Moderate and leaves
// grade and action alone.
void persistence(const IntakeSnapshot& s, Evidence& ev) {
  if (!s.persistenceElevatedCount || *s.persistenceElevatedCount == 0) return;
  ev.flag(kFlagPersistence, RedFlagSeverity::Medium, Confidence::Medium, "security_persistence_audit",
          std::to_string(*s.persistenceElevatedCount) + " elevated persistence risk item(s)",
          "Review persistence items before marking ready for sale.");
}

bool any_severity(const std::vector<RedFlag>& flags, RedFlagSeverity severity) {
  return std::any_of(flags.begin(), flags.end(), [&](const RedFlag& f) { return f.severity == severity; });
}

// Takes the index already cut to a whole number, so 89.9 arrives as 89 and is Good.
ConditionGrade grade_of(std::uint32_t overall) {
  if (overall >= 90) return ConditionGrade::Excellent;
  if (overall >= 75) return ConditionGrade::Good;
  if (overall >= 60) return ConditionGrade::Fair;
  if (overall >= 40) return ConditionGrade::Poor;
  return ConditionGrade::NotSuitable;
}

}  // namespace

ConditionAssessment score_intake(const IntakeSnapshot& snapshot, const velk::platform::Clock& clock) {
  Evidence ev(clock);
  VelkDeviceIndex index;
  index.algorithmVersion = std::string(kScoringAlgorithmVersion);
  index.maxWeight = kIndexMaxWeight;
  index.dimensions.reserve(kDimensions.size());
  // The pushes must follow kDimensions, since the fuzz entry and the tests match by position.
  // Their order is also the order of the findings.
  index.dimensions.push_back(hardware_integrity(snapshot, ev));
  index.dimensions.push_back(storage_health(snapshot, ev));
  index.dimensions.push_back(battery_health(snapshot, ev));
  index.dimensions.push_back(system_stability(snapshot, ev));
  // No input makes this available, so the used weight reaches 95 at most.
  index.dimensions.push_back(unavailable(kDimensions[4], "Thermal telemetry not collected in Quick/Deep Intake Phase 2."));
  index.dimensions.push_back(peripheral_function(snapshot, ev));
  index.dimensions.push_back(security_posture(snapshot, ev));
  index.dimensions.push_back(software_health(snapshot, ev));
  threats(snapshot, ev);
  persistence(snapshot, ev);

  std::uint64_t total = 0;
  for (const CategoryScore& d : index.dimensions) {
    // A missing dimension is left out of both sums, so it does not count as zero.
    if (!d.available || !d.score) continue;
    index.usedWeight += d.weight;
    total += static_cast<std::uint64_t>(*d.score) * d.weight;
  }
  if (index.usedWeight >= kIndexRequiredWeight) {
    // The weight is at least 35 here, so there is no division by zero. The fraction is cut: 4910 /
    // 60 = 81.8 gives 81.
    index.overall = static_cast<std::uint32_t>(total / index.usedWeight);
    index.overallAvailable = true;
  } else {
    index.overallUnavailableReason = "Insufficient evidence for overall index (available weight " +
                                     std::to_string(index.usedWeight) + "/" + std::to_string(kIndexRequiredWeight) +
                                     " required).";
  }

  ConditionAssessment a;
  // A critical flag overrides the index: 57 alone would be Poor, but failing storage makes it
  // NotSuitable.
  if (any_severity(ev.flags, RedFlagSeverity::Critical)) {
    a.technicalGrade = ConditionGrade::NotSuitable;
    index.overallRisk = OverallRisk::Critical;
    index.recommendedAction = std::string(kManualReviewAction);
  } else {
    a.technicalGrade = index.overall ? grade_of(*index.overall) : ConditionGrade::Ungraded;
    // Asked before the missing index, so a high flag shows even with too little evidence. A medium
    // flag without an index leaves the risk Unknown.
    if (any_severity(ev.flags, RedFlagSeverity::High)) {
      index.overallRisk = OverallRisk::High;
    } else if (!index.overall) {
      index.overallRisk = OverallRisk::Unknown;
    } else {
      index.overallRisk = any_severity(ev.flags, RedFlagSeverity::Medium) ? OverallRisk::Moderate : OverallRisk::Low;
    }
    const bool battery_flag = std::any_of(ev.flags.begin(), ev.flags.end(),
                                          [](const RedFlag& f) { return f.id == kFlagBatteryDegraded; });
    // The first match below wins; review remains for a Fair or Poor grade without a battery flag.
    std::string_view action = kReviewAction;
    if (a.technicalGrade == ConditionGrade::NotSuitable) {
      action = kNotSuitableAction;
    } else if (!index.overall) {
      action = kCollectMoreAction;
    } else if (battery_flag) {
      action = kBatteryAction;
    } else if (a.technicalGrade == ConditionGrade::Excellent || a.technicalGrade == ConditionGrade::Good) {
      action = kContinueAction;
    }
    index.recommendedAction = std::string(action);
  }

  a.algorithmVersion = std::string(kScoringAlgorithmVersion);
  a.scoredAt = ev.now();
  a.cosmeticGrade = ConditionGrade::Ungraded;
  // Copied before the index is moved away on the next line.
  a.recommendedAction = index.recommendedAction;
  a.index = std::move(index);
  a.redFlags = std::move(ev.flags);
  a.findings = std::move(ev.findings);
  return a;
}

}  // namespace velk::assurance

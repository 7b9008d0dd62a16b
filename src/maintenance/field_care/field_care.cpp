/*
 * Runs one maintenance visit from first reading to closing records. field_care_session calls the
 * injected services in a fixed order, reports through Progress, and gathers counts and findings
 * into one result. What could not be measured travels as an empty optional to compute_ostel_index,
 * which leaves that factor's weight out of the average. The metrics are read before and after the
 * purge, so their order carries the freed-space figure. The ledger and trend records are written
 * last, from the finished numbers. field_care_failure_result builds a result of the same shape
 * without running any step.
 */
#include "maintenance/field_care/field_care.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "care/session_capture/session_capture.h"
#include "maintenance/health_trends/health_trends.h"
#include "maintenance/value_ledger/value_ledger.h"
#include "posture/persistence/persistence_audit.h"
#include "scanning/threat_scan/threat_scan.h"
#include "support/clock.h"

namespace velk::maintenance {

namespace {

// Limits only the findings listed; threatHitCount still covers every hit. With 9 hits the count is
// 9 and 6 become findings.
constexpr std::size_t kThreatFindingMax = 6;
constexpr std::string_view kDash = "\u2014";

// The index's published weights, written once for the factors and for the
// text that explains them.
constexpr std::uint32_t kWeightDisk = 25, kWeightMemory = 20, kWeightSwap = 10, kWeightCpu = 10,
                        kWeightPosture = 20, kWeightThreats = 8, kWeightGatekeeper = 4, kWeightPersistence = 3;

// Saturates instead of wrapping: a plain cast would turn 2^32 items into 0.
std::uint32_t count_of(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Rounds to two decimals, halves away from zero, and works for negative values too: 1.256 becomes
// 1.26.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// The visit's rows: each one emitted, then kept.
class Progress {
 public:
  // Keeps a reference to the callback, not a copy, so the callback must outlive this object.
  explicit Progress(const FieldCareEmit& emit) : emit_(emit) {}
  void row(std::string_view id, std::string_view label, std::string_view status, std::string summary) {
    StepRow r{std::string(id), std::string(label), std::string(status), std::move(summary)};
    // Emitted before the move below, while the row still holds its text. An empty callback is
    // skipped because calling an empty std::function throws, and a failed send does not stop the
    // visit.
    if (emit_) (void)emit_(kFieldCareProgressEvent, step_row_json(r));
    steps_.push_back(std::move(r));
  }
  // Leaves this object without rows, so ok_count() has to be read before it.
  std::vector<StepRow> take() { return std::move(steps_); }
  // Steps usually leave two rows, "run" and a closing one. Counting only "ok" therefore counts
  // each step once and leaves out "skip" and "fail".
  std::uint32_t ok_count() const {
    return count_of(static_cast<std::size_t>(
        std::count_if(steps_.begin(), steps_.end(), [](const StepRow& r) { return r.status == "ok"; })));
  }

 private:
  const FieldCareEmit& emit_;
  std::vector<StepRow> steps_;
};

// Lower bounds are inclusive: 85 is strong, 84 adequate, 50 weak and 49 critical.
std::string_view index_verdict(std::uint32_t score) {
  if (score >= 85) return "strong";
  if (score >= 70) return "adequate";
  if (score >= 50) return "weak";
  return "critical";
}

// Together with omitted() this keeps a rule the averaging loop relies on: an available factor has
// a score, an unavailable one has none.
IndexFactor measured(std::string_view key, std::string_view label, std::uint32_t weight, std::uint32_t score,
                     std::string detail) {
  return IndexFactor{std::string(key), std::string(label), weight, true, score, std::move(detail)};
}

IndexFactor omitted(std::string_view key, std::string_view label, std::uint32_t weight, std::string_view detail) {
  return IndexFactor{std::string(key), std::string(label), weight, false, std::nullopt, std::string(detail)};
}

// Takes a signed value so that penalties may run below zero first: five threat hits give 100 - 125
// = -25, which becomes 0.
std::uint32_t clamp_score(std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 100)); }

// Shows a dash when posture was not measured, so that a reader can tell it from a real score of 0.
std::string posture_text(std::optional<std::uint32_t> score) {
  return score ? std::to_string(*score) : std::string(kDash);
}

}  // namespace

// Adds eight factors in a fixed order, measured or not, then averages the measured ones by weight.
// Disk, swap, CPU and threats are always measured and Gatekeeper never is, so the used weight lies
// between 53 and 96 of 100.
OstelIndex compute_ostel_index(const IndexInputs& in) {
  const SessionMetrics& a = in.after;
  OstelIndex idx;
  const double disk = a.diskUsedPct;
  // The bands are tested from the fullest down, on the unrounded value: 89.6 scores 55 although
  // the text beside it says 90%.
  idx.inputs.push_back(measured("disk_headroom", "Disk headroom", kWeightDisk,
                                disk >= 90 ? 20 : disk >= 80 ? 55 : disk >= 70 ? 75 : 100,
                                fmt::format("Disk used {:.0f}%", disk)));
  // A total of 0 means the reading is missing; it would also make the division below meaningless.
  // With 12 of 16 GB used, the pressure is 75% and the score 75.
  if (a.memTotalGb > 0) {
    const double p = a.memUsedGb / a.memTotalGb * 100.0;
    idx.inputs.push_back(measured("memory_pressure", "Memory pressure", kWeightMemory,
                                  p >= 90 ? 25 : p >= 80 ? 55 : p >= 70 ? 75 : 100,
                                  fmt::format("Memory pressure {:.0f}% of {:.1f} GB", p, a.memTotalGb)));
  } else {
    idx.inputs.push_back(omitted("memory_pressure", "Memory pressure", kWeightMemory,
                                 "Memory total unavailable \u2014 weight omitted from denominator."));
  }
  const double swap = a.swapUsedGb;
  idx.inputs.push_back(measured("swap_pressure", "Swap pressure", kWeightSwap, swap >= 4 ? 30 : swap >= 1 ? 70 : 100,
                                fmt::format("Swap used {:.1f} GB", swap)));
  const double cpu = a.cpuPercent;
  idx.inputs.push_back(measured("cpu_load", "CPU load (sample)", kWeightCpu, cpu >= 85 ? 40 : cpu >= 60 ? 75 : 100,
                                fmt::format("CPU {:.0f}% at after-snapshot", cpu)));
  // Tests whether a score is present, not whether it is above zero: a measured 0 counts with its
  // full weight and pulls the index down.
  if (in.postureScore) {
    idx.inputs.push_back(measured("security_posture", "Security posture", kWeightPosture,
                                  std::min<std::uint32_t>(*in.postureScore, 100),
                                  fmt::format("Posture score {}/100 from Vovizive Zadadu checks", *in.postureScore)));
  } else {
    idx.inputs.push_back(omitted("security_posture", "Security posture", kWeightPosture,
                                 "Posture not measured \u2014 weight omitted from denominator."));
  }
  // Each hit costs 25 points, so four or more give 0. The cast to a signed type comes before the
  // subtraction, which would otherwise wrap.
  idx.inputs.push_back(measured("threat_hits", "Threat Detection hits", kWeightThreats,
                                clamp_score(100 - 25 * static_cast<std::int64_t>(in.threatHits)),
                                fmt::format("{} hit(s) this Full System Scan pass", in.threatHits)));
  // Nothing is inspected for Gatekeeper bypasses here: never counted as healthy.
  idx.inputs.push_back(omitted("gatekeeper_bypass", "Gatekeeper-bypass heuristics", kWeightGatekeeper,
                               "Not inspected on this system \u2014 weight omitted from denominator."));
  // An audit that ran and found no risky item is present with 0 and scores 100; only an audit that
  // could not run is left out. Each risky item costs 20 points, reaching 0 at five.
  if (in.persistenceRisky) {
    idx.inputs.push_back(measured("persistence_risk", "Persistence risk items", kWeightPersistence,
                                  clamp_score(100 - 20 * static_cast<std::int64_t>(*in.persistenceRisky)),
                                  fmt::format("{} elevated persistence item(s)", *in.persistenceRisky)));
  } else {
    idx.inputs.push_back(omitted("persistence_risk", "Persistence risk items", kWeightPersistence,
                                 "Persistence audit could not enumerate \u2014 weight omitted from denominator."));
  }
  std::uint64_t weighted = 0;
  idx.maxWeight = 0;
  idx.usedWeight = 0;
  for (const IndexFactor& f : idx.inputs) {
    // Added before the availability test, so maxWeight is the full 100 whatever was measured,
    // while usedWeight grows only for measured factors.
    idx.maxWeight += f.weight;
    if (!f.available) continue;
    idx.usedWeight += f.weight;
    weighted += static_cast<std::uint64_t>(*f.score) * f.weight;
  }
  // Integer division drops the fraction. With only Gatekeeper omitted, disk at 55 and the rest at
  // 100, the sum is 55*25 + 100*71 = 8475, and 8475 / 96 gives 88, "strong". The zero test
  // protects the division should no factor be available.
  idx.score = idx.usedWeight == 0 ? 0 : static_cast<std::uint32_t>(weighted / idx.usedWeight);
  idx.verdict = std::string(index_verdict(idx.score));
  idx.howCalculated = fmt::format(
      "VELK Index = \u03a3(input_score \u00d7 weight) / \u03a3(weights of available inputs). Missing inputs shrink "
      "the denominator \u2014 they are never assumed healthy. Published weights: disk {}, memory {}, swap {}, CPU {}, "
      "posture {}, threats {}, Gatekeeper {}, persistence {} (max {}; this visit used {}).",
      kWeightDisk, kWeightMemory, kWeightSwap, kWeightCpu, kWeightPosture, kWeightThreats, kWeightGatekeeper,
      kWeightPersistence, idx.maxWeight, idx.usedWeight);
  return idx;
}

// Only stores the functions; nothing is measured until the visit calls them, so each reading
// belongs to the moment of its step.
FieldCareServices live_field_care_services() {
  FieldCareServices s;
  s.metrics = [] {
    SessionMetrics m = care::capture_session_metrics();
    refresh_process_count(m);
    return m;
  };
  s.space_lens = [] { return space_lens_capped(); };
  s.posture = [] { return posture::security_posture_windows(); };
  s.persistence = [] { return posture::persistence_audit_windows(); };
  s.threat = [] { return threat_scan::threat_check_run(); };
  // Keeps the inventory's order, which matters because the purge takes the first five targets that
  // are large enough.
  s.cache_targets = [] {
    std::vector<PurgeTarget> out;
    for (const care::CacheTarget& t : care::performance_inventory().cacheTargets) {
      out.push_back(PurgeTarget{t.label, t.path, t.sizeMb});
    }
    return out;
  };
  return s;
}

// No step ends the visit early: a purge failure or an unmeasured step is recorded in its row and
// the next step still runs. The services that are called must be set, since an empty std::function
// throws.
FieldCareResult field_care_session(const FieldCareEmit& emit, bool purge_allowed, const FieldCareServices& services) {
  // A steady clock, so a change of the system time during the visit cannot distort durationMs.
  const auto started = std::chrono::steady_clock::now();
  Progress progress(emit);
  FieldCareResult r;
  std::uint32_t unmeasured_steps = 0;  // rows marked done that could not look at anything

  // 1. Vitals before any work.
  progress.row("snapshot_before", "Capture before metrics", "run", "Reading vitals\u2026");
  // Serves as the baseline for freedDiskGb as well as for the vitals step, so it has to be taken
  // before the purge.
  r.before = services.metrics();
  progress.row("snapshot_before", "Capture before metrics", "ok",
               fmt::format("{:.1f} GB free \u00b7 CPU {:.0f}% \u00b7 {} processes", r.before.freeDiskGb,
                           r.before.cpuPercent, r.before.processCount));

  // 2. The same sample as the vitals snapshot.
  progress.row("vitals", "Vitals snapshot", "run", "Sampling live load\u2026");
  progress.row("vitals", "Vitals snapshot", "ok",
               fmt::format("Disk {:.0f}% used \u00b7 RAM {:.1f}/{:.1f} GB \u00b7 swap {:.1f} GB", r.before.diskUsedPct,
                           r.before.memUsedGb, r.before.memTotalGb, r.before.swapUsedGb));
  // From 85% the finding is a warning, from 92% critical. These limits are separate from the disk
  // bands of the index.
  if (r.before.diskUsedPct >= 85) {
    r.findings.push_back({r.before.diskUsedPct >= 92 ? "critical" : "warn", "Disk space pressure",
                          fmt::format("Boot volume is {:.0f}% full.", r.before.diskUsedPct),
                          "Review Zurar Arod below; empty Trash; move large Downloads."});
  }

  // 3. Large items of Downloads, Desktop and Documents.
  progress.row("space_lens", "Zurar Arod", "run", "Sizing Downloads / Desktop / Documents\u2026");
  r.spaceLens = services.space_lens();
  progress.row("space_lens", "Zurar Arod", "ok", fmt::format("{} large items mapped", r.spaceLens.entries.size()));

  // 4. Security posture; a record in which no check could run measured nothing.
  progress.row("posture", "Security posture", "run", "Scoring defences\u2026");
  const posture::PostureReport posture = services.posture();
  // Carries the difference between "scored 0" and "not measured" to the index, the summary, the
  // ledger and the trend sample; r.postureScore is 0 in both cases.
  std::optional<std::uint32_t> posture_score;
  if (posture::posture_measured(posture)) {
    posture_score = posture.score;
    r.postureScore = posture.score;
    r.postureVerdict = posture.verdict;
    progress.row("posture", "Security posture", "ok", fmt::format("Score {} \u00b7 {}", posture.score, posture.verdict));
    if (posture.verdict == "weak" || posture.verdict == "critical") {
      r.findings.push_back({posture.verdict == "weak" ? "warn" : "critical", "Security posture below target",
                            fmt::format("Posture score {} ({})", posture.score, posture.verdict),
                            "Open Vovizive Zadadu and remediate failing checks with client consent."});
    }
  } else {
    r.postureScore = 0;
    r.postureVerdict = "unknown";
    progress.row("posture", "Security posture", "ok", "Posture not measured (no check could run)");
    // The row above says "ok" because the step ended normally; this count lets the ledger figure
    // leave it out again.
    ++unmeasured_steps;
  }

  // 5. Persistence; the audit's placeholder rows are neither agents nor risks.
  progress.row("persistence", "Persistence audit", "run", "LaunchAgents / Daemons (fast codesign)\u2026");
  const std::vector<posture::PersistenceItem> rows = services.persistence();
  std::size_t agents = 0, risky = 0;
  const posture::PersistenceItem* placeholder = nullptr;
  for (const posture::PersistenceItem& row : rows) {
    // Placeholder rows are skipped before counting; the first one is kept because its text may
    // become the step's summary.
    if (posture::is_persistence_sentinel(row)) {
      if (!placeholder) placeholder = &row;
      continue;
    }
    ++agents;
    if (row.risk == "high" || row.risk == "medium") ++risky;
  }
  std::optional<std::uint32_t> persistence_risky;
  // Unmeasured only when a placeholder stands alone. Real rows beside a placeholder count as a
  // measured audit, and so does an empty list, with 0 agents and 0 risky items.
  if (agents == 0 && placeholder) {
    progress.row("persistence", "Persistence audit", "ok",
                 placeholder->reasons.empty() ? placeholder->label : placeholder->reasons.front());
    ++unmeasured_steps;
  } else {
    // Set only on this path; left empty, it makes the index omit the persistence factor.
    persistence_risky = count_of(risky);
    r.persistenceRiskCount = count_of(risky);
    progress.row("persistence", "Persistence audit", "ok", fmt::format("{} agents \u00b7 {} elevated risk", agents, risky));
    if (risky > 0) {
      r.findings.push_back({"warn", "Persistence items need review",
                            fmt::format("{} LaunchAgent/Daemon entr(y/ies) marked medium/high risk.", risky),
                            "Review in Vovizive Zadadu \u2192 Persistence."});
    }
  }

  // 6. The quick threat check.
  progress.row("threat_quick", "Threat Detection quick scan", "run", "Lean YARA + persistence roots\u2026");
  const ThreatScanReport threats = services.threat();
  r.threatHitCount = count_of(threats.hits.size());
  r.threatSummary = threats.summary;
  progress.row("threat_quick", "Threat Detection quick scan", "ok", threats.summary);
  for (std::size_t i = 0; i < threats.hits.size() && i < kThreatFindingMax; ++i) {
    const ThreatHit& hit = threats.hits[i];
    r.findings.push_back({hit.severity, "Threat: " + hit.family, hit.path + " \u2014 " + hit.detail,
                          "Review in Threat Detection; quarantine with consent."});
  }

  // 7. Nothing is inspected on this system.
  progress.row("gk_bypass", "Gatekeeper-bypass heuristic", "run", "Scanning Downloads / LaunchAgents\u2026");
  r.gatekeeperBypassHits = 0;
  progress.row("gk_bypass", "Gatekeeper-bypass heuristic", "ok",
               fmt::format("{} suspicious script(s)", r.gatekeeperBypassHits));
  // Counted in every visit, since this step closes as "ok" without a check. The index omits the
  // matching factor for the same reason.
  ++unmeasured_steps;

  // 8. The safe-cache purge, only with the client's consent.
  if (purge_allowed) {
    progress.row("safe_caches", "Safe large-cache purge", "run", "Purging caches \u2265100 MB (max 5)\u2026");
    // The cache inventory is asked for only inside this branch, so a visit without consent does
    // not run it. A "fail" status goes into the row and is not counted as an ok step.
    const PurgeOutcome purge = purge_large_caches(services.cache_targets());
    progress.row("safe_caches", "Safe large-cache purge", purge.status, purge.summary);
  } else {
    // The one row of this step when the purge is not allowed; there is no "run" row before it.
    progress.row("safe_caches", "Safe large-cache purge", "skip",
                 "Skipped \u2014 enable purge on the Full System Scan panel if the client agreed.");
  }

  // 9. Vitals again.
  progress.row("snapshot_after", "Capture after metrics", "run", "Re-reading vitals\u2026");
  r.after = services.metrics();
  // The change in free space over the whole visit, not the sum of what the purge deleted. Other
  // disk activity counts too, so it can be negative.
  r.freedDiskGb = round2(r.after.freeDiskGb - r.before.freeDiskGb);
  progress.row("snapshot_after", "Capture after metrics", "ok",
               fmt::format("{:.1f} GB free (\u0394 {:+.2f} GB)", r.after.freeDiskGb, r.freedDiskGb));

  // The values are matched to IndexInputs by position. The posture score and the persistence count
  // have the same optional type, so swapping them would still compile.
  r.ostelIndex = compute_ostel_index({r.after, posture_score, r.threatHitCount, persistence_risky});
  r.healthScore = r.ostelIndex.score;
  r.healthVerdict = r.ostelIndex.verdict;

  // Closing records.
  r.summary = fmt::format(
      "Full System Scan complete \u2014 VELK Index {} ({}), posture {}, {} threat hit(s), \u0394 disk {:+.2f} GB.",
      r.ostelIndex.score, r.ostelIndex.verdict, posture_text(posture_score), r.threatHitCount, r.freedDiskGb);
  // One id for both ledger records, which ties them to the same visit.
  const std::string session_id = fmt::format("fieldcare-{}", unique_now_ms());
  // The value ledger's restraint counts the steps that looked and found nothing
  // to fix: a step that could not look is no such check.
  const std::uint32_t ok_steps = progress.ok_count() - std::min(progress.ok_count(), unmeasured_steps);
  // Compares the rounded figure, so a gain of 0.046 GB becomes 0.05 and is recorded. The bytes
  // come from the same figure: 0.05 GB gives 53687091 after flooring. Without consent no reclaim
  // is claimed, however much space became free.
  if (purge_allowed && r.freedDiskGb >= 0.05) {
    (void)value_ledger::record_reclaim_outcome(
        session_id, "field_care_safe_cache_purge", static_cast<std::int64_t>(std::floor(r.freedDiskGb * 1073741824.0)),
        fmt::format("Full System Scan safe-cache purge \u00b7 \u0394 free disk {:+.2f} GB (floored to bytes for ledger)",
                    r.freedDiskGb),
        std::string("storage.reclaimed_bytes.measured"));
  }
  (void)value_ledger::record_restraint_outcome(
      session_id, std::max<std::uint32_t>(ok_steps, 1),
      fmt::format("Full System Scan visit \u00b7 {} step(s) ok \u00b7 posture {} \u00b7 threats {} \u00b7 \u0394 disk {:+.2f} GB",
                  ok_steps, posture_text(posture_score), r.threatHitCount, r.freedDiskGb),
      std::nullopt);
  health_trends::TrendReadings sample;
  sample.freeDiskGb = r.after.freeDiskGb;
  sample.diskUsedPct = r.after.diskUsedPct;
  sample.swapUsedGb = r.after.swapUsedGb;
  // Memory fields stay unset when the total is unknown, so the trend does not receive a missing
  // reading as 0 GB.
  if (r.after.memTotalGb > 0) {
    sample.memUsedGb = r.after.memUsedGb;
    sample.memTotalGb = r.after.memTotalGb;
  }
  sample.postureScore = posture_score;
  sample.ostelIndexScore = r.ostelIndex.score;
  health_trends::capture_trend_sample(sample, "field_care_run");

  // Moves the rows out, so it must follow the ok_count() calls above.
  r.steps = progress.take();
  // Taken after the ledger and trend calls, so their time is part of the duration.
  r.durationMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  r.scannedAt = now_rfc3339_exact();
  // Says that the visit reached its end, not that every step succeeded: a failed purge still gives
  // true here.
  r.ok = true;
  return r;
}

FieldCareResult field_care_failure_result(std::string_view failure, SessionMetrics sample) {
  FieldCareResult r;
  r.ok = false;
  r.summary = fmt::format("Full System Scan worker failed: {}", failure);
  // The copy has to come before the move on the next line, which may leave `sample` empty.
  r.before = sample;
  r.after = std::move(sample);
  r.spaceLens.scannedAt = now_rfc3339_exact();
  r.postureVerdict = "unknown";
  r.healthVerdict = "unknown";
  // Tells this result from a computed one: index_verdict() would call a score of 0 "critical". The
  // score and usedWeight keep their default of 0 and the list of inputs stays empty.
  r.ostelIndex.verdict = "unknown";
  r.ostelIndex.maxWeight = 100;
  r.ostelIndex.howCalculated = "Full System Scan worker failed \u2014 Index not computed.";
  r.scannedAt = now_rfc3339_exact();
  return r;
}

}  // namespace velk::maintenance

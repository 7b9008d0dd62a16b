/*
 * Scans files through the service core and records the blocked ones. A single persisting scan runs
 * under one bridge lock from scan to evidence line, and builds its finding from the verdict's
 * score, reason and evidence. The batch form repeats this, or a plain scan, for each path and adds
 * up the results. Finding ids rely on a per-millisecond set in the bridge state, which that lock
 * guards.
 */
#include "bridge/protection_bridge/path_scans.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "bridge/protection_bridge/bridge_scan.h"
#include "bridge/protection_bridge/bridge_state.h"
#include "bridge/protection_bridge/service_core_finding.h"
#include "quarantine/findings/security_finding_store.h"
#include "support/clock.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/platform/random.h"

namespace velk::bridge {
namespace {

namespace fs = std::filesystem;

// Packs four random bytes with the first as the highest, so 0f 3a 9c 2e becomes 0x0f3a9c2e. If the
// random source fails, the caller's fallback is used.
std::uint32_t random_suffix(std::uint32_t fallback) {
  std::array<std::uint8_t, 4> b{};
  if (!platform::random().fill(b)) return fallback;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::string hit_detail(const BridgeVerdict& v) {
  if (v.evidence.empty()) return v.reason;
  return v.reason + "; " + join(v.evidence, "; ");
}

void add_saturating(std::uint32_t& total, std::uint32_t n) {
  // Compares n with the room left before adding, because the sum itself could wrap.
  total = n > UINT32_MAX - total ? UINT32_MAX : total + n;
}

}  // namespace

std::string unique_finding_id(BridgeState& s, std::string_view prefix) {
  const std::uint64_t ms = unix_now_ms();
  // Ids contain the millisecond, so those of another millisecond cannot collide and the set can be
  // emptied.
  if (ms != s.persistIdMs) {
    s.persistIdMs = ms;
    s.persistIdsThisMs.clear();
  }
  for (std::uint32_t attempt = 0;; ++attempt) {
    // The fallback changes with each attempt, so the loop moves on even without random bytes: with
    // two ids recorded it tries 2, then 3. The first id that the set did not hold is returned.
    const std::string id = fmt::format("{}{}-{:08x}", prefix, ms,
                                       random_suffix(static_cast<std::uint32_t>(s.persistIdsThisMs.size()) + attempt));
    if (s.persistIdsThisMs.insert(id).second) return id;
  }
}

std::string severity_for_score(float score) {
  // NaN would fail both thresholds anyway; the test makes its result explicit.
  if (std::isnan(score)) return "medium";
  if (score >= 0.85f) return "critical";
  if (score >= 0.6f) return "high";
  return "medium";
}

Result<PersistedScanResult> persist_finding(const std::string& path) {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  BridgeState& s = **access;

  const ScanOutcome outcome = engine::service_scan(*s.core, utf8_path(path));
  saturating_increment(s.counters.scans);
  const BridgeVerdict v = bridge_verdict_from_outcome(outcome);
  count_verdict(s.counters, v.verdict);
  PersistedScanResult answer{.scanned = path, .verdict = v.verdict, .persisted = 0, .findingIds = {}};
  // Any other verdict ends here: the scan is counted, but no id is drawn and nothing is stored.
  if (v.verdict != kVerdictBlock) return answer;

  ThreatHitAdaptRequest hit;
  hit.id = unique_finding_id(s, kPersistIdPrefix);
  hit.path = path;
  hit.family = std::string(kServiceCoreFamily);
  hit.severity = severity_for_score(v.score);
  hit.engine = std::string(kServiceCoreEngine);
  hit.rule = v.reason;
  hit.detail = hit_detail(v);
  hit.signatureNote = fmt::format("gate_score={:.2f}", v.score);
  hit.correlatedPersistence = false;

  const SecurityFinding finding = service_core_finding(hit, bridge_timestamp_now());
  // The finding is stored before its evidence line. If the second step fails, the caller gets an
  // error while the finding stays stored.
  if (auto stored = findings::append_security_finding(finding); !stored.ok()) return err(stored.error());
  if (auto line = av_bridge_evidence_append(s.root, "persist_finding", "path=" + path + " rule=" + v.reason);
      !line.ok()) {
    return err(line.error());
  }
  saturating_increment(s.counters.evidenceAppends);
  answer.persisted = 1;
  answer.findingIds.push_back(hit.id);
  return answer;
}

Result<BatchScanResult> scan_paths_batch(const std::vector<std::string>& paths, bool persist) {
  BatchScanResult out;
  // With 33 paths, 32 are scanned and the result is marked incomplete from the start.
  out.incomplete = paths.size() > kBatchPathLimit;
  for (std::size_t i = 0; i < paths.size() && i < kBatchPathLimit; ++i) {
    add_saturating(out.scanned, 1);
    std::string verdict;
    PersistedScanResult persisted;
    if (persist) {
      // Takes the bridge lock for each path, so this loop must not hold it already.
      auto r = persist_finding(paths[i]);
      if (!r) return err(r.error());
      persisted = std::move(*r);
      verdict = persisted.verdict;
    } else {
      auto r = bridge_scan_path(paths[i], false);
      if (!r) return err(r.error());
      verdict = r->verdict;
    }
    if (verdict == kVerdictBlock) {
      add_saturating(out.blocks, 1);
      if (persist) {
        add_saturating(out.persisted, persisted.persisted);
        for (auto& id : persisted.findingIds) out.findingIds.push_back(std::move(id));
      }
    } else if (verdict == kVerdictAllow) {
      add_saturating(out.allows, 1);
    } else if (verdict == kVerdictUnknown) {
      add_saturating(out.unknowns, 1);
      out.incomplete = true;
    } else {
      // A verdict outside the three known words is counted as scanned but in no tally.
      out.incomplete = true;
    }
  }
  return out;
}

}  // namespace velk::bridge

/*
 * Runs the engine on one path and turns the outcome into the bridge's answer. Under the bridge
 * lock, the outcome becomes a verdict, the counters are raised, and an allow or block is written
 * to the AMTSO log. A blocked file then goes to the vault if the caller asked for it and neither
 * the path as given nor its resolved form is protected. The helpers build the records and texts
 * used along that path.
 */
#include "bridge/protection_bridge/bridge_scan.h"

#include <cmath>
#include <variant>

#include "quarantine/path_guard/path_guard.h"
#include "support/hash.h"
#include "vantrel/engine/records.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/process_identity.h"

namespace velk::bridge {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRuleHits = 8;
constexpr std::string_view kCleanAllowLabel = "labeled-clean-allow";
constexpr std::string_view kScanCommandLine = "av_bridge::scan_path";

std::string sha256_text_hex(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return to_hex(engine::sha256_digest(std::span<const std::uint8_t>(p, text.size())));
}

bool is_hex64(std::string_view t) {
  if (t.size() != 64) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Fills the fields shared by both kinds of record. The caller still has to set the threat hash,
// the blocked flag, the detection stage and the quarantine status.
engine::AmtsoRecord amtso_base(const BridgeState& s, const std::string& path) {
  engine::AmtsoRecord r;
  r.timestamp = engine::utc_timestamp_now();
  r.test_run_id = s.amtso->test_run_id();
  r.pid = platform::process_identity().pid();
  r.ppid = 0;
  r.path = path;
  r.cmdline = std::string(kScanCommandLine);
  r.evaluation_latency_ms = 0.0;
  return r;
}

}  // namespace

// The final branch takes every outcome that is neither a prevention nor inconclusive, so a new
// kind of outcome needs its own branch before it or it would be answered as allow.
BridgeVerdict bridge_verdict_from_outcome(const ScanOutcome& outcome) {
  BridgeVerdict v;
  if (const auto* p = std::get_if<ScanPrevention>(&outcome)) {
    v.verdict = std::string(kVerdictBlock);
    v.reason = p->reason;
    v.score = p->score;
    v.evidence = p->rules;
  } else if (const auto* i = std::get_if<ScanInconclusive>(&outcome)) {
    v.verdict = std::string(kVerdictUnknown);
    v.reason = i->message;
  } else {
    v.verdict = std::string(kVerdictAllow);
    v.mayExecute = true;
  }
  return v;
}

VerdictAnswer verdict_answer(const BridgeVerdict& v) {
  return VerdictAnswer{
      .verdict = v.verdict, .reason = v.reason, .score = v.score, .evidence = v.evidence, .mayExecute = v.mayExecute};
}

// Counters stop at their maximum instead of wrapping; an unrecognised word changes none of them.
void count_verdict(BridgeCounters& c, std::string_view verdict) {
  if (verdict == kVerdictBlock) saturating_increment(c.blocks);
  if (verdict == kVerdictUnknown) saturating_increment(c.unknowns);
  if (verdict == kVerdictAllow) saturating_increment(c.allows);
}

// 0.875 becomes 87.5 and then 87. The range checks must come before the cast, because converting
// NaN or an out-of-range double to an integer is undefined behaviour.
std::uint32_t whole_percentage(float score) {
  const double pct = static_cast<double>(score) * 100.0;
  if (std::isnan(pct) || pct < 0.0) return 0;
  if (pct > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(pct);
}

engine::HouseholdReport blocked_detection_record(const fs::path& path, const BridgeVerdict& v, std::uint64_t size) {
  engine::HouseholdReport r;
  r.path = path.string();
  r.fileName = path.has_filename() ? utf8_lossy(path.filename().string()) : std::string("threat");
  r.inspector = "";  // the vault's default detector
  r.status = std::string(kVerdictBlock);
  // Only the first eight evidence entries are kept, and each hit repeats the same overall reason.
  for (std::size_t i = 0; i < v.evidence.size() && i < kMaxRuleHits; ++i) {
    r.hits.push_back(engine::RuleHit{.id = v.evidence[i], .detail = v.reason});
  }
  r.size = size;
  r.modelScore = static_cast<double>(v.score);
  r.score = whole_percentage(v.score);
  return r;
}

// Judges the path as spelled, before links are resolved; guard_judge repeats the test on the real
// path, which catches a harmless-looking link into a protected place.
std::optional<std::string> guard_refusal(std::string_view path) {
  if (quarantine::is_protected_path(path)) return "refused quarantine source (forbidden): " + std::string(path);
  return std::nullopt;
}

engine::PlaceJudge guard_judge() {
  return [](const fs::path& real) -> std::optional<std::string> {
    if (quarantine::is_protected_path(real.string())) {
      return "refused quarantine source after canonicalize (forbidden): " + real.string();
    }
    return std::nullopt;
  };
}

// A 64-digit hash differs only in letter case, so lowering it gives one spelling per hash; other
// text is hashed as raw bytes.
std::string canonical_threat_hash(std::string_view text) {
  if (is_hex64(text)) return to_lower_ascii(text);
  return sha256_text_hex(text);
}

Result<ScanPathResult> bridge_scan_path(const std::string& path, bool auto_quarantine) {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  // The reference is valid only while access lives. It stays in scope to the end, so the scan, the
  // log and the vault move all happen under one lock.
  BridgeState& s = **access;

  const ScanOutcome outcome = engine::service_scan(*s.core, utf8_path(path));
  saturating_increment(s.counters.scans);
  const BridgeVerdict v = bridge_verdict_from_outcome(outcome);
  count_verdict(s.counters, v.verdict);
  // Guards the rule that an unknown verdict may not execute. An unknown file has already been
  // counted by now, but gets no AMTSO record below.
  if (v.verdict == kVerdictUnknown && is_clean(outcome)) return err("invariant violated: Unknown may_execute");

  if (v.verdict == kVerdictAllow) {
    engine::AmtsoRecord r = amtso_base(s, path);
    // An allowed file is logged under the hash of a fixed label, so this value is the same for
    // each of them and does not identify the content.
    r.threat_hash = sha256_text_hex(kCleanAllowLabel);
    r.blocked = false;
    r.detection_stage = engine::DetectionStage::FastPathBloom;
    r.quarantine_status = engine::QuarantineState::Logged;
    s.amtso->log_event(std::move(r));
  } else if (v.verdict == kVerdictBlock) {
    engine::AmtsoRecord r = amtso_base(s, path);
    auto file_hash = engine::sha256_file_hex(utf8_path(path));
    // If the file cannot be hashed, the hash of "path:" plus its path stands in, so the record
    // still carries a well-formed value.
    r.threat_hash = canonical_threat_hash(file_hash ? *file_hash : sha256_text_hex("path:" + path));
    r.blocked = true;
    r.detection_stage = engine::DetectionStage::StreamingYara;
    // Written before any move is tried and whether or not one was requested; the outcome of the
    // move is reported in the result, not here.
    r.quarantine_status = engine::QuarantineState::Pending;
    s.amtso->log_event(std::move(r));
  }

  ScanPathResult result{.path = path,
                        .verdict = v.verdict,
                        .reason = v.reason,
                        .score = v.score,
                        .evidence = v.evidence,
                        .mayExecute = is_clean(outcome),
                        .quarantined = false,
                        .quarantineId = std::nullopt};
  if (!auto_quarantine || !std::holds_alternative<ScanPrevention>(outcome)) return result;

  // Protected places are never moved: the verdict stands without the move.
  if (guard_refusal(path)) return result;
  const engine::FileFacts facts = engine::file_facts(utf8_path(path));
  // A file that can no longer be read is left where it is, and the block verdict is returned
  // without an error.
  if (!facts.readable) return result;
  bool judged_protected = false;
  // Wraps the guard to remember that it was the one refusing. The vault's failure alone would not
  // say whether the place was protected or the move went wrong, and the two are answered
  // differently.
  engine::PlaceJudge judge = [&judged_protected, inner = guard_judge()](const fs::path& real) {
    auto refused = inner(real);
    if (refused) judged_protected = true;
    return refused;
  };
  auto stalled = engine::vault_quarantine_file(s.vault, utf8_path(path), blocked_detection_record(utf8_path(path), v, facts.size),
                                               judge);
  if (!stalled) {
    // A protected real path is an expected end, so the verdict is returned unmoved; other vault
    // failures become errors.
    if (judged_protected) return result;
    return err(engine::engine_error_display(stalled.error()));
  }
  // Reached only after the vault accepted the file, so the counter and the flag cover completed
  // moves alone.
  saturating_increment(s.counters.quarantines);
  result.quarantined = true;
  result.quarantineId = stalled->id;
  return result;
}

}  // namespace velk::bridge

/*
 * Carries out the vault commands on the BridgeState that lock_bridge hands out, keeping that
 * access for the rest of the command. The engine calls do the ledger and file work, and their
 * records leave as StallRecordView. Purge passes its consent and token gates before taking the
 * lock; quarantine scans the path again under it. Restore, reconciliation and digest enrolment
 * also append an evidence line, and a failed append makes the command an error without undoing
 * what was already done. The age arithmetic stands apart as a function of rows and time.
 */
#include "bridge/protection_bridge/vault_ops.h"

#include <algorithm>
#include <variant>

#include "bridge/protection_bridge/bridge_scan.h"
#include "bridge/protection_bridge/bridge_state.h"
#include "support/clock.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::bridge {
namespace {

namespace fs = std::filesystem;

std::string engine_text(const engine::EngineError& e) { return engine::engine_error_display(e); }

}  // namespace

StallRecordView serialize_stall_record(const engine::StallRecord& r) {
  return StallRecordView{.id = r.id,
                         .original = r.original,
                         .stalled = r.stalled,
                         .sha256 = r.sha256,
                         .verdict = r.verdict,
                         .score = r.score,
                         .when = r.when,
                         .destroyed = r.destroyed,
                         .restoredTo = r.restoredTo};
}

Result<std::vector<StallRecordView>> list_quarantine() {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  std::vector<StallRecordView> out;
  // Destroyed rows are not filtered out, so a reader has to look at the destroyed flag.
  for (const auto& row : engine::read_quarantine_ledger((*access)->vault.ledger)) {
    out.push_back(serialize_stall_record(row));
  }
  return out;
}

Result<StallRecordView> restore_quarantine_item(const std::string& id) {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  BridgeState& s = **access;
  // Stays empty when no row has this id. vault_restore then decides the answer, and the digest
  // comparison below is skipped.
  std::optional<std::string> expected;
  for (const auto& row : engine::read_quarantine_ledger(s.vault.ledger)) {
    if (row.id == id) {
      expected = row.sha256;
      break;
    }
  }
  // The digest comparison has to follow this call, because it hashes the file at the path the
  // restore reports.
  auto restored = engine::vault_restore(s.vault, id);
  if (!restored) return err(engine_text(restored.error()));
  if (expected && !expected->empty() && restored->restoredTo) {
    auto got = engine::sha256_file_hex(utf8_path(*restored->restoredTo));
    if (got && *got != *expected) {
      const std::string summary = "id=" + id + " expected=" + *expected + " got=" + *got;
      // The mismatch is put on record before it is answered. If the append fails, its error is
      // returned in place of the mismatch text.
      if (auto line = av_bridge_evidence_append(s.root, "restore_hash_mismatch", summary); !line.ok()) {
        return err(line.error());
      }
      return err("restore hash mismatch for " + id + ": expected " + *expected + ", got " + *got);
    }
  }
  saturating_increment(s.counters.restores);
  saturating_increment(s.counters.evidenceAppends);
  if (auto line = av_bridge_evidence_append(s.root, "restore", "id=" + id + " sha256=" + restored->sha256);
      !line.ok()) {
    return err(line.error());
  }
  return serialize_stall_record(*restored);
}

Result<StallRecordView> purge_quarantine_item(const std::string& id, bool consent, const std::string& token,
                                              PurgeTokenCheck check) {
  // Consent comes first so that a refusal here leaves the token unspent. A lock or ledger failure
  // further down comes after the token was used up.
  if (!consent) return err(std::string(kPurgeConsentRefused));
  // The subject ties the token to one item: id "q7" is checked as "av-stall:q7", so a token for
  // another id has a different subject.
  if (auto verified = check(std::string(kPurgeSubjectPrefix) + id, token); !verified.ok()) {
    return err(verified.error());
  }
  auto access = lock_bridge();
  if (!access) return err(access.error());
  BridgeState& s = **access;
  auto purged = engine::vault_purge(s.vault.ledger, id);
  if (!purged) return err(engine_text(purged.error()));
  saturating_increment(s.counters.purges);
  StallRecordView view = serialize_stall_record(*purged);
  // The answer reports the item as destroyed whatever flag the returned record carries.
  view.destroyed = true;
  return view;
}

Result<StallRecordView> quarantine_blocked_path(const std::string& path) {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  BridgeState& s = **access;
  // A refused path is answered before it is scanned or its facts are read.
  if (auto refused = guard_refusal(path)) return err(std::move(*refused));
  const ScanOutcome outcome = engine::service_scan(*s.core, utf8_path(path));
  // The verdict is taken afresh here, not from the caller. Clean and undecided paths are both
  // refused, and may_execute in the text tells them apart: true for clean, false for undecided.
  if (!std::holds_alternative<ScanPrevention>(outcome)) {
    return err(std::string("refuse quarantine: path is not Block (verdict may_execute=") +
               (is_clean(outcome) ? "true" : "false") + ")");
  }
  const BridgeVerdict v = bridge_verdict_from_outcome(outcome);
  const engine::FileFacts facts = engine::file_facts(utf8_path(path));
  // The detection record gets size 0 when the file's facts cannot be read.
  auto stalled = engine::vault_quarantine_file(s.vault, utf8_path(path),
                                               blocked_detection_record(utf8_path(path), v, facts.readable ? facts.size : 0),
                                               guard_judge());
  if (!stalled) return err(engine_text(stalled.error()));
  saturating_increment(s.counters.quarantines);
  return serialize_stall_record(*stalled);
}

// Checks that each live row still has a readable blob, without hashing it or changing the ledger.
// Three rows, one destroyed and one with its blob gone, give rows=3, present=1, missing=1 and
// ok=false.
Result<QuarantineReconcileReport> reconcile_quarantine_ledger() {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  BridgeState& s = **access;
  QuarantineReconcileReport r;
  const auto rows = engine::read_quarantine_ledger(s.vault.ledger);
  for (const auto& row : rows) {
    // A destroyed item is expected to have no blob, so it is counted apart and is never a
    // mismatch.
    if (row.destroyed) {
      saturating_increment(r.destroyed);
      continue;
    }
    if (engine::file_facts(utf8_path(row.stalled)).readable) {
      saturating_increment(r.vaultPresent);
    } else {
      saturating_increment(r.vaultMissing);
      r.mismatches.push_back("missing vault blob for id=" + row.id);
    }
  }
  // The report's field has 32 bits; a larger count is clamped, not wrapped.
  r.rows = rows.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(rows.size());
  const std::string summary = "rows=" + std::to_string(r.rows) + " present=" + std::to_string(r.vaultPresent) +
                              " missing=" + std::to_string(r.vaultMissing);
  if (auto line = av_bridge_evidence_append(s.root, "quarantine_reconcile", summary); !line.ok()) {
    return err(line.error());
  }
  saturating_increment(s.counters.evidenceAppends);
  r.ok = r.vaultMissing == 0;
  return r;
}

// With now=100 and rows stamped 40, 90 and one destroyed, the report has rows=3, destroyed=1,
// oldest 60 and newest 10.
QuarantineAgeReport quarantine_age_report_at(const std::vector<engine::StallRecord>& rows, std::uint64_t now) {
  QuarantineAgeReport r;
  r.rows = rows.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(rows.size());
  r.statement = std::string(kAgeStatement);
  bool any = false;
  for (const auto& row : rows) {
    if (row.destroyed) {
      saturating_increment(r.destroyed);
      continue;
    }
    // A stamp later than `now` gives age 0; the unsigned subtraction would otherwise wrap to a
    // huge age.
    const std::uint64_t age = now > row.when ? now - row.when : 0;
    r.oldestAgeSecs = any ? std::max(r.oldestAgeSecs, age) : age;
    // The first live row sets both ages. Without `any`, the minimum would stay at the initial 0.
    r.newestAgeSecs = any ? std::min(r.newestAgeSecs, age) : age;
    any = true;
  }
  return r;
}

Result<QuarantineAgeReport> quarantine_age_report() {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  return quarantine_age_report_at(engine::read_quarantine_ledger((*access)->vault.ledger), unix_now_secs());
}

Result<std::uint64_t> enrol_known_bad_digest(std::string_view sha256_hex) {
  // Unicode trimming is used only on valid UTF-8; other input gets the ASCII trim. Lower case
  // gives the evidence line one spelling per digest.
  const std::string digest = to_lower_ascii(is_valid_utf8(sha256_hex) ? trim_unicode_white_space(sha256_hex)
                                                                      : trim_ascii(sha256_hex));
  auto access = lock_bridge();
  if (!access) return err(access.error());
  BridgeState& s = **access;
  if (digest.size() != 64) return err(std::string(kDigestRefused));
  // Catches 64 characters that are not hex. The size test also guards the copy into the fixed
  // 32-byte array.
  const auto bytes = from_hex(digest);
  if (!bytes || bytes->size() != 32) return err(std::string(kDigestRefused));
  Digest32 d{};
  std::copy(bytes->begin(), bytes->end(), d.begin());
  engine::hash_ladder_insert(s.core->ladder, d);
  // A verdict cached before the enrolment could otherwise still be answered for a file with this
  // digest.
  engine::forget_cached_verdicts(*s.core);
  if (auto line = av_bridge_evidence_append(s.root, "enrol_digest", digest); !line.ok()) return err(line.error());
  saturating_increment(s.counters.evidenceAppends);
  // The ladder's total, not a sign of whether this digest was new.
  return engine::known_bad_count(s.core->ladder);
}

}  // namespace velk::bridge

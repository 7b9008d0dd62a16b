/*
 * Changes the protection data of the bridge core while holding the bridge lock: definition
 * envelopes, digest policies and the rollback. A rejected envelope, an unpinned key or a missing
 * last-known-good record is answered as a result with ok false, whereas a malformed key, a refused
 * policy, a lock failure or a failed evidence append is an error. Applied policies and rollbacks
 * leave an evidence line; envelopes only move the counters.
 */
#include "bridge/protection_bridge/definition_apply.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "bridge/protection_bridge/definition_config.h"
#include "support/clock.h"
#include "vantrel/engine/definition_acceptance.h"
#include "velk/base/hex.h"
#include "velk/base/strings.h"

namespace velk::bridge {
namespace {

// The set sorts the items and drops duplicates after lowering, so the order, ASCII case and
// repetition of a caller's list do not affect the signed text.
std::set<std::string> lower_set(const std::vector<std::string>& items) {
  std::set<std::string> out;
  for (const auto& item : items) {
    std::string lowered = item;
    for (char& c : lowered) c = ascii_lower(c);
    out.insert(std::move(lowered));
  }
  return out;
}

std::string joined(const std::set<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

bool policy_signature_verifies(const std::string& text, const std::optional<std::string>& signatureHex) {
  if (!signatureHex || signatureHex->size() != 128) return false;
  const auto bytes = from_hex(*signatureHex);
  // Besides catching non-hex text, this keeps the copy below within the 64-byte signature.
  if (!bytes || bytes->size() != 64) return false;
  engine::Ed25519Signature sig{};
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  const engine::TrustAnchors anchors = engine::definition_trust_anchors();
  return engine::verify_envelope_signature(text, sig, anchors.primary, anchors.backup).ok();
}

}  // namespace

void share_accepted_set(BridgeState& s) {
  // Verdicts cached under the earlier definitions must not outlive them.
  engine::forget_cached_verdicts(*s.core);
  auto accepted = s.core->definitions.current.load();
  // Nothing is shared when no set is present. The outcome is dropped on purpose: the bridge core
  // has already accepted the set, and the caller reports it as applied.
  if (accepted && accepted->has_value()) (void)engine::share_with_av_service_core(**accepted);
}

Result<DefinitionSyncResult> refuse_unpinned_envelope_key() {
  auto bridge = lock_bridge();
  if (!bridge) return err(bridge.error());
  saturating_increment((*bridge)->counters.definitionRejects);
  return DefinitionSyncResult{false, 0, std::string(kDefinitionKeyMismatch)};
}

Result<DefinitionSyncResult> apply_definition_envelope(std::string_view envelopeBytes, std::string_view publicKeyHex) {
  // Comes before parsing so that an updater key gets its own message and not one about length or
  // hex digits.
  if (engine::looks_like_minisign(publicKeyHex)) return err(updater_key_refusal());
  auto key = parse_public_key_hex(publicKeyHex);
  if (!key) return err(key.error());
  const engine::TrustAnchors anchors = engine::definition_trust_anchors();
  // Called before the lock below is taken, since refuse_unpinned_envelope_key takes the bridge
  // lock itself.
  if (*key != anchors.primary && *key != anchors.backup) return refuse_unpinned_envelope_key();

  auto bridge = lock_bridge();
  if (!bridge) return err(bridge.error());
  BridgeState& s = **bridge;
  engine::ServiceCore& core = *s.core;
  auto g = engine::open_definition_envelope(envelopeBytes, anchors.primary, anchors.backup, core.definitions,
                                            core.ladder, core.tells, unix_now_secs());
  if (!g.ok()) {
    saturating_increment(s.counters.definitionRejects);
    return DefinitionSyncResult{false, 0, engine::definition_error_display(g.error())};
  }
  saturating_increment(s.counters.definitionApplies);
  share_accepted_set(s);
  return DefinitionSyncResult{true, *g, fmt::format("applied generation {}", *g)};
}

std::string policy_signed_text(std::uint64_t generation, const std::vector<std::string>& block,
                               const std::vector<std::string>& allow) {
  // Generation 7 with block list BB, aa and an empty allow list gives the domain line, then "7",
  // then "aa,bb", then an empty last line. Any change to this layout invalidates signatures made
  // over it.
  return fmt::format("{}{}\n{}\n{}", kPolicySignatureDomain, generation, joined(lower_set(block)),
                     joined(lower_set(allow)));
}

Result<std::uint64_t> apply_verified_policy(std::uint64_t generation, const std::vector<std::string>& blockSha256,
                                            const std::vector<std::string>& allowSha256, bool signatureOk,
                                            const std::optional<std::string>& signatureHex) {
  auto bridge = lock_bridge();
  if (!bridge) return err(bridge.error());
  BridgeState& s = **bridge;
  std::set<std::string> block = lower_set(blockSha256);
  std::set<std::string> allow = lower_set(allowSha256);
  // The caller's flag can only refuse. When it is true, the signature is still verified below
  // against the text rebuilt from these very arguments.
  if (!signatureOk) return err(std::string(kPolicySignatureRefused));
  if (!policy_signature_verifies(policy_signed_text(generation, blockSha256, allowSha256), signatureHex))
    return err(std::string(kPolicySignatureRefused));
  // Only a lower generation is refused: with 5 in force, 4 fails, while 5 and 6 replace the lists.
  if (generation < s.core->policy.generation) return err(std::string(kPolicyDowngradeRefused));
  s.core->policy = engine::PolicyLists{generation, std::move(allow), std::move(block)};
  engine::forget_cached_verdicts(*s.core);
  s.policyGeneration = generation;
  // The policy is already in force here, so an error from this append means a missing evidence
  // line, not a refused policy.
  if (auto appended = av_bridge_evidence_append(s.root, "policy_apply", fmt::format("generation={}", generation));
      !appended.ok())
    return err(appended.error());
  saturating_increment(s.counters.evidenceAppends);
  return s.policyGeneration;
}

Result<DefinitionSyncResult> rollback_definitions_lkg() {
  auto bridge = lock_bridge();
  if (!bridge) return err(bridge.error());
  BridgeState& s = **bridge;
  engine::DefinitionState& defs = s.core->definitions;
  bool rolled = false;
  {
    // Both locks are held together so that the record moves in one step. Code that needs both must
    // take them in this same order to avoid a deadlock.
    std::unique_lock live(defs.liveLock);
    std::unique_lock lkg(defs.lastKnownGoodLock);
    if (defs.lastKnownGood) {
      defs.live = std::move(defs.lastKnownGood);
      // Leaves no record behind, so a second rollback in a row answers kNoLkgGeneration.
      defs.lastKnownGood.reset();
      defs.rollbacks.fetch_add(1);
      rolled = true;
    }
  }
  // Read once the block has released both locks. It serves both answers: the unchanged generation
  // when nothing was rolled back, otherwise the restored one.
  const std::uint64_t current = engine::current_generation(defs);
  if (!rolled) return DefinitionSyncResult{false, current, std::string(kNoLkgGeneration)};
  if (auto appended = av_bridge_evidence_append(s.root, "definition_rollback", fmt::format("generation={}", current));
      !appended.ok())
    return err(appended.error());
  saturating_increment(s.counters.evidenceAppends);
  return DefinitionSyncResult{true, current, fmt::format("rolled back to LKG generation {}", current)};
}

}  // namespace velk::bridge

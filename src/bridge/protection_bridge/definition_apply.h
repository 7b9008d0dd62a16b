#pragma once
// Changes to the engine's protection data without a download: a signed
// definition envelope handed over as bytes, a verified digest policy, and the
// rollback to the last-known-good definition record. Also the one step that
// follows every accepted set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/protection_bridge/bridge_state.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::bridge {

inline constexpr std::string_view kPolicySignatureRefused = "policy signature verification failed; keeping LKG";
inline constexpr std::string_view kPolicyDowngradeRefused = "policy downgrade refused; keeping LKG";
inline constexpr std::string_view kNoLkgGeneration = "no LKG generation";
inline constexpr std::string_view kPolicySignatureDomain = "velk-policy-v1\n";

struct DefinitionSyncResult {
  bool ok = false;
  std::uint64_t generation = 0;
  std::string detail;
};

// After the bridge core accepted a set: the AV-service core gets it too, so
// that the file commands and the resident scan with it. Bridge lock held.
void share_accepted_set(BridgeState& s);

// {ok false, 0, key mismatch}, one more definitionRejects.
Result<DefinitionSyncResult> refuse_unpinned_envelope_key();

// The key selects only whether the envelope may be opened; the envelope is
// verified under the compiled anchors, primary first.
Result<DefinitionSyncResult> apply_definition_envelope(std::string_view envelopeBytes, std::string_view publicKeyHex);

// The text an anchor signs for a policy: the domain line, the generation,
// the sorted lower-cased block set and allow set, each joined by ",".
std::string policy_signed_text(std::uint64_t generation, const std::vector<std::string>& block,
                               const std::vector<std::string>& allow);

// Replaces the engine's digest policy with a new generation, only when
// `signatureHex` (128 hex characters) is an anchor's Ed25519 signature over
// SHA-256 of policy_signed_text. Answers the new policy generation.
Result<std::uint64_t> apply_verified_policy(std::uint64_t generation, const std::vector<std::string>& blockSha256,
                                            const std::vector<std::string>& allowSha256, bool signatureOk,
                                            const std::optional<std::string>& signatureHex);

Result<DefinitionSyncResult> rollback_definitions_lkg();

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::DefinitionSyncResult> {
  using T = velk::bridge::DefinitionSyncResult;
  static constexpr std::string_view name = "DefinitionSyncResult";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok), field("generation", &T::generation), field("detail", &T::detail)};
};

// Verification and acceptance of signed definitions: Ed25519 signatures
// against the compiled trust anchors, the rising generation floor and the
// installation of accepted sets into a core's ladder and tells.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/engine/definition_formats.h"
#include "vantrel/engine/definitions.h"
#include "vantrel/engine/hash_ladder.h"
#include "vantrel/engine/tells.h"
#include "velk/base/result.h"

namespace velk::engine {

struct ServiceCore;

using Ed25519Key = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct TrustAnchors {
  Ed25519Key primary{};
  Ed25519Key backup{};
};

// The two anchors compiled into this program (an all-zero key is unset).
// Product programs get them from the release anchor object; tests link a
// test-anchor object that replaces it.
TrustAnchors definition_trust_anchors();

// True when `key` can verify anything: not all zero and a valid Ed25519 point.
bool usable_trust_anchor(const Ed25519Key& key);
// True when at least one compiled anchor is usable.
bool definition_anchor_usable();

inline constexpr std::size_t kEnvelopeOverhead = 84;
// The definition level of this engine; manifests with a higher min_engine are refused.
inline constexpr std::uint32_t kEngineDefinitionLevel = 1;

enum class DefinitionErrorCode : std::uint8_t {
  KeyNotCompiledIn = 0,
  Http = 1,
  TruncatedEnvelope = 2,
  BadEnvelopeMagic = 3,
  UnsignedOrCorrupted = 4,
  VersionNotSigned = 5,
  SignatureFailed = 6,
  Expired = 7,
  Downgrade = 8,
  Replay = 9,
  SelfTestFailed = 10,
  Parse = 11,
  Apply = 12,
  Accepted = 13,
};

struct DefinitionError {
  DefinitionErrorCode code = DefinitionErrorCode::Apply;
  std::string detail;           // codes 1, 11 and 12: the text after the prefix
  std::uint64_t generation = 0;  // code 13
  bool operator==(const DefinitionError&) const = default;
};

std::string definition_error_display(const DefinitionError& e);
DefinitionError definition_refusal_text(std::string_view refusal);

// The anchor that verifies `signature` over SHA-256(body): primary first,
// then backup; all-zero and invalid keys are skipped.
Result<Ed25519Key, DefinitionError> verify_envelope_signature(std::string_view body, std::span<const std::uint8_t, 64> signature,
                                                              const Ed25519Key& primary, const Ed25519Key& backup);

// Nothing when generation g passes the floor and replay test, or its refusal.
std::optional<std::string> accepted_version_refusal(const DefinitionState& state, std::uint64_t g);

Status accept_definition_bundle(DefinitionState& state, const VerifiedDefinitions& record, HashLadder& ladder,
                                TellStore& tells, std::uint64_t now);

Result<std::uint64_t, DefinitionError> open_definition_envelope(std::string_view envelope, const Ed25519Key& primary,
                                                                const Ed25519Key& backup, DefinitionState& state,
                                                                HashLadder& ladder, TellStore& tells, std::uint64_t now);

// Points a state at its accepted-version file and reads the floor from it.
// A missing file keeps the floor at 0; a file that is not one decimal
// generation and a line feed marks the store corrupt.
void load_accepted_floor(DefinitionState& state, const std::filesystem::path& file);

// The accepted set's contents (known-bad digests outside its allow list,
// then its rules) added to another core, which records the set as its
// current one. A set not newer than that core's current one is skipped, so
// sharing the same set twice adds nothing twice. The core's cached verdicts
// are dropped, as they were reached without the set. False when skipped.
bool share_accepted_definitions(ServiceCore& core, const VerifiedDefinitions& record);

// share_accepted_definitions on the process-wide AV-service core, under its
// lock; the synchronisation calls it after each accepted set. False when
// that lock is poisoned.
bool share_with_av_service_core(const VerifiedDefinitions& record);

// Opens an envelope into `core` (its own state, ladder and tells) and, when
// accepted, shares the set with the process-wide AV-service core, which the
// file commands and the resident scanners use. `core` must not be that
// process-wide core, whose lock this takes.
Result<std::uint64_t, DefinitionError> apply_definition_envelope_to_core(ServiceCore& core, std::string_view envelope,
                                                                         std::uint64_t now);

}  // namespace velk::engine

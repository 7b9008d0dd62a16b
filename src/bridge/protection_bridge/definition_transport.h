#pragma once
// The download of one signed definition set: one bounded HTTPS GET per
// artefact, and the fetch-and-verify sequence (manifest, detached signature,
// anti-downgrade check, bundle, cross-checks, self-test, acceptance).

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/engine/definition_acceptance.h"
#include "vantrel/engine/definition_sync.h"
#include "vantrel/engine/definitions.h"
#include "vantrel/engine/hash_ladder.h"
#include "vantrel/engine/tells.h"
#include "velk/base/result.h"

namespace velk::bridge {

using DefinitionSyncConfig = engine::DefinitionSyncSettings;

inline constexpr std::uint64_t kDefinitionBodyLimit = 8'388'608;
inline constexpr std::uint64_t kDefinitionRequestTimeoutMs = 30'000;
inline constexpr std::string_view kDefinitionHttpsRequired = "definition sync requires https:// URL (MUST-4)";

// The canonical reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(long status);

// One GET of `url` (trimmed), 30 seconds for the whole request, at most
// 8,388,608 body bytes. The failure text is one of the transport's texts or
// the HTTPS client's own.
Result<std::string> definition_http_get(std::string_view url);

// Downloads, proves and accepts one set; the accepted generation or the
// first refusal. Nothing changes before the engine's acceptance step.
Result<std::uint64_t, engine::DefinitionError> definition_fetch_verify(const DefinitionSyncConfig& config,
                                                                       engine::DefinitionState& state,
                                                                       engine::HashLadder& ladder,
                                                                       engine::TellStore& tells, std::uint64_t now);

}  // namespace velk::bridge

// Wire formats of signed definitions: the "VELKDEF1" bundle, the rule-set
// digest and the canonical JSON manifest that vouches for a bundle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/hash.h"
#include "vantrel/engine/tells.h"
#include "velk/base/result.h"

namespace velk::engine {

inline constexpr std::string_view kDefinitionMagic = "VELKDEF1";
inline constexpr std::size_t kMinBundleBytes = 36;
inline constexpr std::uint32_t kMaxDefinitionDigests = 1000000;
inline constexpr std::uint32_t kMaxDefinitionRules = 10000;
inline constexpr std::uint32_t kMaxDefinitionNameBytes = 4096;
inline constexpr std::uint32_t kMaxDefinitionNeedles = 64;
inline constexpr std::uint32_t kMaxDefinitionNeedleBytes = 1048576;

struct DefinitionBundle {
  std::uint64_t generation = 0;
  std::uint64_t expiryUnix = 0;
  std::vector<Digest32> knownBad;
  std::vector<Digest32> allow;
  std::vector<DefinitionRule> rules;
};

// Reads one bundle; the error is one of the reader's refusal texts.
Result<DefinitionBundle> parse_definition_bundle(std::string_view bytes);

// SHA-256 over the rules in their wire form (requireAll as 0 or 1).
Digest32 rules_sha256(const std::vector<DefinitionRule>& rules);

// True when both rules agree in name, family, weight bits, mode and needles.
bool same_definition_rule(const DefinitionRule& a, const DefinitionRule& b);

inline constexpr std::string_view kManifestFormat = "velk-definitions-v1";

struct ManifestFile {
  std::string path;
  Digest32 sha256{};
  bool operator==(const ManifestFile&) const = default;
};

struct DefinitionManifest {
  std::vector<Digest32> allow;
  Digest32 bundleSha256{};
  std::uint64_t expiryUnix = 0;
  std::string format{kManifestFormat};
  std::vector<ManifestFile> files;
  std::vector<Digest32> knownBad;
  std::uint32_t minEngine = 1;
  std::string platform;
  Digest32 rulesSha256{};
  std::string selfTest;
  std::uint64_t version = 0;
};

// Reads and validates a canonical manifest; the error is one refusal text.
Result<DefinitionManifest> parse_definition_manifest(std::string_view bytes);

// The canonical text of a manifest (one line, no trailing newline).
std::string write_definition_manifest(const DefinitionManifest& m);

}  // namespace velk::engine

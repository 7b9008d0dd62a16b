// The engine service core ("vantrel-service-core"): the decision for one
// file path, combining every piece of evidence in a fixed order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/engine/behavior.h"
#include "vantrel/engine/definitions.h"
#include "vantrel/engine/hash_ladder.h"
#include "vantrel/engine/records.h"
#include "vantrel/engine/tells.h"
#include "vantrel/engine/verdict_cache.h"

namespace velk::engine {

inline constexpr std::string_view kServiceCoreName = "vantrel-service-core";
inline constexpr std::string_view kServiceCoreMode = "in-process";
inline constexpr std::string_view kServiceCoreStatement =
    "UI talks to in-process engine; privileged pipe/UDS absent until signed service form.";
inline constexpr std::uint64_t kPrefixBytes = 4194304;
inline constexpr std::uint64_t kWindowBytes = 8388608;
inline constexpr std::uint64_t kWindowOverlap = 65536;

struct PolicyLists {
  std::uint64_t generation = 1;
  std::set<std::string> allow;
  std::set<std::string> block;
};

// Prevention "policy blocklist", Clean, or no decision.
std::optional<ScanOutcome> policy_lookup(const PolicyLists& policy, std::string_view sha256_hex);

struct ScanScratch;

struct ServiceCore {
  ServiceCore();
  ~ServiceCore();
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  std::uint64_t scans = 0;
  std::uint64_t preventions = 0;
  std::uint64_t cleans = 0;
  std::uint64_t inconclusives = 0;
  BehaviorRuleSet behaviourRules;
  TellStore tells;
  std::string mode;
  std::string statement;
  PolicyLists policy;
  bool unknownMayExecute = false;
  bool policyEnforced = true;
  bool policyVerified = false;
  float preventionLimit = 0.85f;
  float inconclusiveLimit = 0.55f;
  DefinitionState definitions;
  VerdictCache cache;
  BehaviorObservation observation;
  HashLadder ladder;
  OwnedIndicators ownedIndicators;

  // Read buffers kept between scans (the core is used by one scan at a time).
  std::unique_ptr<ScanScratch> scratch;
};

std::unique_ptr<ServiceCore> open_service_core(OwnedIndicators owned);

// Never fails: every failure becomes an Inconclusive outcome.
ScanOutcome service_scan(ServiceCore& core, const std::filesystem::path& path);

// The same scan; a Clean answer also hands back the file's first
// min(size, kPrefixBytes) bytes in `clean_leading_bytes`, so that a caller
// that looks further at a clean file need not read it again: the bytes the
// scan itself read, or, for a verdict the cache answered without reading,
// the start of the file read now (velk::read_file_start: opened without
// waiting, up to the size its metadata gives). Left as it is when the
// answer is not Clean or that read fails.
ScanOutcome service_scan(ServiceCore& core, const std::filesystem::path& path,
                         std::optional<std::vector<std::uint8_t>>& clean_leading_bytes);

}  // namespace velk::engine

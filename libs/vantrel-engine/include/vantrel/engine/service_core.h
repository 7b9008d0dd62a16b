// The engine service core ("vantrel-service-core"): the decision for one
// file path, combining every piece of evidence in a fixed order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <velk/platform/file_ops.h>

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
  // The event bus's decisions about executions: denied, allowed, unknown.
  std::uint64_t busDenied = 0;
  std::uint64_t busAllowed = 0;
  std::uint64_t busUnknown = 0;
  BehaviorRuleSet behaviourRules;
  TellStore tells;
  std::string mode;
  std::string statement;
  // The verified digest policy; its generation is the core's policy
  // generation (1 when the core is opened).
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

// Drops the core's cached verdicts, which were reached without evidence
// added since (an accepted set, an enrolled digest). The caller has
// exclusive use of the core.
void forget_cached_verdicts(ServiceCore& core);

// How many times, in this process, a core's cached verdicts were dropped:
// the version of what the engine judges with. A caller that keeps decisions
// of its own made from the engine's verdicts keeps them only while this
// stays the same.
std::uint64_t cached_verdicts_epoch();

// Never fails: every failure becomes an Inconclusive outcome.
ScanOutcome service_scan(ServiceCore& core, const std::filesystem::path& path);

// A file that a scan judged clean, left open for a caller that looks
// further at it: its first min(size, kPrefixBytes) bytes, its size, and
// reads of further ranges of the same open file, so that the caller neither
// opens nor reads the file again as a whole.
class CleanFile {
 public:
  CleanFile(std::vector<std::uint8_t> leading, std::uint64_t size, platform::UniqueFd fd)
      : leading_(std::move(leading)), size_(size), fd_(std::move(fd)) {}

  // Opens `path` without waiting and reads its start, up to the size its
  // metadata gives; nothing when the open, the metadata or a read fails.
  static std::optional<CleanFile> open(const std::filesystem::path& path);

  std::span<const std::uint8_t> leading() const { return leading_; }
  // The size the file's metadata gave when the scan began.
  std::uint64_t size() const { return size_; }
  // Fills `out` (at most kPrefixBytes) with the bytes at `offset`; false
  // when they cannot all be read.
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  std::vector<std::uint8_t> leading_;
  std::uint64_t size_ = 0;
  platform::UniqueFd fd_;
};

// The same scan; a Clean answer also hands back the file in `clean`: the
// bytes the scan read and the file it opened for them, or, for a verdict the
// cache answered without reading, the file opened and its start read now
// (CleanFile::open). Left as it is when the answer is not Clean or the file
// cannot be had.
ScanOutcome service_scan(ServiceCore& core, const std::filesystem::path& path, std::optional<CleanFile>& clean);

}  // namespace velk::engine

#pragma once
// The process-wide state of the protection bridge: one record behind one
// lock that stays poisoned once a holder ended abnormally, created by the
// first bridge operation and never saved. Also the bridge folder, its
// evidence log and the accepted-version floor that the bridge's own engine
// service core is opened with.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "bridge/protection_bridge/lineage.h"
#include "vantrel/engine/amtso.h"
#include "vantrel/engine/definition_sync.h"
#include "vantrel/engine/service_core.h"
#include "vantrel/engine/vault.h"
#include "velk/base/result.h"

namespace velk::bridge {

inline constexpr std::string_view kBridgeLockPoisoned = "av_bridge lock poisoned";
inline constexpr std::string_view kBridgeRootVariable = "VELK_AV_BRIDGE_ROOT";
inline constexpr std::string_view kBridgeFolderName = "velk-av-bridge";
inline constexpr std::string_view kEvidenceFileName = "av_bridge_evidence.jsonl";
inline constexpr std::string_view kAcceptedVersionFileName = "definition-accepted-version";

// The four reasons for which the floor file makes definition updates fail closed.
inline constexpr std::string_view kFloorDirectoryUnreadable = "accepted version directory unreadable";
inline constexpr std::string_view kFloorStoreUnreadable = "accepted version store unreadable";
inline constexpr std::string_view kFloorStoreCorrupt = "accepted version store corrupt";
inline constexpr std::string_view kFloorLockPoisoned = "accepted version lock poisoned";

// Adds 1 unless the counter is at its largest value.
inline void saturating_increment(std::uint64_t& c) {
  if (c != UINT64_MAX) ++c;
}
inline void saturating_increment(std::uint32_t& c) {
  if (c != UINT32_MAX) ++c;
}

struct BridgeCounters {
  std::uint64_t scans = 0;
  std::uint64_t blocks = 0;
  std::uint64_t unknowns = 0;
  std::uint64_t allows = 0;
  std::uint64_t quarantines = 0;
  std::uint64_t restores = 0;
  std::uint64_t purges = 0;
  std::uint64_t definitionApplies = 0;
  std::uint64_t definitionRejects = 0;
  std::uint64_t evidenceAppends = 0;
};

struct BridgeState {
  // Unix seconds at which the last environment-started definition sync of
  // this process began.
  std::optional<std::uint64_t> definitionSyncStarted;
  std::filesystem::path root;
  std::unique_ptr<engine::ServiceCore> core;
  engine::VaultPaths vault;
  std::unique_ptr<engine::AmtsoLogger> amtso;
  std::optional<engine::DefinitionSyncSettings> syncConfig;
  LineageTable lineage;
  BridgeCounters counters;
  std::uint64_t policyGeneration = 1;
  // Finding identifiers handed out in the current millisecond, so that two
  // persists in one millisecond never share one.
  std::uint64_t persistIdMs = 0;
  std::set<std::string> persistIdsThisMs;
};

// The bridge lock held, with the state created. Releasing it (destroying the
// object) while an exception leaves the holder poisons the lock.
class BridgeAccess {
 public:
  struct Impl;
  explicit BridgeAccess(std::unique_ptr<Impl> impl);
  BridgeAccess(BridgeAccess&&) noexcept;
  BridgeAccess& operator=(BridgeAccess&&) noexcept;
  ~BridgeAccess();
  BridgeState& operator*() const;
  BridgeState* operator->() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Takes the bridge lock ("av_bridge lock poisoned" when poisoned) and creates
// the state when it does not exist yet (a creation failure is the answer,
// the lock released and the state left to the next operation).
Result<BridgeAccess> lock_bridge();

// The creation step of lock_bridge, on the slot the lock guards.
Status ensure_bridge_state(std::optional<BridgeState>& slot);

// VELK_AV_BRIDGE_ROOT when set to valid Unicode (as given), else
// "velk-av-bridge" in this user's temporary folder. Created with missing
// parents (owner-only); a failure is left to later file operations.
std::filesystem::path av_bridge_root();

// Why the bridge folder may not be used (another user's, or writable by
// others), or nothing.
std::optional<std::string> bridge_folder_refusal(const std::filesystem::path& root);

// Appends {"ts","kind","summary"} and a line feed to av_bridge_evidence.jsonl
// in `folder` (created 0600) in one append write. The counters are the
// caller's.
Status av_bridge_evidence_append(const std::filesystem::path& folder, std::string_view kind, std::string_view summary);

// The evidence line's time: UTC, "+00:00", 0/3/6/9 fraction digits.
std::string bridge_timestamp_now();

// The floor file's value, or nothing when the text is not a valid floor:
// 1 to 20 digits after at most one trailing LF, no leading zero but "0",
// within 64 bits.
std::optional<std::uint64_t> parse_accepted_version(std::string_view text);

// Opens the bridge's service core with the floor from
// <resident runtime>/definition-accepted-version. Never fails: a problem
// makes the core refuse every definition generation and is written to
// standard error.
std::unique_ptr<engine::ServiceCore> load_accepted_version_floor();

namespace testing {
// Forgets the state and a poisoned lock (the next operation creates afresh).
void reset_bridge();
// Poisons the lock as a holder that ends abnormally would.
void poison_bridge_lock();
}  // namespace testing

}  // namespace velk::bridge

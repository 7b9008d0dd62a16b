/*
 * Runs one trap request in two stages: first the freeze attempt, then, if asked, the record of its
 * outcome. The freeze needs no bridge lock and reports failure as text in a FreezeOutcome, so a
 * failed or unavailable freeze still flows on into a finding. Recording takes the lock, builds a
 * threat hit, stores it through the findings store and then appends an evidence line. Only this
 * second stage can make the command return an error.
 */
#include "bridge/protection_bridge/snapshot_trap_command.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "bridge/protection_bridge/bridge_state.h"
#include "bridge/protection_bridge/path_scans.h"
#include "bridge/protection_bridge/service_core_finding.h"
#include "protection/realtime/snapshot_trap/snapshot_trap.h"
#include "quarantine/findings/security_finding_store.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/files.h"
#include "support/hash.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"

namespace velk::bridge {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kForcedBackend = "windows-force-freeze";
constexpr std::string_view kVssStatement =
    "Windows VSS API + ACL lock against vssadmin/wmic delete \u2014 privilege not available in-process "
    "(honest-absent scaffolding)";
constexpr std::string_view kNoRoots = "no readable snapshot roots (Documents/Projects missing or empty)";

struct FreezeOutcome {
  bool frozen = false;
  std::string text;                   // the detail
  std::optional<fs::path> snapshot;   // set for a freeze
};

// Wraps the path in double quotes and doubles each backslash, so C:\a is shown as "C:\\a" in a
// failure text.
std::string quoted_path(const fs::path& p) {
  std::string out = "\"";
  for (const char c : p.string()) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Builds the snapshot in a fixed order: private folder, data folder, copy, manifest. The manifest
// is written last, so a folder that has one holds a copy that ran to its end.
FreezeOutcome forced_freeze(const fs::path& freeze_root, const fs::path& watched) {
  const fs::path snapshot = freeze_root / utf8_path(std::string(kSnapshotIdPrefix) + std::to_string(unix_now_secs()));
  // Exclusive: a second run in the same second finds the folder taken and
  // leaves the first run's copy alone.
  if (const std::error_code ec = platform::create_private_dir_exclusive(snapshot))
    return {.frozen = false, .text = "cannot create freeze dir: " + ec.message(), .snapshot = std::nullopt};
  const fs::path data = snapshot / "data";
  if (const std::error_code ec = platform::make_private_dir(data))
    return {.frozen = false, .text = "cannot create freeze dir: " + ec.message(), .snapshot = std::nullopt};

  std::vector<std::string> lines;
  std::uint64_t counter = 0;
  if (platform::exists(watched, platform::Links::Followed)) {
    const auto name = watched.filename().u8string();
    std::string label(name.begin(), name.end());
    // The label names both the copy's folder and its manifest entries, so a folder name that is
    // not valid UTF-8 is replaced by a plain one.
    if (!is_valid_utf8(label)) label = "root";
    std::error_code ec = platform::make_private_dir(data / utf8_path(label));
    if (!ec) ec = realtime::snapshot_trap_freeze(watched, data / utf8_path(label), label, lines, counter, 0);
    if (ec) return {.frozen = false, .text = "freeze " + quoted_path(watched) + ": " + ec.message(), .snapshot = std::nullopt};
  }
  // A missing watched folder and a copy that recorded no line both end here, before a manifest is
  // written.
  if (lines.empty()) return {.frozen = false, .text = std::string(kNoRoots), .snapshot = std::nullopt};

  const std::string manifest = join(lines, "\n");
  // The file gets a final line feed that the digest in the detail below does not cover; to
  // recompute that digest, drop the last byte of the manifest first.
  if (auto written = atomic_write(snapshot / utf8_path(kSnapshotManifest), manifest + "\n"); !written.ok())
    return {.frozen = false, .text = "manifest write: " + written.error(), .snapshot = std::nullopt};
  return {.frozen = true,
          .text = "created backend=" + std::string(kForcedBackend) + " sha256=" + sha256_hex(manifest),
          .snapshot = snapshot};
}

}  // namespace

Result<SnapshotTrapResult> trigger_snapshot_trap(bool persist_finding) {
  const fs::path freeze_root = av_bridge_root() / utf8_path(kSnapshotFreezeFolder);
  const fs::path watched = freeze_root / utf8_path(kSnapshotWatchedRoot);
  (void)platform::create_directories(watched);

  // Without a value for the variable nothing is copied, and the outcome is the fixed statement
  // with ok false.
  const FreezeOutcome outcome = env_value(kSnapshotForceVariable)
                                    ? forced_freeze(freeze_root, watched)
                                    : FreezeOutcome{.frozen = false, .text = std::string(kVssStatement), .snapshot = std::nullopt};
  SnapshotTrapResult result;
  result.ok = outcome.frozen;
  // The backend reported is that of the volume-shadow capability in both cases; a forced freeze
  // names its own backend only in the detail.
  result.backend = realtime::vss_snapshot_capability().backend;
  result.detail = outcome.text;
  if (!persist_finding) return result;

  // Locked only now, so the lock is not held while files are copied.
  auto access = lock_bridge();
  if (!access) return err(access.error());
  BridgeState& s = **access;
  ThreatHitAdaptRequest hit;
  hit.id = unique_finding_id(s, kSnapshotIdPrefix);
  // Without a snapshot folder a fixed word stands in, so the finding still has a path.
  hit.path = outcome.snapshot ? outcome.snapshot->string() : std::string("snapshot-trap");
  hit.family = "snapshot-trap";
  hit.severity = "medium";
  hit.engine = "SnapshotTrap";
  hit.rule = result.backend;
  hit.detail = result.detail;
  hit.signatureNote = std::string("ok=") + (result.ok ? "true" : "false");
  hit.correlatedPersistence = false;
  const SecurityFinding finding = service_core_finding(hit, bridge_timestamp_now());
  // The finding goes first: if the store fails, no evidence line is written and the counter stays
  // as it was.
  if (auto stored = findings::append_security_finding(finding); !stored.ok()) return err(stored.error());
  result.findingIds.push_back(hit.id);
  if (auto line = av_bridge_evidence_append(s.root, "snapshot_trap",
                                            std::string("ok=") + (result.ok ? "true" : "false") + " backend=" +
                                                result.backend);
      !line.ok()) {
    return err(line.error());
  }
  saturating_increment(s.counters.evidenceAppends);
  result.persisted = 1;
  return result;
}

}  // namespace velk::bridge

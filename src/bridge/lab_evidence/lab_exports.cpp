/*
 * Writes the bridge's lab evidence into its own folder and reports what was written. Three steps,
 * the AMTSO export, the clean-fixture scan and the log digest, each take the bridge lock for their
 * whole run and work on the shared bridge state and its counters. The pack runs them one after
 * another, adds the status rows, and takes the lock itself only to write the result. It must
 * therefore not hold the lock while calling them. The export comes before the digest, so the
 * digest covers the evidence line the export appends.
 */
#include "bridge/lab_evidence/lab_exports.h"

#include <filesystem>

#include <velk/platform/file_ops.h>

#include "bridge/protection_bridge/bridge_state.h"
#include "protection/resident/services/helper_status.h"
#include "support/files.h"
#include "support/hash.h"
#include "vantrel/engine/amtso.h"
#include "vantrel/engine/scan_outcome.h"
#include "vantrel/engine/service_core.h"
#include "velk/base/paths.h"

namespace velk::bridge {
namespace {

namespace fs = std::filesystem;

// Clamps where a plain cast would wrap: 4294967296 becomes 4294967295, not 0.
std::uint32_t saturate32(std::uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v); }

}  // namespace

Result<AmtsoLabExport> amtso_lab_export_write() {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  BridgeState& s = **access;
  const fs::path file = s.root / utf8_path(kAmtsoExportFileName);
  const std::vector<engine::AmtsoRecord> records = s.amtso->records();
  std::string text;
  // Every record ends with a newline, the last one too, so the line count equals the record count.
  // With no records the text is empty and the earlier export is replaced by an empty file.
  for (const engine::AmtsoRecord& r : records) {
    text += engine::amtso_json_line(r);
    text += '\n';
  }
  // Replaced whole: a failed write leaves the earlier export as it was.
  if (auto st = atomic_write_private(file, text); !st) return err(std::move(st).error());

  AmtsoLabExport out;
  out.path = file.string();
  out.events = saturate32(records.size());
  out.blocks = saturate32(s.amtso->block_count());
  out.allows = saturate32(s.amtso->allow_count());
  out.testRunId = s.amtso->test_run_id();
  // Appended only once the export is on disk, so the log doesn't name a write that failed. If the
  // append itself fails, the call fails but the new export stays, and the counter below is not
  // raised.
  if (auto st = av_bridge_evidence_append(s.root, "amtso_export",
                                          "events=" + std::to_string(records.size()) + " path=" + out.path);
      !st) {
    return err(std::move(st).error());
  }
  saturating_increment(s.counters.evidenceAppends);
  return out;
}

Result<LabCleanFpMatrix> lab_clean_fp_run() {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  BridgeState& s = **access;
  // The writer makes the folder (owner-only) when it is missing; when that
  // fails, the fixture write's failure is the answer.
  const fs::path folder = s.root / utf8_path(kLabCleanFolderName);

  // The loop doesn't count samples: the field keeps its default of 3 from the header, which has to
  // match the length of kLabCleanFixtures.
  LabCleanFpMatrix m;
  for (const LabCleanFixture& f : kLabCleanFixtures) {
    const fs::path file = folder / utf8_path(f.name);
    // Rewritten on each run, so the scan judges the listed bytes even if an earlier copy was
    // changed. A failure here returns at once, and the bridge counters keep what the earlier
    // fixtures added.
    if (auto st = atomic_write_private(file, f.bytes); !st) return err(std::move(st).error());
    const ScanOutcome outcome = engine::service_scan(*s.core, file);
    saturating_increment(s.counters.scans);
    if (std::holds_alternative<ScanClean>(outcome)) {
      saturating_increment(m.allows);
      saturating_increment(s.counters.allows);
    } else if (std::holds_alternative<ScanPrevention>(outcome)) {
      saturating_increment(m.blocks);
      saturating_increment(s.counters.blocks);
    } else {
      // Any outcome that is neither clean nor a prevention lands here. Unknowns are reported but
      // don't fail the run.
      saturating_increment(m.unknowns);
      saturating_increment(s.counters.unknowns);
    }
  }
  // Checked after the loop, so a block on one fixture still lets the others be scanned and
  // counted: one block in three adds 3 scans and 1 block to the bridge counters before the error
  // is returned.
  if (m.blocks > 0) {
    return err("lab clean FP failure: " + std::to_string(m.blocks) + " Block on labeled-clean samples");
  }
  m.statement = std::string(kLabCleanStatement);
  return m;
}

Result<EvidenceExportDigest> evidence_digest_compute() {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  BridgeState& s = **access;
  // The bridge's own log: it grows without limit, so it is hashed as a stream.
  const fs::path file = s.root / utf8_path(kEvidenceFileName);
  EvidenceExportDigest d;
  d.path = file.string();
  platform::FileInfo info;
  // stat_path yields a false value on success, so this branch is the one where the log was found.
  if (!platform::stat_path(file, info)) {
    d.bytes = info.size;
    auto hex = sha256_file_hex(file);
    // A failed hash doesn't fail the call: the size is still reported and the digest text is left
    // empty. That differs from the branch below, which gives the digest of zero bytes.
    d.sha256Hex = hex.ok() ? *hex : std::string();
  } else {
    d.sha256Hex = sha256_hex("");
  }
  d.appends = s.counters.evidenceAppends;
  d.statement = std::string(kEvidenceDigestStatement);
  return d;
}

Result<LabEvidencePackResult> export_lab_evidence_pack() {
  // Runs first because it appends to the evidence log that is digested below. If a later step
  // fails, this export and its log line remain although no pack is written.
  auto amtso = amtso_lab_export_write();
  if (!amtso) return err(std::move(amtso).error());
  ProtectionCapabilityMatrix matrix = protection_capability_matrix_build();
  auto readiness = service_core_readiness();
  if (!readiness) return err(std::move(readiness).error());
  auto clean = lab_clean_fp_run();
  if (!clean) return err(std::move(clean).error());
  auto digest = evidence_digest_compute();
  if (!digest) return err(std::move(digest).error());
  HelperProtocolStatus helper = helper_protocol_status_build();
  realtime::FanotifyLoopStatus loop = realtime::fanotify_loop_status_report();
  ServiceWatchStatus watch = service_watch_statement();

  LabEvidencePack pack{
      .generatedAt = bridge_timestamp_now(),
      .amtso = std::move(*amtso),
      .protectionMatrix = std::move(matrix),
      .engineHealth = std::move(*readiness),
      .labCleanFp = std::move(*clean),
      .evidenceDigest = std::move(*digest),
      .helperProtocol = std::move(helper),
      .fanotifyLoop = std::move(loop),
      .serviceWatch = std::move(watch),
      .honesty = {},
  };
  // Filled in after the pack is built because the helper and loop rows have been moved into it;
  // the locals can no longer be relied on. The last two flags are constants, not measurements.
  pack.honesty = LabHonesty{.claimsLiveKernelLoop = pack.fanotifyLoop.liveDeny,
                            .helperInstalled = pack.helperProtocol.helperInstalled,
                            .must4DefaultOutbound = false,
                            .releaseReady = false};
  const std::string text = json::encode_pretty(pack);

  // Taken only now, after the steps above have released it and the text is encoded. Another caller
  // may get the lock between steps, so the pack's parts are not one single snapshot.
  auto access = lock_bridge();
  if (!access) return err(access.error());
  BridgeState& s = **access;
  const fs::path file = s.root / utf8_path(kLabPackFileName);
  if (auto st = atomic_write_private(file, text); !st) return err(std::move(st).error());
  LabEvidencePackResult r;
  r.path = file.string();
  r.files = {r.path, pack.amtso.path, pack.evidenceDigest.path};
  // Hashes the same text that was written, without reading the file back. The pack can't hold its
  // own digest, so it goes into the result and the evidence line.
  r.sha256Hex = sha256_hex(text);
  r.bytes = text.size();
  r.statement = std::string(kLabPackStatement);
  // Comes after the digest inside the pack was computed, so that digest describes the log without
  // this line.
  if (auto st = av_bridge_evidence_append(s.root, "lab_evidence_pack",
                                          "bytes=" + std::to_string(r.bytes) + " sha256=" + r.sha256Hex);
      !st) {
    return err(std::move(st).error());
  }
  saturating_increment(s.counters.evidenceAppends);
  return r;
}

}  // namespace velk::bridge

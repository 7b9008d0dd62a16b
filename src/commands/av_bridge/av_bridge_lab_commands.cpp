/*
 * Forwards each lab command to one bridge or realtime call and returns its answer as is; four take
 * no arguments, and the soak passes its optional count on without choosing a default.
 */
#include "commands/av_bridge/av_bridge_lab_commands.h"

namespace velk::commands::av_bridge {

Result<bridge::AmtsoLabExport> export_amtso_lab_counters() { return bridge::amtso_lab_export_write(); }

Result<bridge::LabCleanFpMatrix> lab_clean_fp_matrix() { return bridge::lab_clean_fp_run(); }

realtime::DenyDecisionSoak deny_decision_soak(dispatch::OptArg<"n", std::uint32_t> n) {
  return realtime::deny_decision_soak(n.value);
}

Result<bridge::EvidenceExportDigest> evidence_export_digest() { return bridge::evidence_digest_compute(); }

Result<bridge::LabEvidencePackResult> export_lab_evidence_pack() { return bridge::export_lab_evidence_pack(); }

}  // namespace velk::commands::av_bridge

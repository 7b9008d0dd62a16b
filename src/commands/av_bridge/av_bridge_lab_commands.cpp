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

namespace velk::commands {

void register_av_bridge_lab_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  constexpr Subsystem kBridge = Subsystem::ProtectionBridge;
  t.sync("export_amtso_lab_counters", kBridge, &av_bridge::export_amtso_lab_counters);
  t.sync("lab_clean_fp_matrix", kBridge, &av_bridge::lab_clean_fp_matrix);
  t.sync("deny_decision_soak", kBridge, &av_bridge::deny_decision_soak);
  t.sync("evidence_export_digest", kBridge, &av_bridge::evidence_export_digest);
  t.sync("export_lab_evidence_pack", kBridge, &av_bridge::export_lab_evidence_pack);
}

}  // namespace velk::commands

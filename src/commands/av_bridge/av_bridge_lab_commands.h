// The protection bridge's local lab commands: the AMTSO export, the
// labelled-clean fixture check, the deny-decision soak, the evidence digest
// and the lab evidence pack.
#pragma once

#include <cstdint>

#include "bridge/lab_evidence/lab_exports.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "protection/realtime/deny_loop_soak/deny_loop_soak.h"
#include "velk/base/result.h"

namespace velk::commands::av_bridge {

Result<bridge::AmtsoLabExport> export_amtso_lab_counters();
Result<bridge::LabCleanFpMatrix> lab_clean_fp_matrix();
realtime::DenyDecisionSoak deny_decision_soak(dispatch::OptArg<"n", std::uint32_t> n);
Result<bridge::EvidenceExportDigest> evidence_export_digest();
Result<bridge::LabEvidencePackResult> export_lab_evidence_pack();

}  // namespace velk::commands::av_bridge

namespace velk::commands {
void register_av_bridge_lab_commands(dispatch::CommandTable& t);
}  // namespace velk::commands

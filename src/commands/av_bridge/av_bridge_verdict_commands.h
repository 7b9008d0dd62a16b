// The protection bridge's verdict commands beyond path scans: process
// memory, PE structure, script buffers, mail headers, the advisory rails,
// cross-engine correlation and the snapshot trap.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/protection_bridge/advisory_rails.h"
#include "bridge/protection_bridge/cross_engine.h"
#include "bridge/protection_bridge/snapshot_trap_command.h"
#include "bridge/protection_bridge/verdict_scans.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "velk/base/result.h"
#include "velk/mailguard/mailguard.h"

namespace velk::commands::av_bridge {

using dispatch::Arg;

// Takes a 32-bit process id, the same width as the pid of ingest_lineage_signal, so one id can
// serve both commands.
Result<bridge::MemoryScanAnswer> scan_memory_pid(Arg<"pid", std::uint32_t> pid);
Result<bridge::PeScanAnswer> scan_pe_path(Arg<"path", std::string> path);
// Expects the script's text itself, not a path to it. mailguard_gate_headers likewise takes the
// header text, so neither wrapper opens a file.
bridge::ScriptAuditAnswer audit_script_buffer(Arg<"buffer", std::string> buffer);
mailguard::MailGateAnswer mailguard_gate_headers(Arg<"rawHeaders", std::string> rawHeaders);
bridge::AdviceAnswer constrained_ai_advise(Arg<"sessionId", std::string> sessionId,
                                           Arg<"evidenceSummary", std::string> evidenceSummary);
// Consent has no default: a caller must state true or false, and leaving it out is an argument
// error rather than a silent false.
bridge::GovernedResponseAnswer governed_response_propose(Arg<"actionId", std::string> actionId,
                                                         Arg<"consent", bool> consent);
Result<bridge::DualRailAnswer> dual_rail_arbitrate_path(Arg<"path", std::string> path);
Result<bridge::CrossEngineAnswer> cross_engine_correlate(Arg<"path", std::string> path);
// Unlike the persist flag of scan_paths_batch, persistFinding is required, so the caller has to
// decide each time whether a finding is to be stored.
Result<bridge::SnapshotTrapResult> trigger_snapshot_trap(Arg<"persistFinding", bool> persistFinding);

}  // namespace velk::commands::av_bridge

namespace velk::commands {
void register_av_bridge_verdict_commands(dispatch::CommandTable& t);
}  // namespace velk::commands

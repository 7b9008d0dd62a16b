/*
 * Unwraps the arguments of the verdict commands and calls the function of the same name in bridge
 * or mailguard. Those calls must stay qualified, since an unqualified name would find the wrapper
 * itself first. Commands that inspect a process or a path, and the snapshot trap, return a Result
 * that can carry a failure. Those that judge text or a proposal handed in by the caller return a
 * plain answer, so a refusal there has to be expressed inside that answer.
 */
#include "commands/av_bridge/av_bridge_verdict_commands.h"

namespace velk::commands::av_bridge {

Result<bridge::MemoryScanAnswer> scan_memory_pid(Arg<"pid", std::uint32_t> pid) { return bridge::scan_memory_pid(*pid); }

Result<bridge::PeScanAnswer> scan_pe_path(Arg<"path", std::string> path) { return bridge::scan_pe_path(*path); }

bridge::ScriptAuditAnswer audit_script_buffer(Arg<"buffer", std::string> buffer) {
  return bridge::audit_script_buffer(*buffer);
}

mailguard::MailGateAnswer mailguard_gate_headers(Arg<"rawHeaders", std::string> rawHeaders) {
  return mailguard::mailguard_gate_headers(*rawHeaders);
}

bridge::AdviceAnswer constrained_ai_advise(Arg<"sessionId", std::string> sessionId,
                                           Arg<"evidenceSummary", std::string> evidenceSummary) {
  return bridge::constrained_ai_advise(*sessionId, *evidenceSummary);
}

bridge::GovernedResponseAnswer governed_response_propose(Arg<"actionId", std::string> actionId,
                                                         Arg<"consent", bool> consent) {
  return bridge::governed_response_propose(*actionId, *consent);
}

Result<bridge::DualRailAnswer> dual_rail_arbitrate_path(Arg<"path", std::string> path) {
  return bridge::dual_rail_arbitrate_path(*path);
}

Result<bridge::CrossEngineAnswer> cross_engine_correlate(Arg<"path", std::string> path) {
  return bridge::cross_engine_correlate(*path);
}

Result<bridge::SnapshotTrapResult> trigger_snapshot_trap(Arg<"persistFinding", bool> persistFinding) {
  return bridge::trigger_snapshot_trap(*persistFinding);
}

}  // namespace velk::commands::av_bridge

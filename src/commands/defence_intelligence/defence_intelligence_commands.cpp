/*
 * Maps each command to one DiCommand value and hands it to run_defence_command, whose result, text
 * or error, goes back unchanged. Commands that work on caller data pass the raw lines on without
 * looking at them; the others pass an empty text. Only three commands set DiArgs themselves, and
 * the rest leave that argument to its default. Nothing is stored here.
 */
#include "commands/defence_intelligence/defence_intelligence_commands.h"

#include "vantrel/sense/defence_commands.h"

namespace velk::commands::defence_intelligence {

using sense::DiArgs;
using sense::DiCommand;
using sense::run_defence_command;

velk::Result<std::string> defence_intelligence_gated_ingest(RawLines raw_lines) {
  return run_defence_command(DiCommand::GatedIngest, *raw_lines);
}

velk::Result<std::string> defence_intelligence_correlate_window(RawLines raw_lines) {
  return run_defence_command(DiCommand::CorrelateWindow, *raw_lines);
}

velk::Result<std::string> defence_intelligence_expire_correlation_window(
    RawLines raw_lines, dispatch::Arg<"asOfUnixMs", std::uint64_t> as_of_unix_ms) {
  // The time comes from the caller, not from a clock read here. The other two fields have no
  // matching argument in this command, so they get fixed values.
  return run_defence_command(DiCommand::ExpireCorrelationWindow, *raw_lines,
                             DiArgs{.as_of_unix_ms = *as_of_unix_ms, .include_timing = true, .rules = {}});
}

velk::Result<std::string> defence_intelligence_evidence_summary(RawLines raw_lines) {
  return run_defence_command(DiCommand::EvidenceSummary, *raw_lines);
}

velk::Result<std::string> defence_intelligence_threat_hunter_hook(RawLines raw_lines) {
  return run_defence_command(DiCommand::ThreatHunterHook, *raw_lines);
}

velk::Result<std::string> defence_intelligence_security_centre_consumer(RawLines raw_lines) {
  return run_defence_command(DiCommand::SecurityCentreConsumer, *raw_lines);
}

velk::Result<std::string> defence_intelligence_explainable_finding(RawLines raw_lines) {
  return run_defence_command(DiCommand::ExplainableFinding, *raw_lines);
}

velk::Result<std::string> defence_intelligence_attestation_digest(RawLines raw_lines) {
  return run_defence_command(DiCommand::AttestationDigest, *raw_lines);
}

velk::Result<std::string> defence_intelligence_evidence_pack_digest(
    RawLines raw_lines, dispatch::OptArg<"includeTiming", bool> include_timing) {
  // Leaving out includeTiming means true, so a caller has to send false to turn timing off. There
  // is no time argument, so as_of_unix_ms is fixed at 0.
  return run_defence_command(DiCommand::EvidencePackDigest, *raw_lines,
                             DiArgs{.as_of_unix_ms = 0, .include_timing = include_timing.value_or(true), .rules = {}});
}

// Takes no arguments, so the text handed on is empty.
velk::Result<std::string> defence_intelligence_seal_plane() { return run_defence_command(DiCommand::SealPlane, ""); }

velk::Result<std::string> defence_intelligence_honesty_fixtures() {
  return run_defence_command(DiCommand::HonestyFixtures, "");
}

velk::Result<std::string> defence_intelligence_fixture_pipeline() {
  return run_defence_command(DiCommand::FixturePipeline, "");
}

velk::Result<std::string> defence_intelligence_timing_snapshot(RawLines raw_lines) {
  return run_defence_command(DiCommand::TimingSnapshot, *raw_lines);
}

velk::Result<std::string> defence_intelligence_multi_fixture_regression() {
  return run_defence_command(DiCommand::MultiFixtureRegression, "");
}

velk::Result<std::string> defence_intelligence_phase3_use_readiness_checklist() {
  return run_defence_command(DiCommand::UseReadinessChecklist, "");
}

// Like sealing, this acts without input from the caller; the two differ only in the DiCommand
// value.
velk::Result<std::string> defence_intelligence_reset_plane() { return run_defence_command(DiCommand::ResetPlane, ""); }

// The caller's text goes into the rules field of DiArgs, not into the raw lines, which stay empty.
// The argument is required, though it may be an empty string.
velk::Result<std::string> defence_intelligence_optional_mitre_tags(dispatch::Arg<"rules", std::string> rules) {
  return run_defence_command(DiCommand::OptionalMitreTags, "",
                             DiArgs{.as_of_unix_ms = 0, .include_timing = true, .rules = *rules});
}

}  // namespace velk::commands::defence_intelligence

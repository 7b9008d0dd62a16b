// The defence-intelligence commands of the pages. Each answers its record's
// JSON text as a string value, or its refusal text as the error.
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "velk/base/result.h"

namespace velk::commands::defence_intelligence {

using RawLines = dispatch::Arg<"rawLines", std::string>;

// Text that is empty but present is accepted: the ingest then works on the first built-in fixture
// alone.
velk::Result<std::string> defence_intelligence_gated_ingest(RawLines raw_lines);
// The window holds at most 16 events, so twenty good lines still answer an eventCount of 16.
velk::Result<std::string> defence_intelligence_correlate_window(RawLines raw_lines);
// Both arguments are required; a missing asOfUnixMs, or text such as "soon" in its place, is
// refused while decoding, before this function runs.
velk::Result<std::string> defence_intelligence_expire_correlation_window(
    RawLines raw_lines, dispatch::Arg<"asOfUnixMs", std::uint64_t> as_of_unix_ms);
velk::Result<std::string> defence_intelligence_evidence_summary(RawLines raw_lines);
velk::Result<std::string> defence_intelligence_threat_hunter_hook(RawLines raw_lines);
velk::Result<std::string> defence_intelligence_security_centre_consumer(RawLines raw_lines);
// Text that yields no SenseEvent is refused with an error, not answered with an empty finding.
velk::Result<std::string> defence_intelligence_explainable_finding(RawLines raw_lines);
velk::Result<std::string> defence_intelligence_attestation_digest(RawLines raw_lines);
// includeTiming may be left out, but when given it must be a JSON boolean: 1 is refused, not read
// as true.
velk::Result<std::string> defence_intelligence_evidence_pack_digest(
    RawLines raw_lines, dispatch::OptArg<"includeTiming", bool> include_timing);
velk::Result<std::string> defence_intelligence_seal_plane();
velk::Result<std::string> defence_intelligence_honesty_fixtures();
velk::Result<std::string> defence_intelligence_fixture_pipeline();
velk::Result<std::string> defence_intelligence_timing_snapshot(RawLines raw_lines);
// The record has one row per built-in fixture, six in all, in the order in which the fixtures
// command lists them.
velk::Result<std::string> defence_intelligence_multi_fixture_regression();
velk::Result<std::string> defence_intelligence_phase3_use_readiness_checklist();
velk::Result<std::string> defence_intelligence_reset_plane();
velk::Result<std::string> defence_intelligence_optional_mitre_tags(dispatch::Arg<"rules", std::string> rules);

}  // namespace velk::commands::defence_intelligence

namespace velk::commands {
void register_defence_intelligence_commands(dispatch::CommandTable& t);
}  // namespace velk::commands

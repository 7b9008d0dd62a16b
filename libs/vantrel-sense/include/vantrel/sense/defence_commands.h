// The defence-intelligence commands. Every command runs in one frame: the
// sensor plane handle; the sense events of "rawLines" and the refusal of a
// command that needs at least one, both before the lock; the engine lock; the
// command's telemetry line; a fresh defence plane and the command's work;
// release; the honesty guard and the command's own checks, with its refusal
// text; and the command's JSON text, keys in fixed order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/sense/defence.h"
#include "velk/base/result.h"

namespace velk::sense {

enum class DiCommand : std::uint8_t {
  GatedIngest,
  CorrelateWindow,
  ExpireCorrelationWindow,
  EvidenceSummary,
  ThreatHunterHook,
  SecurityCentreConsumer,
  ExplainableFinding,
  AttestationDigest,
  EvidencePackDigest,
  SealPlane,
  HonestyFixtures,
  FixturePipeline,
  TimingSnapshot,
  MultiFixtureRegression,
  UseReadinessChecklist,
  ResetPlane,
  OptionalMitreTags,
};

// The arguments besides "rawLines", each used by its own command.
struct DiArgs {
  std::uint64_t as_of_unix_ms = 0;
  bool include_timing = true;
  std::string rules;
};

// The whole command, frame included.
velk::Result<std::string> run_defence_command(DiCommand command, std::string_view raw_lines, const DiArgs& args = {});
// The command without the sensor plane (no handle, lock or telemetry line):
// the events' refusal, a fresh plane, the work, the checks and the JSON.
velk::Result<std::string> defence_command_body(DiCommand command, const std::vector<SenseEvent>& events,
                                               const DiArgs& args = {});

// Test seam: while one is installed (ScopedOverride<RecordTamper<R>>), it
// sees the plane and the record of every command whose record is R right
// after the work, so that a test can force a claim past the work and watch
// the guard refuse it.
template <class Record>
struct RecordTamper {
  std::function<void(DefencePlane&, Record&)> tamper;
};

// The records the commands check and write, for the seam.
using HonestyFixtureList = std::vector<HonestyFixture>;
using MitreTagList = std::vector<std::string>;

// The JSON texts of the records.
std::string gated_ingest_json(const GatedIngestRecord& r);
std::string correlation_json(const CorrelationWindowResult& r);
std::string window_expiry_json(const WindowExpiryRecord& r);
std::string evidence_summary_json(const EvidenceSummary& s);
std::string binding_json(const ConsumerBinding& b);
std::string explainable_finding_json(const ExplainableFinding& f);
std::string attestation_json(const AttestationDigest& a);
std::string evidence_pack_json(const EvidencePack& p);
std::string plane_seal_json(const PlaneSeal& s);
std::string honesty_fixtures_json(const HonestyFixtureList& rows);
std::string timing_snapshot_json(const TimingSnapshot& t);
std::string fixture_pipeline_json(const FixturePipelineRun& run);
std::string regression_json(const MultiFixtureRegression& m);
std::string use_readiness_json(const UseReadiness& r);
std::string plane_reset_json(const PlaneReset& r);
std::string mitre_tags_json(const MitreTagList& tags);

}  // namespace velk::sense

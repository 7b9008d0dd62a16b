// Local lab evidence of the protection bridge: the AMTSO test records as a
// JSON Lines export, the labelled-clean fixture check, the digest of the
// bridge's evidence log, and the pack that gathers every honesty report into
// one file. Everything stays in the bridge folder; nothing leaves the device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/engine_readiness/engine_readiness.h"
#include "bridge/os_boundary/capability_matrix.h"
#include "bridge/os_boundary/helper_protocol.h"
#include "bridge/service_watch_status/service_watch_status.h"
#include "protection/realtime/cap_soak/realtime_backend.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::bridge {

inline constexpr std::string_view kAmtsoExportFileName = "amtso-lab-export.jsonl";
inline constexpr std::string_view kLabCleanFolderName = "lab-clean";
inline constexpr std::string_view kLabPackFileName = "lab-evidence-pack.json";
inline constexpr std::string_view kLabCleanStatement =
    "Labeled-clean samples produced no Block; Unknown (if any) stay fail-closed.";
inline constexpr std::string_view kEvidenceDigestStatement =
    "Local evidence digest only \u2014 MUST-4: nothing leaves the device.";
inline constexpr std::string_view kLabPackStatement =
    "Local lab evidence pack only \u2014 MUST-4: nothing leaves the device.";

struct LabCleanFixture {
  std::string_view name;
  std::string_view bytes;
};
inline constexpr std::string_view kCleanCBytes{"\x00\x01\x02\x03\x04\x05\x06\x07", 8};
inline constexpr LabCleanFixture kLabCleanFixtures[] = {
    {"clean-a.txt", "hello velk labeled clean"},
    {"clean-b.txt", "benign fixture for FP matrix"},
    {"clean-c.bin", kCleanCBytes},
};

struct AmtsoLabExport {
  std::string path;
  std::uint32_t events = 0;
  std::uint32_t blocks = 0;
  std::uint32_t allows = 0;
  std::string testRunId;
};

struct LabCleanFpMatrix {
  std::uint32_t samples = 3;
  std::uint32_t allows = 0;
  std::uint32_t blocks = 0;
  std::uint32_t unknowns = 0;
  bool zeroDilution = true;
  std::string statement;
};

struct EvidenceExportDigest {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256Hex;
  std::uint64_t appends = 0;
  std::string statement;
};

struct LabHonesty {
  bool claimsLiveKernelLoop = false;
  bool helperInstalled = false;
  bool must4DefaultOutbound = false;
  bool releaseReady = false;
};

struct LabEvidencePack {
  std::string generatedAt;
  AmtsoLabExport amtso;
  ProtectionCapabilityMatrix protectionMatrix;
  EngineReadiness engineHealth;
  LabCleanFpMatrix labCleanFp;
  EvidenceExportDigest evidenceDigest;
  HelperProtocolStatus helperProtocol;
  realtime::FanotifyLoopStatus fanotifyLoop;
  ServiceWatchStatus serviceWatch;
  LabHonesty honesty;
};

struct LabEvidencePackResult {
  std::string path;
  std::vector<std::string> files;
  std::string sha256Hex;
  std::uint64_t bytes = 0;
  std::string statement;
};

// Under the bridge lock: writes every AMTSO record the bridge holds, one
// line each, to amtso-lab-export.jsonl (replaced whole, never torn), then
// appends an "amtso_export" evidence line.
Result<AmtsoLabExport> amtso_lab_export_write();

// Under the bridge lock: rewrites the three labelled-clean fixtures in
// lab-clean and scans each with the bridge's core, counting the scans and
// verdicts. Any block fails the call; the fixtures stay.
Result<LabCleanFpMatrix> lab_clean_fp_run();

// Under the bridge lock: the size and streamed SHA-256 of the bridge's own
// evidence log with the evidence-append count. Writes nothing.
Result<EvidenceExportDigest> evidence_digest_compute();

// The export, the matrix, the readiness report, the fixtures, the digest and
// the helper, deny-loop and watch rows, written as one two-space indented
// document to lab-evidence-pack.json (replaced whole) and recorded with a
// "lab_evidence_pack" evidence line.
Result<LabEvidencePackResult> export_lab_evidence_pack();

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::AmtsoLabExport> {
  using T = velk::bridge::AmtsoLabExport;
  static constexpr std::string_view name = "AmtsoLabExport";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("events", &T::events),
                                            field("blocks", &T::blocks), field("allows", &T::allows),
                                            field("testRunId", &T::testRunId)};
};

template <>
struct velk::json::RecordShape<velk::bridge::LabCleanFpMatrix> {
  using T = velk::bridge::LabCleanFpMatrix;
  static constexpr std::string_view name = "LabCleanFpMatrix";
  static constexpr auto fields =
      std::tuple{field("samples", &T::samples), field("allows", &T::allows), field("blocks", &T::blocks),
                 field("unknowns", &T::unknowns), field("zeroDilution", &T::zeroDilution),
                 field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::EvidenceExportDigest> {
  using T = velk::bridge::EvidenceExportDigest;
  static constexpr std::string_view name = "EvidenceExportDigest";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("bytes", &T::bytes),
                                            field("sha256Hex", &T::sha256Hex), field("appends", &T::appends),
                                            field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::LabHonesty> {
  using T = velk::bridge::LabHonesty;
  static constexpr std::string_view name = "LabHonesty";
  static constexpr auto fields =
      std::tuple{field("claimsLiveKernelLoop", &T::claimsLiveKernelLoop), field("helperInstalled", &T::helperInstalled),
                 field("must4DefaultOutbound", &T::must4DefaultOutbound), field("releaseReady", &T::releaseReady)};
};

template <>
struct velk::json::RecordShape<velk::bridge::LabEvidencePack> {
  using T = velk::bridge::LabEvidencePack;
  static constexpr std::string_view name = "LabEvidencePack";
  static constexpr auto fields = std::tuple{field("generatedAt", &T::generatedAt),
                                            field("amtso", &T::amtso),
                                            field("protectionMatrix", &T::protectionMatrix),
                                            field("engineHealth", &T::engineHealth),
                                            field("labCleanFp", &T::labCleanFp),
                                            field("evidenceDigest", &T::evidenceDigest),
                                            field("helperProtocol", &T::helperProtocol),
                                            field("fanotifyLoop", &T::fanotifyLoop),
                                            field("serviceWatch", &T::serviceWatch),
                                            field("honesty", &T::honesty)};
};

template <>
struct velk::json::RecordShape<velk::bridge::LabEvidencePackResult> {
  using T = velk::bridge::LabEvidencePackResult;
  static constexpr std::string_view name = "LabEvidencePackResult";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("files", &T::files),
                                            field("sha256Hex", &T::sha256Hex), field("bytes", &T::bytes),
                                            field("statement", &T::statement)};
};

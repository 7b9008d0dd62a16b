#pragma once
// Verdicts for things other than a whole path scan: a process's executable
// memory (memory guard), a file's PE structure alone, and a script text
// (fileless audit). Each maps its scanner's outcome to "allow", "block" or
// "unknown" and says what it does not cover.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "scanning/structural/pe_scanner.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::bridge {

// Files above this size are mapped rather than read.
inline constexpr std::uint64_t kPeReadWholeLimit = 4194304;
inline constexpr std::string_view kPeScanStatement =
    "PE structural scan only \u2014 not a claim of full Windows AV / WHQL coverage.";

struct MemoryScanAnswer {
  std::uint32_t pid = 0;
  std::string verdict;
  std::string reason;
  float score = 0.0f;
  std::vector<std::string> evidence;
  bool mayExecute = false;
  std::uint64_t regionsScanned = 0;
  std::string backend;
};

struct PeScanAnswer {
  std::string path;
  std::string verdict;
  std::string reason;
  float score = 0.0f;
  std::vector<std::string> evidence;
  bool mayExecute = false;
  bool isValidPe = false;
  bool isPacked = false;
  bool hasAuthenticode = false;
  double entropy = 0.0;
  std::uint64_t overlayBytes = 0;
  bool tlsDirectory = false;
  bool missingAslr = false;
  bool missingNx = false;
  std::string statement;
};

struct ScriptAuditAnswer {
  std::string verdict;
  std::string reason;
  float score = 0.0f;
  std::vector<std::string> evidence;
  bool mayExecute = false;
  bool liveAmsiHook = false;
  std::string statement;
};

// What the script audit covers; the capability matrix shows the same row.
struct ScriptAuditCapability {
  std::string statement;
  std::string platform;
  std::string backend;
  bool liveAmsiHook = false;
};
ScriptAuditCapability script_audit_capability();

// The memory guard's verdict for one process, counted in the bridge (a
// block also as an AMTSO record). Errors: a poisoned bridge lock or a
// failed state creation.
Result<MemoryScanAnswer> scan_memory_pid(std::uint32_t pid);

// A full PE report for bytes on which the structural scan gave a threat or
// no answer: the flags the image's headers show, packing and signature never.
PeStructuralReport pe_structural_summary(bin::Bytes bytes);

// The structural PE verdict of a file. Errors: the system's text for the
// metadata, open, map or read failure.
Result<PeScanAnswer> scan_pe_path(const std::string& path);

// The fileless audit's verdict for a script text.
ScriptAuditAnswer audit_script_buffer(std::string_view buffer);

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::MemoryScanAnswer> {
  using T = velk::bridge::MemoryScanAnswer;
  static constexpr std::string_view name = "MemoryScanAnswer";
  static constexpr auto fields =
      std::tuple{field("pid", &T::pid),           field("verdict", &T::verdict),
                 field("reason", &T::reason),     field("score", &T::score),
                 field("evidence", &T::evidence), field("mayExecute", &T::mayExecute),
                 field("regionsScanned", &T::regionsScanned), field("backend", &T::backend)};
};

template <>
struct velk::json::RecordShape<velk::bridge::PeScanAnswer> {
  using T = velk::bridge::PeScanAnswer;
  static constexpr std::string_view name = "PeScanAnswer";
  static constexpr auto fields = std::tuple{field("path", &T::path),
                                            field("verdict", &T::verdict),
                                            field("reason", &T::reason),
                                            field("score", &T::score),
                                            field("evidence", &T::evidence),
                                            field("mayExecute", &T::mayExecute),
                                            field("isValidPe", &T::isValidPe),
                                            field("isPacked", &T::isPacked),
                                            field("hasAuthenticode", &T::hasAuthenticode),
                                            field("entropy", &T::entropy),
                                            field("overlayBytes", &T::overlayBytes),
                                            field("tlsDirectory", &T::tlsDirectory),
                                            field("missingAslr", &T::missingAslr),
                                            field("missingNx", &T::missingNx),
                                            field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::ScriptAuditAnswer> {
  using T = velk::bridge::ScriptAuditAnswer;
  static constexpr std::string_view name = "ScriptAuditAnswer";
  static constexpr auto fields =
      std::tuple{field("verdict", &T::verdict),       field("reason", &T::reason),
                 field("score", &T::score),           field("evidence", &T::evidence),
                 field("mayExecute", &T::mayExecute), field("liveAmsiHook", &T::liveAmsiHook),
                 field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::ScriptAuditCapability> {
  using T = velk::bridge::ScriptAuditCapability;
  static constexpr std::string_view name = "ScriptAuditCapability";
  static constexpr auto fields = std::tuple{field("statement", &T::statement), field("platform", &T::platform),
                                            field("backend", &T::backend), field("liveAmsiHook", &T::liveAmsiHook)};
};

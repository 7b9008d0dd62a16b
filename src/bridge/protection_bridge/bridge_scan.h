#pragma once
// The bridge's verdict for a file: the engine's outcome turned into "allow",
// "block" or "unknown" (only "allow" may execute), counted, logged as an
// AMTSO record and, when asked, a blocked file moved into the engine vault.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/protection_bridge/bridge_state.h"
#include "vantrel/engine/household.h"
#include "vantrel/engine/scan_outcome.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::bridge {

inline constexpr std::string_view kVerdictAllow = "allow";
inline constexpr std::string_view kVerdictBlock = "block";
inline constexpr std::string_view kVerdictUnknown = "unknown";

struct BridgeVerdict {
  std::string verdict;
  std::string reason;
  float score = 0.0f;
  std::vector<std::string> evidence;
  bool mayExecute = false;
  std::uint64_t generation = 0;
};

// The verdict, reason, score and evidence of an outcome; mayExecute is true
// only for a clean one. The generation is the caller's.
BridgeVerdict bridge_verdict_from_outcome(const ScanOutcome& outcome);

// The first five keys of BridgeVerdict: the answer of the signal scans.
struct VerdictAnswer {
  std::string verdict;
  std::string reason;
  float score = 0.0f;
  std::vector<std::string> evidence;
  bool mayExecute = false;
};
VerdictAnswer verdict_answer(const BridgeVerdict& v);

struct ScanPathResult {
  std::string path;
  std::string verdict;
  std::string reason;
  float score = 0.0f;
  std::vector<std::string> evidence;
  bool mayExecute = false;
  bool quarantined = false;
  std::optional<std::string> quarantineId;
};

// Counts a verdict in `blocks`, `unknowns` or `allows`.
void count_verdict(BridgeCounters& c, std::string_view verdict);

// The vault's detection record for a blocked file: display path, file name
// (or "threat"), verdict "block", up to eight (evidence, reason) hits, the
// size (0 when unknown) and the score as a fraction and a whole percentage.
engine::HouseholdReport blocked_detection_record(const std::filesystem::path& path, const BridgeVerdict& v,
                                                 std::uint64_t size);

// The score as a whole percentage: truncated, 0 when negative or not a
// number, 4294967295 when larger.
std::uint32_t whole_percentage(float score);

// The path guard's refusal of a path about to be moved into the vault.
std::optional<std::string> guard_refusal(std::string_view path);
// A vault judge that refuses real paths the path guard protects.
engine::PlaceJudge guard_judge();

// The canonical AMTSO threat hash of a text: 64 hexadecimal characters
// lower-cased, anything else replaced by its own SHA-256.
std::string canonical_threat_hash(std::string_view text);

// The bridge's scan of one path. Takes the bridge lock itself.
Result<ScanPathResult> bridge_scan_path(const std::string& path, bool auto_quarantine);

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::BridgeVerdict> {
  using T = velk::bridge::BridgeVerdict;
  static constexpr std::string_view name = "BridgeVerdict";
  static constexpr auto fields =
      std::tuple{field("verdict", &T::verdict),     field("reason", &T::reason),
                 field("score", &T::score),         field("evidence", &T::evidence),
                 field("mayExecute", &T::mayExecute), field("generation", &T::generation)};
};

template <>
struct velk::json::RecordShape<velk::bridge::VerdictAnswer> {
  using T = velk::bridge::VerdictAnswer;
  static constexpr std::string_view name = "VerdictAnswer";
  static constexpr auto fields = std::tuple{field("verdict", &T::verdict), field("reason", &T::reason),
                                            field("score", &T::score), field("evidence", &T::evidence),
                                            field("mayExecute", &T::mayExecute)};
};

template <>
struct velk::json::RecordShape<velk::bridge::ScanPathResult> {
  using T = velk::bridge::ScanPathResult;
  static constexpr std::string_view name = "ScanPathResult";
  static constexpr auto fields = std::tuple{
      field("path", &T::path),           field("verdict", &T::verdict),
      field("reason", &T::reason),       field("score", &T::score),
      field("evidence", &T::evidence),   field("mayExecute", &T::mayExecute),
      field("quarantined", &T::quarantined), nullable_field("quarantineId", &T::quarantineId)};
};

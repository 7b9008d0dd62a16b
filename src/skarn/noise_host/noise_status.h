// The decoy layer's status file, "noise-status.json" in the skarn folder of
// the resident runtime folder: written by the decoy host every tick through
// the sibling "noise-status.tmp", read leniently by the status command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "skarn/atavism/morph.h"
#include "skarn/enigma/settings.h"
#include "skarn/noise/noise_records.h"
#include "skarn/resonator/resonator.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::skarn {

// One recent hit as the status shows it.
struct ResonanceSignal {
  std::string noise_id;
  std::uint32_t pid = 0;
  ResonanceAction action = ResonanceAction::Enumerate;
  std::uint64_t timestamp = 0;
  double confidence = 0.0;
  bool operator==(const ResonanceSignal&) const = default;
};

struct NoiseStatus {
  bool running = false;
  std::string mode = "audit";
  bool enforcement = false;
  std::uint64_t objects_active = 0;
  std::uint64_t max_objects = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t resonance_hits_last_hour = 0;
  NoiseIntensity intensity = NoiseIntensity::Low;
  double suspicion = 0.0;
  std::vector<noise::NoiseKindStatus> kinds;
  std::vector<ResonanceSignal> recent;  // newest first
  std::uint64_t updated_ms = 0;
};

inline constexpr std::string_view kNoiseStatusFile = "noise-status.json";
inline constexpr std::string_view kNoiseStatusTemp = "noise-status.tmp";
// The command's mode word: the layer never enforces anything.
inline constexpr std::string_view kReportOnlyMode = "report only";
// A status older than this is a host that no longer runs.
inline constexpr std::uint64_t kNoiseStatusStaleMs = 30'000;
// Status files larger than this are not read.
inline constexpr std::uint64_t kMaxNoiseStatusBytes = 256 * 1024;
// The status shows at most this many recent hits.
inline constexpr std::size_t kRecentSignals = 5;

// skarn_dir() joined with "noise-status.json".
std::filesystem::path noise_status_path();

// The compact JSON text; fails on a number that JSON cannot hold.
Result<std::string> serialize_noise_status(const NoiseStatus& status);

// The record in `text`: an object key by key (unknown keys skipped, missing
// keys from the default record, a key twice refused) or the twelve values in
// key order as an array. Leading white space is skipped.
Result<NoiseStatus> parse_noise_status(std::string_view text);

// What the status command answers at `now_ms` for the file at `path`:
// the default record for a missing, unreadable or malformed file; a stale
// file (more than 30 s old) shows the layer not running with no active
// decoys; always report-only, never enforcing, without the per-kind list.
NoiseStatus noise_status_report(const std::filesystem::path& path, std::uint64_t now_ms);
// The same for the file's text, or nothing when it could not be read.
NoiseStatus noise_status_report_text(std::optional<std::string_view> text, std::uint64_t now_ms);

// The status command's answer now for noise_status_path(); an error when
// the record holds a number that JSON cannot represent.
Result<NoiseStatus> skarn_noise_status_now();

// Writes the record to `path` through its "noise-status.tmp" sibling, the
// folder made with its parents. Any failure leaves the old file.
Status write_noise_status(const std::filesystem::path& path, const NoiseStatus& status);

}  // namespace velk::skarn

template <>
struct velk::json::RecordShape<velk::skarn::ResonanceSignal> {
  using R = velk::skarn::ResonanceSignal;
  static constexpr std::string_view name = "ResonanceSignal";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{field("noiseId", &R::noise_id), field("pid", &R::pid), field("action", &R::action),
                 field("timestamp", &R::timestamp), field("confidence", &R::confidence)};
};

template <>
struct velk::json::RecordShape<velk::skarn::NoiseStatus> {
  using R = velk::skarn::NoiseStatus;
  static constexpr std::string_view name = "NoiseStatus";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{default_field("running", &R::running),
                                            default_field("mode", &R::mode),
                                            default_field("enforcement", &R::enforcement),
                                            default_field("objectsActive", &R::objects_active),
                                            default_field("maxObjects", &R::max_objects),
                                            default_field("diskBytes", &R::disk_bytes),
                                            default_field("resonanceHitsLastHour", &R::resonance_hits_last_hour),
                                            default_field("intensity", &R::intensity),
                                            default_field("suspicion", &R::suspicion),
                                            default_field("kinds", &R::kinds),
                                            default_field("recent", &R::recent),
                                            default_field("updatedMs", &R::updated_ms)};
};

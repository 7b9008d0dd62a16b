// The emergency-stop latch: "stop-latch.json" beside the settings, with its
// own key "stop-latch.key". The command line writes and clears it; the
// controller applies it when it builds its state and on every morph-loop
// tick. A latch that is present but fails any check reads as process
// removal switched off, never as a clear latch.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::skarn {

struct StopLatch {
  bool executioner_disabled = false;  // process removal is off
  bool emergency_stop = false;        // all active measures are stopped
  std::uint64_t written_at_ms = 0;
  bool operator==(const StopLatch&) const = default;
};

struct LatchEnvelope {
  StopLatch latch;
  std::string mac;
};

// What reading the latch gives: no file (all false, no error), a trusted
// file (its values), or any failure (the error, removal off, no stop).
struct LatchReading {
  std::optional<std::string> error;
  std::uint64_t written_at_ms = 0;
  bool executioner_disabled = false;
  bool emergency_stop = false;
  bool operator==(const LatchReading&) const = default;
};

inline constexpr std::string_view kLatchKeyName = "stop-latch.key";
inline constexpr std::string_view kLatchReadPrefix = "it cannot be read: ";
inline constexpr std::string_view kLatchKeyReadPrefix = "its protection key cannot be read: ";
inline constexpr std::string_view kLatchNotParsed = "it cannot be parsed";
inline constexpr std::string_view kLatchIntegrityFailed = "its integrity check failed";
inline constexpr std::string_view kLatchNotPrepared = "the stop setting could not be prepared";
// What the controller shows when the latch cannot be trusted.
inline constexpr std::string_view kLatchUntrustedError =
    "The stop setting is damaged or can't be trusted, so process removal stays off until it is cleared.";

// enigma_dir() joined with "stop-latch.json".
std::filesystem::path stop_latch_path();

// The reading of a latch that failed with `error`.
LatchReading untrusted_latch_reading(std::string error);

LatchReading load_stop_latch(const std::filesystem::path& path);
LatchReading read_stop_latch();

// Writes the latch with process removal off and the emergency stop as
// wanted, or kept when a trusted latch already has it (a write never removes
// it). Returns the latch as written.
Result<StopLatch> write_stop_latch(bool emergency_stop);

// Removes the latch file (and a leftover "stop-latch.tmp"); the key stays.
// True when a latch was removed, false when there was none.
Result<bool> clear_stop_latch();

// The hex HMAC-SHA256 of the latch's compact JSON under `key`.
std::string latch_mac(std::span<const std::uint8_t> key, const StopLatch& latch);

Result<std::array<std::uint8_t, 32>> read_latch_key(const std::filesystem::path& path);

}  // namespace velk::skarn

template <>
struct velk::json::RecordShape<velk::skarn::StopLatch> {
  using R = velk::skarn::StopLatch;
  static constexpr std::string_view name = "StopLatch";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::tuple{field("executionerDisabled", &R::executioner_disabled), field("emergencyStop", &R::emergency_stop),
                 field("writtenAtMs", &R::written_at_ms)};
};

template <>
struct velk::json::RecordShape<velk::skarn::LatchEnvelope> {
  using R = velk::skarn::LatchEnvelope;
  static constexpr std::string_view name = "LatchEnvelope";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{field("latch", &R::latch), field("mac", &R::mac)};
};

// The controller settings: "settings.json" in the private folder
// "skarn-enigma" under the resident runtime folder, with its keyed MAC and
// the key "settings.key" beside it (controller_files.h). A file that fails
// any check is refused as a whole.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::skarn {

// The decoy intensity, and the setting it starts at.
enum class NoiseIntensity : std::uint8_t { Low, Medium, High };

// The controller's tunables. Without a settings file these defaults hold,
// so the self-defence threads stay off (enable_core false).
struct EnigmaSettings {
  NoiseIntensity noise_base_intensity = NoiseIntensity::Low;
  std::uint64_t atavism_base_ttl_ms = 60'000;
  std::uint64_t interrogation_max_secs = 30;
  // Carried into the controller state; the judgement does not read it.
  double hostile_confidence_threshold = 0.75;
  std::uint64_t max_concurrent_interrogations = 2;
  bool enable_executioner = false;
  bool enable_core = false;
  std::vector<std::string> extra_exempt_images;
  std::uint64_t written_at_ms = 0;
  bool operator==(const EnigmaSettings&) const = default;
};

// The content of "settings.json": the settings and the hex MAC over their
// compact form.
struct SettingsEnvelope {
  EnigmaSettings settings;
  std::string mac;
};

inline constexpr std::string_view kSettingsKeyName = "settings.key";
inline constexpr std::string_view kSettingsNotPrepared = "the protection settings could not be prepared";
inline constexpr std::string_view kSettingsNotParsed = "the protection settings cannot be parsed";
inline constexpr std::string_view kSettingsIntegrityFailed = "the protection settings integrity check failed";

// The resident runtime folder joined with "skarn-enigma".
std::filesystem::path enigma_dir();
// enigma_dir() joined with "settings.json".
std::filesystem::path settings_path();

// The settings in `settings_path()`, the defaults when there is no such
// file (nothing is written), or the failure text.
Result<EnigmaSettings> load_enigma_settings();
// The same for the settings file at `path` (its key beside it).
Result<EnigmaSettings> load_enigma_settings_at(const std::filesystem::path& path);

// Saves the settings at `path`: the folder and the key are made when
// missing, writtenAtMs is set to now, the exempt list is normalised (each
// name's exe_stem_lower, empty ones dropped, sorted, unique), and the file
// is written through "settings.tmp". Returns the settings as saved.
Result<EnigmaSettings> save_enigma_settings(const std::filesystem::path& path, EnigmaSettings settings);

// The hex HMAC-SHA256 of the settings' compact JSON (their nine keys in
// order) under `key`.
std::string settings_mac(std::span<const std::uint8_t> key, const EnigmaSettings& settings);

// The 32 bytes of "settings.key" at `path`, or the failure text.
Result<std::array<std::uint8_t, 32>> read_settings_key(const std::filesystem::path& path);

}  // namespace velk::skarn

template <>
struct velk::json::EnumWords<velk::skarn::NoiseIntensity> {
  using E = velk::skarn::NoiseIntensity;
  static constexpr std::string_view name = "NoiseIntensity";
  static constexpr std::array words = {std::pair{E::Low, std::string_view{"Low"}},
                                       std::pair{E::Medium, std::string_view{"Medium"}},
                                       std::pair{E::High, std::string_view{"High"}}};
};

template <>
struct velk::json::RecordShape<velk::skarn::EnigmaSettings> {
  using R = velk::skarn::EnigmaSettings;
  static constexpr std::string_view name = "EnigmaSettings";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("noiseBaseIntensity", &R::noise_base_intensity),
      field("atavismBaseTtlMs", &R::atavism_base_ttl_ms),
      field("interrogationMaxSecs", &R::interrogation_max_secs),
      field("hostileConfidenceThreshold", &R::hostile_confidence_threshold),
      field("maxConcurrentInterrogations", &R::max_concurrent_interrogations),
      field("enableExecutioner", &R::enable_executioner),
      default_field("enableCore", &R::enable_core),
      field("extraExemptImages", &R::extra_exempt_images),
      field("writtenAtMs", &R::written_at_ms)};
};

template <>
struct velk::json::RecordShape<velk::skarn::SettingsEnvelope> {
  using R = velk::skarn::SettingsEnvelope;
  static constexpr std::string_view name = "SettingsEnvelope";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{field("settings", &R::settings), field("mac", &R::mac)};
};

// The controller's status: EnigmaStatus, written compactly to
// "skarn-enigma/enigma-status.json" every 3 seconds by the status writer
// thread (through the atomic writer, so another process never reads a torn
// file), and built on demand for the status commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "skarn/enigma/skarn_state.h"
#include "skarn/interrogator/containment.h"
#include "velk/base/json/codec.h"

namespace velk::skarn {

struct EnigmaStatus {
  double suspicion = 0.0;
  std::uint64_t active_noise = 0;
  bool atavism_enabled = false;
  std::optional<std::string> atavism_profile;  // null when no profile is in force
  std::uint64_t interrogations_in_flight = 0;
  std::uint64_t interrogations_blocked = 0;
  std::uint64_t max_concurrent_interrogations = 0;
  std::uint64_t dissolutions_succeeded_last_hour = 0;
  std::uint64_t dissolutions_fallback_last_hour = 0;
  bool executioner_enabled = false;
  bool soc_override_set = false;
  bool halted = false;
  bool running = false;
  std::optional<std::uint64_t> updated_ms;  // left out when absent
  std::string sandbox_backend;
  SandboxSupport sandbox_support = SandboxSupport::Stub;
  std::optional<std::string> last_error;  // null when there is none
  bool operator==(const EnigmaStatus&) const = default;
};

// Status files larger than this are not read.
inline constexpr std::uint64_t kMaxEnigmaStatusBytes = 64 * 1024;

// The record of `state` at `now` with running false and no updatedMs.
// Caller holds the state lock.
EnigmaStatus enigma_status_from_state(const SkarnState& state, std::uint64_t now);

// The shared state's record now: running while the controller threads run
// and the state is not halted, updatedMs the time of the call.
EnigmaStatus enigma_status_snapshot();

// The compact JSON text.
std::string serialize_enigma_status(const EnigmaStatus& status);

// enigma_dir() joined with "enigma-status.json".
std::filesystem::path enigma_status_path();

// Writes the file (the folder made when missing); failures are ignored.
void write_enigma_status(const EnigmaStatus& status);

// Writes the shared state's record with running false and no updatedMs.
void write_final_enigma_status();

// The record in the status file at `path`, or nothing when it is missing,
// unreadable or not a status record.
std::optional<EnigmaStatus> read_enigma_status(const std::filesystem::path& path);

}  // namespace velk::skarn

template <>
struct velk::json::RecordShape<velk::skarn::EnigmaStatus> {
  using R = velk::skarn::EnigmaStatus;
  static constexpr std::string_view name = "EnigmaStatus";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("suspicion", &R::suspicion),
      field("activeNoise", &R::active_noise),
      field("atavismEnabled", &R::atavism_enabled),
      nullable_field("atavismProfile", &R::atavism_profile),
      field("interrogationsInFlight", &R::interrogations_in_flight),
      field("interrogationsBlocked", &R::interrogations_blocked),
      field("maxConcurrentInterrogations", &R::max_concurrent_interrogations),
      field("dissolutionsSucceededLastHour", &R::dissolutions_succeeded_last_hour),
      field("dissolutionsFallbackLastHour", &R::dissolutions_fallback_last_hour),
      field("executionerEnabled", &R::executioner_enabled),
      field("socOverrideSet", &R::soc_override_set),
      field("halted", &R::halted),
      field("running", &R::running),
      optional_field("updatedMs", &R::updated_ms),
      field("sandboxBackend", &R::sandbox_backend),
      field("sandboxSupport", &R::sandbox_support),
      nullable_field("lastError", &R::last_error)};
};

// The advisory report's status: a fixed description of the review with an
// excerpt of the self-defence controller's status in this process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"

namespace velk::skarn {

// The controller status as the review's status shows it.
struct PanopticonEnigma {
  // Null keeps an unusable value distinct from a real suspicion of 0.
  std::optional<double> suspicion;  // null when not finite
  std::uint64_t active_noise = 0;
  // Stays null when the controller's snapshot carries no profile; that is different from an empty
  // name.
  std::optional<std::string> atavism_profile;
  std::uint64_t interrogations_in_flight = 0;
  std::uint64_t dissolutions_succeeded_last_hour = 0;
  std::uint64_t dissolutions_fallback_last_hour = 0;
  // With all three flags false, a default-constructed excerpt reads as a controller that is not
  // running.
  bool executioner_enabled = false;
  bool halted = false;
  bool running = false;
};

// Everything except enigma gets its value from the initializers here and panopticon_status does
// not touch it, so the description is changed in this struct.
struct PanopticonStatus {
  std::string name = "Activity review";
  std::string role = "reviews recent findings on this device and suggests next steps; advisory only";
  bool enabled = true;
  bool local_only = true;
  bool heuristic_primary = true;
  // The same text as llm_interface in AdvisoryReport, but a separate literal: a change to one has
  // to be repeated in the other.
  std::string llm_interface = "bounded_json_schema_stub";
  // This flag and the five after it are statements for the reader, not switches. The scoring in
  // panopticon.cpp does not look at them, so setting one to true would alter only the status text.
  bool outbound_llm = false;
  bool autonomous_remediation = false;
  bool destroy_enabled = false;
  bool stop_pid_enabled = false;
  bool remote_upload = false;
  bool verdict_override = false;
  std::string persistence_authority = "findings saved on this device (read only)";
  // The one part that varies between calls.
  PanopticonEnigma enigma;
};

// The fixed description with the controller's status of this process.
PanopticonStatus panopticon_status();

}  // namespace velk::skarn

// Stands outside velk::skarn, as a specialization of a velk::json template must, and ahead of the
// shape that nests this type.
template <>
struct velk::json::RecordShape<velk::skarn::PanopticonEnigma> {
  using R = velk::skarn::PanopticonEnigma;
  static constexpr std::string_view name = "PanopticonEnigma";
  // The two optional members use nullable_field so that they can be written as null. The JSON keys
  // are spelled out separately from the members, so renaming a member leaves the output as it was.
  static constexpr auto fields = std::tuple{
      nullable_field("suspicion", &R::suspicion),
      field("activeNoise", &R::active_noise),
      nullable_field("atavismProfile", &R::atavism_profile),
      field("interrogationsInFlight", &R::interrogations_in_flight),
      field("dissolutionsSucceededLastHour", &R::dissolutions_succeeded_last_hour),
      field("dissolutionsFallbackLastHour", &R::dissolutions_fallback_last_hour),
      field("executionerEnabled", &R::executioner_enabled),
      field("halted", &R::halted),
      field("running", &R::running)};
};

template <>
struct velk::json::RecordShape<velk::skarn::PanopticonStatus> {
  using R = velk::skarn::PanopticonStatus;
  static constexpr std::string_view name = "PanopticonStatus";
  // A new member of PanopticonStatus reaches the JSON only once it is listed here. The last entry
  // is a record of its own, encoded through the shape above.
  static constexpr auto fields = std::tuple{field("name", &R::name),
                                            field("role", &R::role),
                                            field("enabled", &R::enabled),
                                            field("localOnly", &R::local_only),
                                            field("heuristicPrimary", &R::heuristic_primary),
                                            field("llmInterface", &R::llm_interface),
                                            field("outboundLlm", &R::outbound_llm),
                                            field("autonomousRemediation", &R::autonomous_remediation),
                                            field("destroyEnabled", &R::destroy_enabled),
                                            field("stopPidEnabled", &R::stop_pid_enabled),
                                            field("remoteUpload", &R::remote_upload),
                                            field("verdictOverride", &R::verdict_override),
                                            field("persistenceAuthority", &R::persistence_authority),
                                            field("enigma", &R::enigma)};
};

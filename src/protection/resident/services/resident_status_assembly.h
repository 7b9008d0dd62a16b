#pragma once
// Where each value of resident-status.json comes from: the host loop's
// inputs, the gate connection, the file-access helper, the mosk and dravik
// engines' status files and the counters.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/status.h"
#include "protection/resident/resident_status.h"
#include "velk/base/json/codec.h"

namespace velk {

inline constexpr const char* kMoskStatusFolder = "mosk";
inline constexpr const char* kMoskStatusFile = "mosk-status.json";

// The statement with the auto-quarantine sentence as the preference is:
// on, the fixed statement; off, "Automatic quarantine is off: threats are
// listed in Harmful software scan for you to review." in its place.
// Without a source that ties a change to its process, a closing sentence
// says that the ransomware rollback covers protected writes only.
std::string resident_statement(bool auto_quarantine, bool change_attribution = true);

// The mosk engine's health from mosk/mosk-status.json in `runtime_dir`:
// "MOSK Engine" / "not running" when it cannot be read, "unreadable status"
// when it is not a complete status record. Never fails.
MoskHealth read_mosk_health(const std::filesystem::path& runtime_dir);

// The integrity engine's status as the resident shows it, from
// dravik-status.json in the dravik folder, with the fixed engine, sandbox
// and refused-power values; "No baseline" when there is no file or no score.
dravik::DravikStatus system_integrity_status_summary();
dravik::DravikStatus system_integrity_status_summary_in(const std::filesystem::path& dravik_folder);

// What the host loop hands over for one status.
struct ResidentStatusInputs {
  std::vector<std::filesystem::path> watch_roots;
  bool inline_deny_loop = false;
  std::uint64_t quarantine_refused = 0;
  std::string watcher_state;
  std::uint64_t files_scanned = 0;
  bool auto_quarantine = true;
  bool change_attribution = true;  // changes can be tied to their process
};

// Fills the status and writes it to resident-status.json in `runtime_dir`
// under the counters lock (without it when the lock cannot be had); the
// counts are the counters file's. A write error is dropped: the next pass
// writes again. Returns the record it tried to write.
ResidentStatus assemble_resident_status(const std::filesystem::path& runtime_dir, const ResidentStatusInputs& in);

// The reader's view of the mosk engine's status file.
struct MoskCapability {
  std::string name;
  std::string state;
};
struct MoskLastAnomaly {
  std::uint64_t ts_ms = 0;
  std::uint32_t pid = 0;
  std::string action;
  std::vector<std::string> reasons;
  std::vector<std::string> rules;
};
struct MoskStatus {
  std::string engine;
  std::string health;
  std::string vocabulary_fingerprint;
  std::string embedder;
  std::uint64_t events = 0;
  std::uint64_t graph_nodes = 0;
  std::uint64_t graph_edges = 0;
  std::uint64_t model_calls = 0;
  std::uint64_t decoys = 0;
  std::uint64_t honey_active = 0;
  std::uint64_t protected_files = 0;
  std::uint64_t protected_bytes = 0;
  bool benign_profile_loaded = false;
  bool model_present = false;
  bool kill_admitted = false;
  std::optional<MoskLastAnomaly> last_anomaly;
  std::vector<MoskCapability> capabilities;
};

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::MoskCapability> {
  using R = velk::MoskCapability;
  static constexpr std::string_view name = "Capability";
  static constexpr auto fields = std::tuple{field("name", &R::name), field("state", &R::state)};
};

template <>
struct velk::json::RecordShape<velk::MoskLastAnomaly> {
  using R = velk::MoskLastAnomaly;
  static constexpr std::string_view name = "LastAnomaly";
  static constexpr auto fields = std::tuple{field("ts_ms", &R::ts_ms), field("pid", &R::pid),
                                            field("action", &R::action), field("reasons", &R::reasons),
                                            field("rules", &R::rules)};
};

template <>
struct velk::json::RecordShape<velk::MoskStatus> {
  using R = velk::MoskStatus;
  static constexpr std::string_view name = "MoskStatus";
  static constexpr auto fields = std::tuple{
      field("engine", &R::engine),
      field("health", &R::health),
      field("vocabulary_fingerprint", &R::vocabulary_fingerprint),
      field("embedder", &R::embedder),
      field("events", &R::events),
      field("graph_nodes", &R::graph_nodes),
      field("graph_edges", &R::graph_edges),
      field("model_calls", &R::model_calls),
      field("decoys", &R::decoys),
      field("honey_active", &R::honey_active),
      field("protected_files", &R::protected_files),
      field("protected_bytes", &R::protected_bytes),
      field("benign_profile_loaded", &R::benign_profile_loaded),
      field("model_present", &R::model_present),
      field("kill_admitted", &R::kill_admitted),
      nullable_field("last_anomaly", &R::last_anomaly),
      field("capabilities", &R::capabilities)};
};

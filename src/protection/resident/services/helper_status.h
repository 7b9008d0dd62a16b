#pragma once
// The file-access helper's own status file, read for the resident status
// and the status commands, and the gate-health record of the resident.

#include <atomic>
#include <filesystem>
#include <string_view>
#include <tuple>

#include "protection/resident/resident_runtime.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk {

inline constexpr const char* kFanotifyHelperStatusFile = "fanotify-helper-status.json";
inline constexpr std::string_view kHelperNotRunning =
    "velk-fanotify-helper is not running. FAN_DENY requires the privileged systemd unit (CAP_SYS_ADMIN via "
    "AmbientCapabilities). Not live on this host.";
inline constexpr std::string_view kHelperStatusUnreadable =
    "helper status JSON unreadable \xE2\x80\x94 live_deny=false (honest).";

// fanotify-helper-status.json in the resident runtime folder: the record as
// written (all twelve keys, an object or an array of the values in order), or
// the placeholder that claims nothing live, with kHelperNotRunning when the
// file cannot be read as text and kHelperStatusUnreadable when it does not
// parse. Never fails.
FanotifyHelperStatus read_fanotify_helper_status();
FanotifyHelperStatus read_fanotify_helper_status_in(const std::filesystem::path& runtime_dir);

// Writes the record, compact, to the temporary sibling
// "fanotify-helper-status.json.tmp" and renames it over the status file, so
// a reader sees the previous record or this one, whole. The error names the
// path and the system's text.
Status write_fanotify_helper_status_in(const std::filesystem::path& runtime_dir, const FanotifyHelperStatus& status);

inline constexpr const char* kGateHealthFile = "es-gate-health.json";
inline constexpr const char* kGateHealthThread = "velk-es-gate";

// The record in es-gate-health.json; the writer always writes these values.
struct GateDaemonHealth {
  bool running = false;
  bool restart_requested = false;
  std::uint64_t restarts = 0;
  bool surfaced = true;
  bool live_device_proof = false;
  bool recorded = true;
};

// The body of "velk-es-gate": looks at the stop flag once; only when it is
// already set does it create `folder` with its parents and write
// es-gate-health.json there (compact). Errors are dropped.
void write_gate_health(const std::filesystem::path& folder, const std::atomic<bool>& stop);

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::GateDaemonHealth> {
  using R = velk::GateDaemonHealth;
  static constexpr std::string_view name = "GateDaemonHealth";
  static constexpr auto fields =
      std::tuple{field("running", &R::running), field("restartRequested", &R::restart_requested),
                 field("restarts", &R::restarts), field("surfaced", &R::surfaced),
                 field("liveDeviceProof", &R::live_device_proof), field("recorded", &R::recorded)};
};

/*
 * Passes the native sensor plane commands on to the sense library and returns its result or error
 * unchanged. The functions keep no state themselves, but the plane behind them does: a poll
 * answers what an earlier ingest or start queued, so the order of calls matters. The name in each
 * dispatch::Arg is the key a caller must send, so renaming one breaks its callers.
 */
#include "commands/sensor_plane/sensor_plane_commands.h"

#include "vantrel/sense/queue.h"
#include "vantrel/sense/status.h"

namespace velk::commands::sensor_plane {

velk::Result<std::string> native_sensor_plane_status() { return sense::native_sensor_plane_status(); }
velk::Result<std::string> native_sensor_plane_start() { return sense::native_sensor_plane_start(); }
velk::Result<std::string> native_sensor_plane_stop() { return sense::native_sensor_plane_stop(); }
velk::Result<std::string> native_sensor_plane_enter_blind() { return sense::native_sensor_plane_enter_blind(); }

velk::Result<std::string> native_sensor_plane_set_degraded_enabled(dispatch::Arg<"enabled", bool> enabled) {
  return sense::native_sensor_plane_set_degraded_enabled(*enabled);
}

velk::Result<std::uint64_t> native_sensor_plane_ingest_degraded(dispatch::Arg<"rawLines", std::string> raw_lines) {
  return sense::native_sensor_plane_ingest_degraded(*raw_lines);
}

// The unsigned type makes decoding reject a negative max before the queue is touched.
velk::Result<std::string> native_sensor_plane_poll(dispatch::Arg<"max", std::uint32_t> max) {
  return sense::native_sensor_plane_poll(*max);
}

velk::Result<std::string> native_sensor_plane_set_drop_policy(dispatch::Arg<"preferLowestScore", bool> prefer) {
  return sense::native_sensor_plane_set_drop_policy(*prefer);
}

velk::Result<std::string> native_sensor_plane_validation_evidence() {
  return sense::native_sensor_plane_validation_evidence();
}

velk::Result<std::string> native_sensor_plane_platform_validation() {
  return sense::native_sensor_plane_platform_validation();
}

velk::Result<std::string> native_sensor_plane_evidence_export_digest() {
  return sense::native_sensor_plane_evidence_export_digest();
}

}  // namespace velk::commands::sensor_plane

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

namespace velk::commands {

void register_sensor_plane_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  namespace sp = sensor_plane;
  t.sync("native_sensor_plane_status", Subsystem::SensorPlane, &sp::native_sensor_plane_status);
  t.sync("native_sensor_plane_start", Subsystem::SensorPlane, &sp::native_sensor_plane_start);
  t.sync("native_sensor_plane_stop", Subsystem::SensorPlane, &sp::native_sensor_plane_stop);
  t.sync("native_sensor_plane_ingest_degraded", Subsystem::SensorPlane, &sp::native_sensor_plane_ingest_degraded);
  t.sync("native_sensor_plane_poll", Subsystem::SensorPlane, &sp::native_sensor_plane_poll);
  t.sync("native_sensor_plane_validation_evidence", Subsystem::SensorPlane,
         &sp::native_sensor_plane_validation_evidence);
  t.sync("native_sensor_plane_set_drop_policy", Subsystem::SensorPlane, &sp::native_sensor_plane_set_drop_policy);
  t.sync("native_sensor_plane_set_degraded_enabled", Subsystem::SensorPlane,
         &sp::native_sensor_plane_set_degraded_enabled);
  t.sync("native_sensor_plane_enter_blind", Subsystem::SensorPlane, &sp::native_sensor_plane_enter_blind);
  t.sync("native_sensor_plane_platform_validation", Subsystem::SensorPlane,
         &sp::native_sensor_plane_platform_validation);
  t.sync("native_sensor_plane_evidence_export_digest", Subsystem::SensorPlane,
         &sp::native_sensor_plane_evidence_export_digest);
}

}  // namespace velk::commands

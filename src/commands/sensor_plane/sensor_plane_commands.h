// The native sensor plane commands of the pages: status, lifecycle, the
// queue (ingest, poll, drop policy) and the validation evidence. Each
// answers the plane's own JSON text as a string value, except ingest, which
// answers the number of accepted events.
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "velk/base/result.h"

namespace velk::commands::sensor_plane {

velk::Result<std::string> native_sensor_plane_status();
velk::Result<std::string> native_sensor_plane_start();
velk::Result<std::string> native_sensor_plane_stop();
velk::Result<std::string> native_sensor_plane_enter_blind();
velk::Result<std::string> native_sensor_plane_set_degraded_enabled(dispatch::Arg<"enabled", bool> enabled);
velk::Result<std::uint64_t> native_sensor_plane_ingest_degraded(dispatch::Arg<"rawLines", std::string> raw_lines);
velk::Result<std::string> native_sensor_plane_poll(dispatch::Arg<"max", std::uint32_t> max);
velk::Result<std::string> native_sensor_plane_set_drop_policy(dispatch::Arg<"preferLowestScore", bool> prefer);
velk::Result<std::string> native_sensor_plane_validation_evidence();
velk::Result<std::string> native_sensor_plane_platform_validation();
velk::Result<std::string> native_sensor_plane_evidence_export_digest();

}  // namespace velk::commands::sensor_plane

namespace velk::commands {
void register_sensor_plane_commands(dispatch::CommandTable& t);
}  // namespace velk::commands

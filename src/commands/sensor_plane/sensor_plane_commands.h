// The native sensor plane commands of the pages: status, lifecycle, the
// queue (ingest, poll, drop policy) and the validation evidence. Each
// answers the plane's own JSON text as a string value, except ingest, which
// answers the number of accepted events.
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "vantrel/sense/queue.h"
#include "vantrel/sense/status.h"
#include "velk/base/result.h"

namespace velk::commands {
void register_sensor_plane_commands(dispatch::CommandTable& t);
}  // namespace velk::commands

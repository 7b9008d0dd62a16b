/*
 * Answers both commands with a default-built record, so the values are the record types' own
 * defaults.
 */
#include "commands/vantrel/vantrel_commands.h"

namespace velk::commands::vantrel {

EngineModuleStatus vantrel_engine_status() { return {}; }

PlatformParityProbe vantrel_platform_parity_probe() { return {}; }

}  // namespace velk::commands::vantrel

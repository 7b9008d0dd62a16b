/*
 * Answers the integrity status with the resident's own summary, unchanged, so both show the same.
 */
#include "commands/dravik/dravik_commands.h"

#include "protection/resident/services/resident_status_assembly.h"

namespace velk::commands::dravik_family {

dravik::DravikStatus dravik_status() { return system_integrity_status_summary(); }

}  // namespace velk::commands::dravik_family

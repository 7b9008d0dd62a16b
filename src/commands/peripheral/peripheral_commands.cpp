/*
 * Answers the peripheral overview by returning the assurance layer's run unchanged.
 */
#include "commands/peripheral/peripheral_commands.h"

namespace velk::commands::peripheral {

assurance::PeripheralOverview peripheral_overview() { return assurance::run_peripheral_overview(); }

}  // namespace velk::commands::peripheral

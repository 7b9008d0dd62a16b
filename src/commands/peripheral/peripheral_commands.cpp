#include "commands/peripheral/peripheral_commands.h"

namespace velk::commands::peripheral {

assurance::PeripheralOverview peripheral_overview() { return assurance::run_peripheral_overview(); }

}  // namespace velk::commands::peripheral

namespace velk::commands {

void register_peripheral_commands(dispatch::CommandTable& t) {
  t.async("peripheral_overview", dispatch::Subsystem::DeviceAssurance, &peripheral::peripheral_overview);
}

}  // namespace velk::commands

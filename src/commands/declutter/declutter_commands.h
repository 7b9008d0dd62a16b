// The File & Clutter page's commands: the declutter scan and the reclaim of
// the files the user picked into a quarantine set.
#pragma once

#include <string>
#include <vector>

#include "care/declutter/declutter.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "support/records/results.h"

namespace velk::commands::declutter {

// The scan as one blocking task; a failed task gives the
// "Declutter worker failed." report.
care::DeclutterReport declutter_scan(dispatch::Arg<"root", std::string> root);
ReclaimResult declutter_reclaim(dispatch::Arg<"paths", std::vector<std::string>> paths);

}  // namespace velk::commands::declutter

namespace velk::commands {
void register_declutter_commands(dispatch::CommandTable& t);
}  // namespace velk::commands

// The commands that the dispatcher module answers itself.
#pragma once

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "dispatch/startup_gate.h"
#include "support/records/results.h"

namespace velk::dispatch {

using velk::ActionResult;
using velk::PlatformHost;

// The main page reports its view mounted; claims the start-up reveal.
void main_ready(App app, State<"gate", StartupGate> gate);
// The platform this program was built for.
PlatformHost platform_host();
// VELK Reset is not available yet: changes nothing, answers ok false.
ActionResult ostel_reset_run();

// The PlatformHost record of this build.
PlatformHost build_platform_host();

void register_dispatch_commands(CommandTable& t);

}  // namespace velk::dispatch

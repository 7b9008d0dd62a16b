// The command that describes the platform this program was built for
// (subsystem 2).
#pragma once

#include "dispatch/command_table.h"
#include "support/records/results.h"
#include "velk/platform/build_target.h"

namespace velk::commands {

// The PlatformHost record of a build for `target`: the label names the system
// and processor ("Windows Intel" for Windows on x86-64, else the system's name
// and the arch, such as "Linux aarch64"); the detail is "arch=" + arch +
// "; lipo=NotApplicable".
PlatformHost platform_host_of(platform::BuildTarget target);

// The platform this program was built for; the same record on every call.
PlatformHost platform_host();

void register_host_commands(dispatch::CommandTable& t);

}  // namespace velk::commands

// The Cloud Storage Manager page's commands: the scan of the sync clients
// and the action on given paths.
#pragma once

#include "care/cache_tools/cache_tools.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands::cloud_storage {

care::CloudScanResult cloud_storage_scan();
// Nothing of the request is checked before the worker runs.
care::CloudActionResult cloud_storage_action(dispatch::Arg<"request", care::CloudActionRequest> request);

}  // namespace velk::commands::cloud_storage

namespace velk::commands {
void register_cloud_storage_commands(dispatch::CommandTable& t);
}  // namespace velk::commands

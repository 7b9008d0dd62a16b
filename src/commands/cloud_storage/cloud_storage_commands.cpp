/*
 * Passes both commands to the CacheToolWorkers service through joined_or, each with its own
 * function for the failure record.
 */
#include "commands/cloud_storage/cloud_storage_commands.h"

#include <utility>

#include "support/service.h"

namespace velk::commands::cloud_storage {

care::CloudScanResult cloud_storage_scan() {
  return care::joined_or([] { return service<care::CacheToolWorkers>().cloud_scan(); }, &care::cloud_scan_failed);
}

care::CloudActionResult cloud_storage_action(dispatch::Arg<"request", care::CloudActionRequest> request) {
  // Moving the request into the closure lets the task own it.
  return care::joined_or([r = std::move(*request)] { return service<care::CacheToolWorkers>().cloud_action(r); },
                         &care::cloud_action_failed);
}

}  // namespace velk::commands::cloud_storage

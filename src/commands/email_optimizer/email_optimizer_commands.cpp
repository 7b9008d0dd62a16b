/*
 * Runs the scan and the action of the `CacheToolWorkers` service through `joined_or`, each with
 * its own failure function as the fallback. The action's request is moved into the task, which
 * then owns it.
 */
#include "commands/email_optimizer/email_optimizer_commands.h"

#include <utility>

#include "support/service.h"

namespace velk::commands::email_optimizer {

care::EmailScanResult email_optimizer_scan() {
  return care::joined_or([] { return service<care::CacheToolWorkers>().email_scan(); }, &care::email_scan_failed);
}

care::EmailActionResult email_optimizer_action(dispatch::Arg<"request", care::EmailActionRequest> request) {
  return care::joined_or([r = std::move(*request)] { return service<care::CacheToolWorkers>().email_action(r); },
                         &care::email_action_failed);
}

}  // namespace velk::commands::email_optimizer

/*
 * Both commands hand their work to the CacheToolWorkers service through joined_or, with a failure
 * record for a task that cannot be joined; a confirmed clear must pass the token check first.
 */
#include "commands/m365_optimizer/m365_optimizer_commands.h"

#include <utility>

#include "support/service.h"
#include "velk/removal/confirm.h"

namespace velk::commands::m365_optimizer {

care::M365ScanResult m365_scan() {
  return care::joined_or([] { return service<care::CacheToolWorkers>().m365_scan(); }, &care::m365_scan_failed);
}

care::M365ClearResult m365_clear(dispatch::Arg<"request", care::M365ClearRequest> request) {
  if (request->confirmed) {
    // An accepted token is used up here, even though the worker changes nothing.
    const Status gate =
        removal::verify_purge_confirmation(care::kM365ClearSubject, request->confirmationToken.value_or(""));
    if (!gate) return care::m365_clear_refused(gate.error());
  }
  // The request is moved out here, so the check above has to read it beforehand.
  return care::joined_or([r = std::move(*request)] { return service<care::CacheToolWorkers>().m365_clear(r); },
                         &care::m365_clear_failed);
}

}  // namespace velk::commands::m365_optimizer

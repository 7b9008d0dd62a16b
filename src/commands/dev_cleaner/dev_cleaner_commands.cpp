/*
 * Answers the scan and the clear by running the cache-tool worker through joined_or, which turns a
 * task that could not be joined into an ordinary failure record. A clear that is both confirmed
 * and irreversible must first pass the token check.
 */
#include "commands/dev_cleaner/dev_cleaner_commands.h"

#include <utility>

#include "support/service.h"
#include "velk/removal/confirm.h"

namespace velk::commands::dev_cleaner {

care::DevScanResult dev_cleaner_scan() {
  return care::joined_or([] { return service<care::CacheToolWorkers>().dev_scan(); }, &care::dev_scan_failed);
}

care::DevClearResult dev_cleaner_clear(dispatch::Arg<"request", care::DevClearRequest> request) {
  if (request->confirmed && request->irreversible) {
    // A missing token is checked as empty text, so it gets the same kind of refusal record as a
    // wrong one.
    const Status gate =
        removal::verify_purge_confirmation(care::kDevCleanSubject, request->confirmationToken.value_or(""));
    if (!gate) return care::dev_clear_refused(gate.error());
  }
  // The request is moved into the task, which must not refer to this call's argument; the token
  // has been read by now.
  return care::joined_or([r = std::move(*request)] { return service<care::CacheToolWorkers>().dev_clear(r); },
                         &care::dev_clear_failed);
}

}  // namespace velk::commands::dev_cleaner

/*
 * Runs the quarantine as a blocking task and passes its result on; a failed join becomes an error
 * with its own prefix, distinct from a refusal by the quarantine.
 */
#include "commands/av/av_commands.h"

#include <utility>

#include "dispatch/runtime.h"

namespace velk::commands::av {

velk::Result<QuarantinedFile> av_quarantine_file(dispatch::Arg<"path", std::string> path,
                                                 dispatch::State<"state", SessionLog> state) {
  auto joined = dispatch::run_blocking(
      [p = std::move(*path), log = state.ptr] { return quarantine::quarantine_av_file(p, *log); });
  if (!joined) return velk::err("av_quarantine_file join: " + joined.error());
  return std::move(*joined);
}

}  // namespace velk::commands::av

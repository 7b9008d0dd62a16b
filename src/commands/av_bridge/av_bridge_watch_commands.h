// The protection bridge's watch and honesty commands: the opt-in service
// watch and its autostart policy, engine readiness and telemetry, and the
// file-access capability rows (realtime backend, soak, mark probe, deny loop).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/engine_readiness/engine_readiness.h"
#include "bridge/protection_bridge/path_scans.h"
#include "bridge/service_watch_ops/watch_autostart.h"
#include "bridge/service_watch_ops/watch_control.h"
#include "bridge/service_watch_ops/watch_persist.h"
#include "bridge/service_watch_status/service_watch_status.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "protection/realtime/cap_soak/cap_soak.h"
#include "protection/realtime/cap_soak/realtime_backend.h"
#include "protection/realtime/service_watch/service_watch.h"
#include "velk/base/result.h"

namespace velk::commands::av_bridge {

using dispatch::Arg;
using dispatch::OptArg;

// The roots are required, while intervalMs, in milliseconds, may be left out; this layer then
// supplies no number of its own.
Result<bridge::ServiceWatchStatus> service_watch_start(Arg<"roots", std::vector<std::string>> roots,
                                                       OptArg<"intervalMs", std::uint64_t> intervalMs);
// Returns the events to the caller without storing findings; service_watch_drain_and_persist is
// the variant that does. The plain vector also leaves no room for a failure, which the persisting
// variant reports through its Result.
std::vector<realtime::ServiceWatchEvent> service_watch_drain(OptArg<"max", std::uint32_t> max);
Result<bridge::PersistedScanResult> service_watch_drain_and_persist(OptArg<"max", std::uint32_t> max);

// Only optIn is required, so the policy can be switched without naming roots. Absent roots stay
// distinguishable from an empty list, so keep the optional when changing this signature.
Result<bridge::WatchAutostartPolicy> set_watch_autostart_policy(Arg<"optIn", bool> optIn,
                                                                OptArg<"roots", std::vector<std::string>> roots);

realtime::CapSoakReport fanotify_cap_soak(OptArg<"n", std::uint32_t> n);
// The path may be left out, and that absence is passed to the probe unchanged. fanotify_loop_start
// differs: its roots must be given.
realtime::FanotifyMarkProbe attempt_fanotify_mark(OptArg<"path", std::string> path);
realtime::FanotifyLoopStatus fanotify_loop_start(Arg<"roots", std::vector<std::string>> roots);

}  // namespace velk::commands::av_bridge

namespace velk::commands {
void register_av_bridge_watch_commands(dispatch::CommandTable& t);
}  // namespace velk::commands

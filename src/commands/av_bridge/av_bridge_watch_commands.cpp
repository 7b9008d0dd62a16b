/*
 * Passes the watch and file-access commands to the bridge or realtime layer. Starting a watch,
 * draining with persistence and the autostart policy go through bridge; the plain drain and the
 * fanotify commands go directly to realtime. The watch and its events live below this layer, which
 * holds no state.
 */
#include "commands/av_bridge/av_bridge_watch_commands.h"

namespace velk::commands::av_bridge {

Result<bridge::ServiceWatchStatus> service_watch_start(Arg<"roots", std::vector<std::string>> roots,
                                                       OptArg<"intervalMs", std::uint64_t> intervalMs) {
  return bridge::service_watch_start(*roots, intervalMs.value);
}

std::vector<realtime::ServiceWatchEvent> service_watch_drain(OptArg<"max", std::uint32_t> max) {
  // The default batch size is filled in here because this drain bypasses the bridge;
  // service_watch_drain_and_persist passes an absent max on instead.
  return realtime::drain_service_watch_events(max.value_or(bridge::kWatchDrainDefault));
}

Result<bridge::PersistedScanResult> service_watch_drain_and_persist(OptArg<"max", std::uint32_t> max) {
  return bridge::service_watch_drain_and_persist(max.value);
}

Result<bridge::WatchAutostartPolicy> set_watch_autostart_policy(Arg<"optIn", bool> optIn,
                                                                OptArg<"roots", std::vector<std::string>> roots) {
  return bridge::set_watch_autostart_policy(*optIn, std::move(roots.value));
}

realtime::CapSoakReport fanotify_cap_soak(OptArg<"n", std::uint32_t> n) { return realtime::fanotify_cap_soak(n.value); }

realtime::FanotifyMarkProbe attempt_fanotify_mark(OptArg<"path", std::string> path) {
  return realtime::attempt_fanotify_mark(path.value);
}

realtime::FanotifyLoopStatus fanotify_loop_start(Arg<"roots", std::vector<std::string>> roots) {
  // Answers with the status from fanotify_loop_absent. The wrapper starts no loop itself, so
  // callers must read the returned status.
  return realtime::fanotify_loop_absent(*roots);
}

}  // namespace velk::commands::av_bridge

#include "commands/av_bridge/av_bridge_watch_commands.h"

#include "bridge/service_watch_ops/watch_control.h"
#include "bridge/service_watch_ops/watch_persist.h"

namespace velk::commands::av_bridge {

Result<bridge::ServiceWatchStatus> service_watch_start(Arg<"roots", std::vector<std::string>> roots,
                                                       OptArg<"intervalMs", std::uint64_t> intervalMs) {
  return bridge::service_watch_start(*roots, intervalMs.value);
}

bridge::ServiceWatchStatus service_watch_stop() { return bridge::service_watch_stop(); }

bridge::ServiceWatchStatus service_watch_status() { return bridge::service_watch_statement(); }

std::vector<realtime::ServiceWatchEvent> service_watch_drain(OptArg<"max", std::uint32_t> max) {
  return realtime::drain_service_watch_events(max.value_or(bridge::kWatchDrainDefault));
}

Result<bridge::PersistedScanResult> service_watch_drain_and_persist(OptArg<"max", std::uint32_t> max) {
  return bridge::service_watch_drain_and_persist(max.value);
}

std::vector<std::string> service_watch_lkg_roots() { return realtime::service_watch_default_roots(); }

bridge::WatchAutostartPolicy get_watch_autostart_policy() { return bridge::load_watch_autostart_policy(); }

Result<bridge::WatchAutostartPolicy> set_watch_autostart_policy(Arg<"optIn", bool> optIn,
                                                                OptArg<"roots", std::vector<std::string>> roots) {
  return bridge::set_watch_autostart_policy(*optIn, std::move(roots.value));
}

Result<bridge::WatchAutostartApplyReport> apply_watch_autostart() { return bridge::apply_watch_autostart(); }

Result<bridge::EngineReadiness> engine_health_report() { return bridge::service_core_readiness(); }

Result<bridge::EngineTelemetry> get_engine_telemetry() { return bridge::engine_telemetry(); }

realtime::RealtimeBackendRow fanotify_capability() { return realtime::realtime_backend_row(); }

realtime::CapSoakReport fanotify_cap_soak(OptArg<"n", std::uint32_t> n) { return realtime::fanotify_cap_soak(n.value); }

realtime::FanotifyMarkProbe attempt_fanotify_mark(OptArg<"path", std::string> path) {
  return realtime::attempt_fanotify_mark(path.value);
}

realtime::FanotifyLoopStatus fanotify_loop_start(Arg<"roots", std::vector<std::string>> roots) {
  return realtime::fanotify_loop_absent(*roots);
}

realtime::FanotifyLoopStatus fanotify_loop_stop() { return realtime::fanotify_loop_stop_report(); }

realtime::FanotifyLoopStatus fanotify_loop_status() { return realtime::fanotify_loop_status_report(); }

}  // namespace velk::commands::av_bridge

namespace velk::commands {

void register_av_bridge_watch_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  constexpr Subsystem kBridge = Subsystem::ProtectionBridge;
  t.sync("service_watch_start", kBridge, &av_bridge::service_watch_start);
  t.sync("service_watch_stop", kBridge, &av_bridge::service_watch_stop);
  t.sync("service_watch_status", kBridge, &av_bridge::service_watch_status);
  t.sync("service_watch_drain", kBridge, &av_bridge::service_watch_drain);
  t.sync("service_watch_drain_and_persist", kBridge, &av_bridge::service_watch_drain_and_persist);
  t.sync("service_watch_lkg_roots", kBridge, &av_bridge::service_watch_lkg_roots);
  t.sync("get_watch_autostart_policy", kBridge, &av_bridge::get_watch_autostart_policy);
  t.sync("set_watch_autostart_policy", kBridge, &av_bridge::set_watch_autostart_policy);
  t.sync("apply_watch_autostart", kBridge, &av_bridge::apply_watch_autostart);
  t.sync("engine_health_report", kBridge, &av_bridge::engine_health_report);
  t.sync("get_engine_telemetry", kBridge, &av_bridge::get_engine_telemetry);
  t.sync("fanotify_capability", kBridge, &av_bridge::fanotify_capability);
  t.sync("fanotify_cap_soak", kBridge, &av_bridge::fanotify_cap_soak);
  t.sync("attempt_fanotify_mark", kBridge, &av_bridge::attempt_fanotify_mark);
  t.sync("fanotify_loop_start", kBridge, &av_bridge::fanotify_loop_start);
  t.sync("fanotify_loop_stop", kBridge, &av_bridge::fanotify_loop_stop);
  t.sync("fanotify_loop_status", kBridge, &av_bridge::fanotify_loop_status);
}

}  // namespace velk::commands

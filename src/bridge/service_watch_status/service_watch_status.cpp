/*
 * Maps an optional watch snapshot to the status record. The mapping touches no shared state, so a
 * caller that already holds a snapshot can use it directly, while service_watch_statement fetches
 * a current one first.
 */
#include "bridge/service_watch_status/service_watch_status.h"

namespace velk::bridge {

ServiceWatchStatus service_watch_poll(const std::optional<realtime::ServiceWatchSnapshot>& snapshot) {
  ServiceWatchStatus s;
  if (!snapshot) {
    s.note = std::string(kServiceWatchIdleNote);
    return s;
  }
  // pretendsPreExec is not set on either path, so it stays false.
  s.running = snapshot->running;
  s.roots = snapshot->roots;
  s.intervalMs = snapshot->intervalMs;
  s.ticks = snapshot->ticks;
  s.filesSeen = snapshot->scanned;
  s.blocks = snapshot->blocked;
  s.unknowns = snapshot->unknown;
  s.allows = snapshot->clean;
  s.note = std::string(kServiceWatchLiveNote);
  return s;
}

ServiceWatchStatus service_watch_statement() { return service_watch_poll(realtime::service_watch_snapshot()); }

}  // namespace velk::bridge

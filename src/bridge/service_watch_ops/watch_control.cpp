/*
 * Wraps the realtime thread's start and stop so that both answer with the record
 * service_watch_poll builds.
 */
#include "bridge/service_watch_ops/watch_control.h"

#include "protection/realtime/service_watch/service_watch.h"

namespace velk::bridge {

Result<ServiceWatchStatus> service_watch_start(const std::vector<std::string>& roots,
                                               std::optional<std::uint64_t> interval_ms) {
  auto started = realtime::start_service_watch_thread(roots, interval_ms);
  if (!started) return err(started.error());
  return service_watch_poll(*started);
}

ServiceWatchStatus service_watch_stop() {
  realtime::stop_service_watch_thread();
  // Polling nothing gives the idle form, with no roots and zero counts; only the note then tells a
  // stop from plain idleness.
  ServiceWatchStatus s = service_watch_poll(std::nullopt);
  s.note = std::string(kServiceWatchStoppedNote);
  return s;
}

}  // namespace velk::bridge

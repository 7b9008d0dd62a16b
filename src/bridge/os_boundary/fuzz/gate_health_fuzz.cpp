// Fuzz entry for the gate daemon's health file: any bytes are either an
// unknown daemon or a recorded record that writes and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/os_boundary/es_readiness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto health = velk::bridge::gate_daemon_from_text(text);
  if (!health) return 0;
  if (!health->recorded) std::abort();
  const auto again = velk::bridge::gate_daemon_from_text(velk::json::encode(*health));
  if (!again || again->running != health->running || again->restart_requested != health->restart_requested ||
      again->restarts != health->restarts || again->live_device_proof != health->live_device_proof) {
    std::abort();
  }
  return 0;
}

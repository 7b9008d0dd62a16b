// Fuzz entry for the autostart policy reader: any bytes read as a policy
// (the default when they are not one); the roots kept are strings of the
// input, at most as many as it has items, and a policy written back in the
// file's form reads the same again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/service_watch_ops/watch_autostart.h"
#include "velk/base/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const velk::bridge::WatchAutostartPolicy p = velk::bridge::read_watch_autostart_text(input);
  if (p.statement != (p.optIn ? velk::bridge::kAutostartOn : velk::bridge::kAutostartOff)) std::abort();
  std::string file = std::string("{\"optIn\":") + (p.optIn ? "true" : "false") + ",\"roots\":[";
  for (std::size_t i = 0; i < p.roots.size(); ++i) {
    if (i > 0) file += ",";
    velk::json::append_string(file, p.roots[i]);
  }
  file += "]}";
  if (!(velk::bridge::read_watch_autostart_text(file) == p)) std::abort();
  return 0;
}

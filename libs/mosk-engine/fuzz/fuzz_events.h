// Behaviour events from fuzzer bytes, shared by the mosk fuzz targets: records
// split at 0x1e, each a 7-byte header (kind, flags, pids, port, entropy)
// followed by its text fields split at 0x1f.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velk/behavior/event.h"

namespace velk::mosk::fuzzing {

using velk::behavior::BehaviorEvent;
using velk::behavior::EventKind;

inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

inline BehaviorEvent event_from(std::string_view record) {
  BehaviorEvent e;
  const auto header = [&record](std::size_t i) -> std::uint8_t {
    return i < record.size() ? static_cast<std::uint8_t>(record[i]) : 0;
  };
  e.kind = static_cast<EventKind>(header(0) % 12);
  e.is_signed = (header(1) & 1) != 0;
  e.platform = static_cast<std::uint8_t>((header(1) >> 1) & 3);
  e.pid = header(2) % 8;
  e.ppid = header(3) % 8;
  e.target_pid = header(4) % 8;
  e.remote_port = static_cast<std::uint16_t>(header(5) * 37u);
  if ((header(1) & 8) != 0) e.entropy = header(6) / 32.0;
  e.ts_ms = 1000;
  const std::vector<std::string_view> f = split(record.size() > 7 ? record.substr(7) : std::string_view(), '\x1f');
  const auto field = [&f](std::size_t i) { return i < f.size() ? std::string(f[i]) : std::string(); };
  e.image = field(0);
  e.cmdline = field(1);
  e.path = field(2);
  e.registry_key = field(3);
  e.access = field(4);
  e.operation = field(5);
  e.protocol = field(6);
  e.parent_image = field(7);
  e.target_image = field(8);
  return e;
}

}  // namespace velk::mosk::fuzzing

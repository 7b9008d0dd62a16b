// The driver's side of a request, for tests, benchmarks and fuzz seeds: a
// whole 2,092-byte message buffer built from its fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velk/preexec/protocol.h"

namespace velk::preexec {

struct RequestFields {
  std::uint64_t message_id = 1;
  std::uint32_t magic = 0x4B4C4556;  // "VELK"
  std::uint16_t version = kProtocolVersion;
  std::uint16_t op = 1;
  std::u16string_view path;
  std::optional<std::uint16_t> path_bytes;  // the path's own length when absent
};

inline std::vector<std::uint8_t> request_bytes(const RequestFields& f) {
  std::vector<std::uint8_t> b(kMessageBufferSize, 0);
  auto put = [&](std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(8, f.message_id, 8);
  put(16, f.magic, 4);
  put(20, f.version, 2);
  put(22, f.op, 2);
  const std::size_t units = f.path.size() * 2 <= kMessageBufferSize - kPathOffset ? f.path.size()
                                                                                  : (kMessageBufferSize - kPathOffset) / 2;
  put(40, f.path_bytes.value_or(static_cast<std::uint16_t>(units * 2)), 2);
  for (std::size_t i = 0; i < units; ++i) put(kPathOffset + 2 * i, f.path[i], 2);
  return b;
}

}  // namespace velk::preexec

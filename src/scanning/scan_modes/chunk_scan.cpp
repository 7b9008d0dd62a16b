#include "scanning/scan_modes/chunk_scan.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include <velk/platform/file_ops.h>

namespace velk::scan_modes {

ChunkReadResult scan_in_chunks(int fd, std::uint64_t expected, const ChunkSettings& settings, std::string_view name,
                               const ChunkScan& scan) {
  ChunkReadResult result;
  if (expected == 0) return result;

  const std::size_t chunk_size = std::max<std::size_t>(settings.chunkSize, 1);
  const std::size_t overlap = std::min(settings.overlap, chunk_size - 1);
  // A file smaller than one chunk never needs more room than its own size;
  // the chunks handed to the scan are the same either way.
  const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, expected));
  std::vector<std::uint8_t> buffer(capacity);

  std::uint64_t remaining = expected;
  std::uint64_t buffer_offset = 0;  // file position of buffer[0]
  std::size_t filled = 0;
  while (remaining > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - filled, remaining));
    std::error_code ec;
    const std::ptrdiff_t n = platform::read_some(fd, std::span<std::uint8_t>(buffer.data() + filled, want), ec);
    if (n < 0) {
      result.end = ChunkReadEnd::ReadFailed;
      return result;
    }
    if (n == 0) {
      result.end = ChunkReadEnd::EndedEarly;
      return result;
    }
    const auto got = static_cast<std::size_t>(n);
    filled += got;
    remaining -= got;
    result.bytesRead += got;
    if (filled < capacity && remaining > 0) continue;

    if (scan(name, buffer_offset, std::span<const std::uint8_t>(buffer.data(), filled))) {
      result.end = ChunkReadEnd::ScanFailed;
      return result;
    }
    if (overlap != 0 && remaining > 0) {
      std::memmove(buffer.data(), buffer.data() + filled - overlap, overlap);
      buffer_offset += filled - overlap;
      filled = overlap;
    } else {
      buffer_offset += filled;
      filled = 0;
    }
  }
  return result;
}

}  // namespace velk::scan_modes

// Reading one open file in fixed chunks with an overlap, each chunk handed to
// the run's chunk scan. Shared by the scan-mode run and archive members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::scan_modes {

// Scans one chunk: nothing on success, else the failure text.
using ChunkScan =
    std::function<std::optional<std::string>(std::string_view name, std::uint64_t offset, std::span<const std::uint8_t> bytes)>;

struct ChunkSettings {
  std::size_t chunkSize = 1048576;  // at least 1
  std::size_t overlap = 0;          // min(overlap, chunkSize - 1) is used
};

enum class ChunkReadEnd { Complete, ReadFailed, EndedEarly, ScanFailed };

struct ChunkReadResult {
  ChunkReadEnd end = ChunkReadEnd::Complete;
  std::uint64_t bytesRead = 0;
  bool complete() const { return end == ChunkReadEnd::Complete; }
};

// Reads `expected` bytes from the open descriptor `fd` in chunks (each thread
// keeps its buffer from one call to the next). `name` is the path given to the chunk scan,
// which receives the offset of the buffer's first byte in the file. A read
// error or a read of 0 bytes before `expected` bytes ends the file early; a
// file of size 0 is complete at once.
ChunkReadResult scan_in_chunks(int fd, std::uint64_t expected, const ChunkSettings& settings, std::string_view name,
                               const ChunkScan& scan);

}  // namespace velk::scan_modes

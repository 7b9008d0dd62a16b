#include "scanning/scan_modes/chunk_scan.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include <velk/platform/file_ops.h>

namespace velk::scan_modes {

namespace {

// Each thread keeps the chunk buffer of its last read for the next one, so
// that a sweep allocates and clears it once per worker, not once per file.
// A read that starts while the thread's buffer is in use gets its own.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(std::size_t size) {
    Kept& kept = kept_for_thread();
    if (!kept.inUse) {
      kept.inUse = true;
      kept_ = &kept;
      if (kept.bytes.size() < size) kept.bytes.resize(size);
      data_ = kept.bytes.data();
    } else {
      own_.resize(size);
      data_ = own_.data();
    }
  }
  ~ChunkBuffer() {
    if (kept_ != nullptr) kept_->inUse = false;
  }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  std::uint8_t* data() { return data_; }

 private:
  struct Kept {
    std::vector<std::uint8_t> bytes;
    bool inUse = false;
  };
  static Kept& kept_for_thread() {
    thread_local Kept kept;
    return kept;
  }
  Kept* kept_ = nullptr;
  std::vector<std::uint8_t> own_;
  std::uint8_t* data_ = nullptr;
};

}  // namespace

ChunkReadResult scan_in_chunks(int fd, std::uint64_t expected, const ChunkSettings& settings, std::string_view name,
                               const ChunkScan& scan) {
  ChunkReadResult result;
  if (expected == 0) return result;

  const std::size_t chunk_size = std::max<std::size_t>(settings.chunkSize, 1);
  const std::size_t overlap = std::min(settings.overlap, chunk_size - 1);
  // A file smaller than one chunk never needs more room than its own size;
  // the chunks handed to the scan are the same either way.
  const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, expected));
  ChunkBuffer buffer(capacity);
  // A file of several chunks is read on from start to end.
  if (expected > capacity) platform::advise_sequential(fd);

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

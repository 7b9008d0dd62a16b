/*
 * Checks how scan_in_chunks cuts an open file into chunks and how it reports the end of the
 * reading. The fixture writes a file, opens it and passes the descriptor on; the callbacks note
 * offsets and sizes or count their calls. The cases cover overlap, an empty file, a file shorter
 * than announced, a bad descriptor and a scan that fails.
 */
#include "scanning/scan_modes/chunk_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::scan_modes {
namespace {

struct Seen {
  std::uint64_t offset;
  std::size_t size;
  bool operator==(const Seen&) const = default;
};

// The i / 251 term breaks the repetition every 256 bytes. Without it a chunk read at 983,040 would
// start like one read at 0; with it the first byte is 76 instead of 0.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

class ChunkScanTest : public ::testing::Test {
 protected:
  int open_with(const std::string& bytes) {
    const auto path = dir_ / "file.bin";
    velk::testing::write_file(path, bytes);
    // Closes the descriptor of the previous case, so a test holds one at a time and the destructor
    // has just the last to close.
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_;
  }
  ~ChunkScanTest() override {
    if (fd_ >= 0) ::close(fd_);
  }

  velk::testing::TempDir dir_;
  int fd_ = -1;
};

TEST_F(ChunkScanTest, ChunkOffsetsAndSizes) {
  struct Case {
    std::size_t fileSize, chunkSize, overlap;
    std::vector<Seen> chunks;
  };
  // Each chunk starts chunk size minus overlap after the one before, and the chunk that reaches
  // the end is the last. For 10/4/2 the starts are 0, 2, 4 and 6; 6 + 4 is 10, so none starts at
  // 8.
  const Case cases[] = {
      {1048576, 1048576, 65536, {{0, 1048576}}},
      {1048577, 1048576, 65536, {{0, 1048576}, {983040, 65537}}},
      {1048577, 1048576, 0, {{0, 1048576}, {1048576, 1}}},
      {10, 4, 0, {{0, 4}, {4, 4}, {8, 2}}},
      {10, 4, 2, {{0, 4}, {2, 4}, {4, 4}, {6, 4}}},
      // The overlap is at most chunk size - 1, and a chunk size of 0 means 1.
      {5, 3, 9, {{0, 3}, {1, 3}, {2, 3}}},
      {3, 0, 0, {{0, 1}, {1, 1}, {2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fileSize << "/" << c.chunkSize << "/" << c.overlap);
    const std::string bytes = pattern_bytes(c.fileSize);
    const int fd = open_with(bytes);
    ASSERT_GE(fd, 0);
    std::vector<Seen> seen;
    bool bytes_match = true;
    const auto result = scan_in_chunks(fd, c.fileSize, ChunkSettings{c.chunkSize, c.overlap}, "f",
                                       [&](std::string_view name, std::uint64_t offset, std::span<const std::uint8_t> b) {
                                         EXPECT_EQ(name, "f");
                                         seen.push_back({offset, b.size()});
                                         bytes_match = bytes_match && std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) ==
                                                                          std::string_view(bytes).substr(offset, b.size());
                                         return std::optional<std::string>{};
                                       });
    EXPECT_EQ(result.end, ChunkReadEnd::Complete);
    // Overlapping bytes are handed over twice but counted once.
    EXPECT_EQ(result.bytesRead, c.fileSize);
    EXPECT_EQ(seen, c.chunks);
    EXPECT_TRUE(bytes_match);
  }
}

TEST_F(ChunkScanTest, EmptyFileIsCompleteWithoutAScan) {
  const int fd = open_with("");
  int calls = 0;
  const auto result = scan_in_chunks(fd, 0, {}, "f", [&](auto, auto, auto) {
    ++calls;
    return std::optional<std::string>{};
  });
  EXPECT_TRUE(result.complete());
  EXPECT_EQ(calls, 0);
}

TEST_F(ChunkScanTest, ShortFileBadDescriptorAndScanFailure) {
  auto ok = [](auto, auto, auto) { return std::optional<std::string>{}; };

  // Fewer bytes on disk than expected: the data read so far is not scanned as
  // if it were the whole file.
  int calls = 0;
  auto counting = [&](auto, auto, auto) {
    ++calls;
    return std::optional<std::string>{};
  };
  // Three bytes do not fill the first chunk of four, so the callback is not called, yet the three
  // bytes are counted.
  const auto shrunk = scan_in_chunks(open_with("abc"), 10, ChunkSettings{4, 0}, "f", counting);
  EXPECT_EQ(shrunk.end, ChunkReadEnd::EndedEarly);
  EXPECT_EQ(shrunk.bytesRead, 3u);
  EXPECT_EQ(calls, 0);

  EXPECT_EQ(scan_in_chunks(-1, 10, {}, "f", ok).end, ChunkReadEnd::ReadFailed);

  int scans = 0;
  // Ten bytes would make three chunks; the first failure ends the reading.
  const auto failed = scan_in_chunks(open_with(pattern_bytes(10)), 10, ChunkSettings{4, 0}, "f", [&](auto, auto, auto) {
    ++scans;
    return std::optional<std::string>{"Findings limit reached before the file was fully checked."};
  });
  EXPECT_EQ(failed.end, ChunkReadEnd::ScanFailed);
  EXPECT_EQ(scans, 1);
}

}  // namespace
}  // namespace velk::scan_modes

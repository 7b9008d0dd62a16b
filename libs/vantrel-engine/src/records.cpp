#include "vantrel/engine/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "velk/base/hex.h"
#include "velk/base/time.h"
#include "velk/platform/clock.h"
#include "velk/platform/random.h"

namespace velk::engine {

namespace {

constexpr std::uint8_t kScrambleKey = 0x5a;
constexpr std::array<std::uint8_t, 68> kScrambledSelfTest = {
    0x02, 0x6f, 0x15, 0x7b, 0x0a, 0x7f, 0x1a, 0x1b, 0x0a, 0x01, 0x6e, 0x06, 0x0a, 0x00, 0x02, 0x6f, 0x6e,
    0x72, 0x0a, 0x04, 0x73, 0x6d, 0x19, 0x19, 0x73, 0x6d, 0x27, 0x7e, 0x1f, 0x13, 0x19, 0x1b, 0x08, 0x77,
    0x09, 0x0e, 0x1b, 0x14, 0x1e, 0x1b, 0x08, 0x1e, 0x77, 0x1b, 0x14, 0x0e, 0x13, 0x0c, 0x13, 0x08, 0x0f,
    0x09, 0x77, 0x0e, 0x1f, 0x09, 0x0e, 0x77, 0x1c, 0x13, 0x16, 0x1f, 0x7b, 0x7e, 0x12, 0x71, 0x12, 0x70};

}  // namespace

std::string_view self_test_string() {
  static const std::string value = [] {
    std::string s(kScrambledSelfTest.size(), '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(kScrambledSelfTest[i] ^ kScrambleKey);
    return s;
  }();
  return value;
}

Digest32 sha256_digest(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

EngineResult<std::string> sha256_file_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err{EngineError::io(std::error_code(errno, std::generic_category()))};
  Sha256 h;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Err{EngineError::io(std::error_code(e, std::generic_category()))};
    }
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  const auto d = h.finish();
  return velk::to_hex(d);
}

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  // An instant before 1970 is written as the epoch itself.
  return velk::rfc3339(std::max(t, std::chrono::system_clock::time_point{}), 3, true);
}

std::string utc_timestamp_now() { return utc_timestamp(platform::clock().wall_now()); }

velk::Status random_bytes(std::span<std::uint8_t> out) {
  if (!platform::random().fill(out)) return velk::err("rng: random source failed");
  return {};
}

}  // namespace velk::engine

#include <sys/stat.h>

namespace velk::engine {

FileFacts file_facts(const std::filesystem::path& path) {
  FileFacts f;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    f.error = std::error_code(errno, std::generic_category());
    return f;
  }
  f.readable = true;
  f.regular = S_ISREG(st.st_mode);
  f.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  f.mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  return f;
}

}  // namespace velk::engine

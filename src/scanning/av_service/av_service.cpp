#include "scanning/av_service/av_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "scanning/structural/dispatch.h"
#include "vantrel/engine/av_service.h"
#include "vantrel/engine/service_core.h"

namespace velk::scanning {

namespace {

// The file's first bytes (at most 4 MiB) for the structural pass; nothing
// when the open, the metadata or a read fails.
std::optional<std::vector<std::uint8_t>> leading_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::uint64_t want = std::min<std::uint64_t>(st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size), engine::kPrefixBytes);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(want));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

velk::Result<ScanOutcome> av_service_scan(const std::filesystem::path& path) {
  ScanOutcome outcome = ScanClean{};
  if (!engine::with_av_service_core([&](engine::ServiceCore& core) { outcome = engine::service_scan(core, path); }))
    return velk::err("av service lock poisoned");
  if (!std::holds_alternative<ScanClean>(outcome)) return outcome;
  const auto leading = leading_bytes(path);
  if (!leading) return outcome;
  return refine_with_structural_scan(outcome, bin::Bytes(leading->data(), leading->size()));
}

}  // namespace velk::scanning

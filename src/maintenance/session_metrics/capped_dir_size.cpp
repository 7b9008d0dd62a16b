#include "maintenance/session_metrics/capped_dir_size.h"

#include <system_error>

#include "velk/base/bytes.h"
#include "velk/platform/clock.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;

bool spent(std::chrono::steady_clock::time_point deadline, std::uint64_t budget) {
  return budget == 0 || platform::clock().monotonic_now() >= deadline;
}

}  // namespace

std::uint64_t capped_dir_size(const fs::path& path, std::chrono::steady_clock::time_point deadline,
                              std::uint64_t& budget) {
  if (spent(deadline, budget)) return 0;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return 0;
  if (!fs::is_directory(st)) {
    --budget;
    if (!fs::is_regular_file(st)) return 0;
    const std::uintmax_t length = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(length);
  }
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  std::uint64_t sum = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || spent(deadline, budget)) break;
    sum = bin::sat_add(sum, capped_dir_size(it->path(), deadline, budget));
  }
  return sum;
}

}  // namespace velk::maintenance

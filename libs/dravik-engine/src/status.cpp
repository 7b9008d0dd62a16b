#include "dravik/status.h"

#include <cmath>

#include "support/files.h"

namespace velk::dravik {

namespace {
constexpr std::uint64_t kMaxStatusBytes = 1024 * 1024;
}  // namespace

Status dravik_status_file_write(const std::filesystem::path& folder, const DravikStatus& status) {
  DravikStatus out = status;
  if (out.equilibrium && !std::isfinite(*out.equilibrium)) out.equilibrium.reset();
  return atomic_write(folder / kStatusFileName, json::encode(out));
}

Result<DravikStatus> dravik_status_read(const std::filesystem::path& folder) {
  auto text = read_file_bounded(folder / kStatusFileName, kMaxStatusBytes);
  if (!text) return err("unreadable");
  auto status = json::decode_text<DravikStatus>(*text);
  if (!status) return err("unreadable");
  return std::move(*status);
}

}  // namespace velk::dravik

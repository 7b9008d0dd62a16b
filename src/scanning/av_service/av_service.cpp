#include "scanning/av_service/av_service.h"

#include <optional>
#include <vector>

#include "scanning/structural/dispatch.h"
#include "vantrel/engine/av_service.h"
#include "vantrel/engine/service_core.h"

namespace velk::scanning {

velk::Result<ScanOutcome> av_service_scan(const std::filesystem::path& path) {
  ScanOutcome outcome = ScanClean{};
  // A clean answer comes with the file's first bytes (at most 4 MiB), read
  // once by the engine, for the structural pass.
  std::optional<std::vector<std::uint8_t>> leading;
  if (!engine::with_av_service_core(
          [&](engine::ServiceCore& core) { outcome = engine::service_scan(core, path, leading); }))
    return velk::err("av service lock poisoned");
  if (!std::holds_alternative<ScanClean>(outcome)) return outcome;
  if (!leading) return outcome;
  return refine_with_structural_scan(outcome, bin::Bytes(leading->data(), leading->size()));
}

}  // namespace velk::scanning

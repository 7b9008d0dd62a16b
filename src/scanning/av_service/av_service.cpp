#include "scanning/av_service/av_service.h"

#include <cstdint>
#include <optional>
#include <span>

#include "scanning/structural/dispatch.h"
#include "vantrel/engine/av_service.h"
#include "vantrel/engine/service_core.h"

namespace velk::scanning {

velk::Result<ScanOutcome> av_service_scan(const std::filesystem::path& path) {
  ScanOutcome outcome = ScanClean{};
  // A clean answer comes with the file still open and its first bytes (at
  // most 4 MiB), read once by the engine, for the structural pass: what the
  // scanners need past those bytes (header tables, 64 KiB entropy windows)
  // is read from the same open file.
  std::optional<engine::CleanFile> clean;
  if (!engine::with_av_service_core(
          [&](engine::ServiceCore& core) { outcome = engine::service_scan(core, path, clean); }))
    return velk::err("av service lock poisoned");
  if (!std::holds_alternative<ScanClean>(outcome)) return outcome;
  if (!clean) return outcome;
  const bin::FileBytes file{clean->leading(), clean->size(),
                            [&](std::uint64_t offset, std::span<std::uint8_t> out) { return clean->read_at(offset, out); }};
  return refine_with_structural_scan(outcome, file);
}

}  // namespace velk::scanning

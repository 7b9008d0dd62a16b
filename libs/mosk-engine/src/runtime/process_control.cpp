#include "velk/mosk/process_control.h"

#include <utility>

#include "support/clock.h"
#include "velk/base/text.h"
#include "velk/platform/file_ops.h"
#include "velk/removal/vault.h"

namespace velk::mosk {

std::string process_control_error_display(const ProcessControlError& error) { return error.display(); }

std::vector<std::uint32_t> UnsupportedPlatformSensor::child_processes(std::uint32_t) { return {}; }
ProcessControlResult UnsupportedPlatformSensor::suspend_process(std::uint32_t) {
  return Err{ProcessControlError::unsupported(std::string(kProcessSuspendNotBuilt))};
}
ProcessControlResult UnsupportedPlatformSensor::resume_process(std::uint32_t) {
  return Err{ProcessControlError::unsupported(std::string(kProcessSuspendNotBuilt))};
}
ProcessControlResult UnsupportedPlatformSensor::kill_process(std::uint32_t) {
  return Err{ProcessControlError::unsupported(std::string(kProcessSuspendNotBuilt))};
}
std::uint64_t UnsupportedPlatformSensor::suspended_count() { return 0; }
std::optional<std::string> UnsupportedPlatformSensor::process_image(std::uint32_t) { return std::nullopt; }

VaultQuarantineSink::VaultQuarantineSink(std::filesystem::path folder, ProtectedPathTest is_protected)
    : folder_(std::move(folder)), is_protected_(std::move(is_protected)) {}

Result<std::string, ProcessControlError> VaultQuarantineSink::quarantine_file(const std::filesystem::path& path,
                                                                              std::string_view reason) {
  if (!is_protected_ || is_protected_(path)) return Err{ProcessControlError::failed("protected path")};
  if (const std::error_code ec = platform::make_private_dir(folder_)) {
    return Err{ProcessControlError::failed(ec.message())};
  }
  std::string name = utf8_lossy(path.filename().string());
  if (name.empty()) name = "file";
  const std::filesystem::path held = folder_ / (name + "." + std::to_string(unix_now_ns()) + ".held");
  if (auto moved = removal::vault_move_in(path, held); !moved) {
    return Err{ProcessControlError::failed(moved.error().message)};
  }
  return utf8_lossy(held.string()) + "|" + utf8_lossy(path.string()) + "|" + std::string(reason);
}

}  // namespace velk::mosk

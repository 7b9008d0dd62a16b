/*
 * Chooses the integrity probe for the running system and answers its questions through the
 * platform layer. Callers get a probe in either case: the unsupported one when the platform gives
 * a reason for being unavailable, else the Linux one. Both digest files through the same helper.
 */
#include "dravik/probe.h"

#include <system_error>
#include <vector>

#include "support/hash.h"
#include "velk/base/hex.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/system_probe.h"

namespace velk::dravik {

Result<std::string> hash_file_hex(const std::filesystem::path& path) { return sha256_regular_file_hex(path); }

Result<std::string> UnsupportedSystemIntegrityProbe::file_digest(const std::filesystem::path& path) const {
  return hash_file_hex(path);
}

Result<std::map<std::string, ModuleInfo>> LinuxSystemIntegrityProbe::kernel_modules() const {
  std::map<std::string, ModuleInfo> out;
  // The strings are moved out of the listed entries, and when a name occurs twice the later entry
  // wins.
  for (platform::LoadedKernelModule& m : platform::system_probe().kernel_modules())
    out.insert_or_assign(std::move(m.name), ModuleInfo{.size = m.size, .checksum = std::move(m.checksum)});
  return out;
}

std::vector<std::uint32_t> LinuxSystemIntegrityProbe::process_ids() const {
  return platform::system_probe().process_ids();
}

Result<std::string> LinuxSystemIntegrityProbe::file_digest(const std::filesystem::path& path) const {
  return hash_file_hex(path);
}

std::shared_ptr<SystemIntegrityProbe> make_system_integrity_probe() {
  if (platform::system_probe().unavailable_reason()) return std::make_shared<UnsupportedSystemIntegrityProbe>();
  return std::make_shared<LinuxSystemIntegrityProbe>();
}

}  // namespace velk::dravik

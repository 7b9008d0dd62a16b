#include "dravik/probe.h"

#include <system_error>
#include <vector>

#include "support/hash.h"
#include "velk/base/hex.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/system_probe.h"

namespace velk::dravik {

namespace {
constexpr std::size_t kDigestPiece = 1'048'576;
}  // namespace

Result<std::string> hash_file_hex(const std::filesystem::path& path) {
  platform::OpenedFile file = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!file.ok()) return err(path.string() + ": " + file.error.message());
  platform::FileInfo info;
  if (auto ec = platform::stat_fd(file.fd.get(), info)) return err(path.string() + ": " + ec.message());
  if (!info.regular) return err(path.string() + ": not a regular file");
  std::vector<std::uint8_t> buffer(kDigestPiece);
  Sha256 digest;
  std::uint64_t offset = 0;
  for (;;) {
    std::error_code ec;
    const auto got = platform::read_at(file.fd.get(), buffer, offset, ec);
    if (got < 0) return err(path.string() + ": " + ec.message());
    if (got == 0) break;
    digest.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
  }
  return to_hex(digest.finish());
}

Result<std::string> UnsupportedSystemIntegrityProbe::file_digest(const std::filesystem::path& path) const {
  return hash_file_hex(path);
}

Result<std::map<std::string, ModuleInfo>> LinuxSystemIntegrityProbe::kernel_modules() const {
  std::map<std::string, ModuleInfo> out;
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

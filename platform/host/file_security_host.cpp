// File security on this machine: Unix permission bits. Security descriptors
// do not exist here, and the SDDL calls say so.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "velk/platform/file_security.h"

namespace velk::platform {
namespace {

constexpr const char* kNoDescriptors = "security descriptors are not available on this system";

class HostFileSecurity final : public FileSecurity {
 public:
  SecurityTextResult read_sddl(const std::filesystem::path&, unsigned) const override { return {{}, kNoDescriptors, 0}; }
  SecurityStatus apply_dacl_sddl(const std::filesystem::path&, std::string_view, bool) override {
    return {kNoDescriptors, 0};
  }
  ModeResult read_mode(const std::filesystem::path& path) const override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {0, path.string() + ": " + std::strerror(errno)};
    return {static_cast<unsigned>(st.st_mode & 07777), {}};
  }
  SecurityStatus set_mode(const std::filesystem::path& path, unsigned mode) override {
    if (mode > 07777) return {"invalid permission bits", 0};
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      const int e = errno;
      return {path.string() + ": " + std::strerror(e), static_cast<std::uint32_t>(e)};
    }
    return {};
  }
};

}  // namespace

template <>
FileSecurity& host_instance<FileSecurity>() {
  static HostFileSecurity instance;
  return instance;
}

}  // namespace velk::platform

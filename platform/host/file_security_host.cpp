// File security on this machine: Unix permission bits. Security descriptors
// do not exist here, and the SDDL calls say so.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "velk/platform/file_ops.h"
#include "velk/platform/file_security.h"

namespace velk::platform {
namespace {

// Reads and changes permission bits and ownership through POSIX calls, and works out the mode a
// new item in a folder would start with. A failed system call comes back as text naming the path,
// and the setters add the errno number. Setters consult injected_fault before touching the disk,
// so an injected error leaves the item unchanged. The class keeps no state of its own, and
// host_instance hands out one shared object.
constexpr const char* kNoDescriptors = "security descriptors are not available on this system";

class HostFileSecurity final : public FileSecurity {
 public:
  SecurityTextResult read_sddl(const std::filesystem::path&, unsigned) const override { return {{}, kNoDescriptors, 0}; }
  SecurityStatus apply_dacl_sddl(const std::filesystem::path& path, std::string_view, bool) override {
    if (auto ec = injected_fault(FileOp::ModeChange, path)) return {path.string() + ": " + ec.message(), 0};
    return {kNoDescriptors, 0};
  }
  ModeResult read_mode(const std::filesystem::path& path) const override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {0, path.string() + ": " + std::strerror(errno)};
    // The mask drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
    return {static_cast<unsigned>(st.st_mode & 07777), {}};
  }
  SecurityStatus set_mode(const std::filesystem::path& path, unsigned mode) override {
    // Larger values, from 010000 up, stop here with error number 0, since no system call has
    // failed.
    if (mode > 07777) return {"invalid permission bits", 0};
    if (auto ec = injected_fault(FileOp::ModeChange, path)) {
      return {path.string() + ": " + ec.message(), static_cast<std::uint32_t>(ec.value())};
    }
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      // Saved first, because building the message can overwrite errno.
      const int e = errno;
      return {path.string() + ": " + std::strerror(e), static_cast<std::uint32_t>(e)};
    }
    return {};
  }
  OwnerResult read_owner(const std::filesystem::path& path) const override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {0, 0, path.string() + ": " + std::strerror(errno)};
    return {static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid), {}};
  }
  SecurityStatus set_owner(const std::filesystem::path& path, std::uint32_t user, std::uint32_t group) override {
    if (auto ec = injected_fault(FileOp::ModeChange, path)) {
      return {path.string() + ": " + ec.message(), static_cast<std::uint32_t>(ec.value())};
    }
    // Changes a symbolic link itself, not its target, matching the lstat in read_owner.
    if (::lchown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)) != 0) {
      const int e = errno;
      return {path.string() + ": " + std::strerror(e), static_cast<std::uint32_t>(e)};
    }
    return {};
  }
  AccessForm form() const override { return AccessForm::ModeBits; }
  ModeResult new_item_mode(const std::filesystem::path& folder, bool folder_item) const override {
    struct stat st {};
    // Follows links, so a link to a folder is accepted as a folder.
    if (::stat(folder.c_str(), &st) != 0) return {0, folder.string() + ": " + std::strerror(errno)};
    if (!S_ISDIR(st.st_mode)) return {0, folder.string() + ": " + std::strerror(ENOTDIR)};
    // With a mask of 022, a folder gets 0755 and a file 0644.
    unsigned mode = (folder_item ? 0777u : 0666u) & ~creation_mask();
    // Subfolders inherit setgid from their parent, so 0755 becomes 02755; files do not.
    if (folder_item && (st.st_mode & S_ISGID)) mode |= S_ISGID;
    return {mode, {}};
  }

 private:
  // The process's file-creation mask as the kernel reports it; reading it
  // with umask() would change it for every thread meanwhile. 022 when the
  // report is missing.
  static unsigned creation_mask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      // The mask is octal text after the six-character label; strtoul skips the whitespace
      // between.
      if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777u;
    }
    // Also reached when the file cannot be opened, as getline then fails at once.
    return 022;
  }
};

}  // namespace

template <>
FileSecurity& host_instance<FileSecurity>() {
  static HostFileSecurity instance;
  return instance;
}

}  // namespace velk::platform

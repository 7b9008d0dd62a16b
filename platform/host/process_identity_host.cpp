#include <pwd.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "velk/platform/process_identity.h"

namespace velk::platform {
namespace {

class HostProcessIdentity final : public ProcessIdentity {
 public:
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(getpid()); }

  std::filesystem::path executable_path() const override {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }

  std::string user_sid() const override { return "S-1-22-1-" + std::to_string(getuid()); }

  // The account's name; the uid as text when the account database has none.
  std::string user_name() const override {
    const uid_t uid = getuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr &&
        found->pw_name[0] != '\0') {
      return found->pw_name;
    }
    return std::to_string(uid);
  }

  // A process here has no access rule of its own to replace.
  bool protect_own_process(std::string_view /*sddl*/) override { return false; }

  bool is_privileged() const override { return ::geteuid() == 0; }
};

}  // namespace

template <>
ProcessIdentity& host_instance<ProcessIdentity>() {
  static HostProcessIdentity instance;
  return instance;
}

}  // namespace velk::platform

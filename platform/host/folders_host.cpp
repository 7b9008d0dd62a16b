// Known folders on this machine: the Windows variable when it is set (so that
// tests and installs can move every root), else the XDG equivalent.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "velk/platform/folders.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// An absolute, non-empty value of the variable; relative values would move
// with the working folder and are ignored.
bool env_path(const char* name, fs::path& out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || *v != '/') return false;
  out = v;
  return true;
}

fs::path home_folder() {
  fs::path p;
  if (env_path("HOME", p)) return p;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return fs::path("/");
}

class HostFolders final : public Folders {
 public:
  fs::path get(KnownFolder which) const override {
    fs::path p;
    switch (which) {
      case KnownFolder::LocalAppData:
        if (env_path("LOCALAPPDATA", p) || env_path("XDG_DATA_HOME", p)) return p;
        return home_folder() / ".local" / "share";
      case KnownFolder::AppData:
        if (env_path("APPDATA", p) || env_path("XDG_CONFIG_HOME", p)) return p;
        return home_folder() / ".config";
      case KnownFolder::UserProfile:
        if (env_path("USERPROFILE", p)) return p;
        return home_folder();
      case KnownFolder::Temp:
        if (env_path("TEMP", p) || env_path("TMP", p) || env_path("TMPDIR", p)) return p;
        return fs::path("/tmp");
      case KnownFolder::UserTemp:
        if (env_path("XDG_RUNTIME_DIR", p)) return p;
        return get(KnownFolder::Temp) / ("velk-" + std::to_string(::geteuid()));
      case KnownFolder::ProgramData:
        if (env_path("ProgramData", p) || env_path("PROGRAMDATA", p)) return p;
        // Machine-wide variable data of add-on software (FHS); deliberately
        // not /var/lib, which is one of the system locations guards refuse.
        return fs::path("/var/opt");
    }
    return fs::path("/tmp");
  }

  std::vector<fs::path> system_locations() const override {
    return {"/",     "/bin",  "/boot", "/dev",  "/etc", "/lib", "/lib32", "/lib64",
            "/libx32", "/proc", "/sbin", "/sys", "/usr", "/var/lib"};
  }

  std::vector<fs::path> system_program_folders() const override {
    return {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  }
};

}  // namespace

template <>
Folders& host_instance<Folders>() {
  static HostFolders instance;
  return instance;
}

}  // namespace velk::platform

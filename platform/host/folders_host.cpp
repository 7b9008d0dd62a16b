// Known folders on this machine: the Windows variable when it is set (so that
// tests and installs can move every root), else the XDG equivalent.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/platform/file_ops.h"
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

fs::path config_folder() {
  fs::path p;
  if (env_path("XDG_CONFIG_HOME", p)) return p;
  return home_folder() / ".config";
}

// The path without "." and ".." parts and without a trailing "/".
std::string plain(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A user folder must be a folder of its own: not "/", nor the home folder
// or a folder holding it.
bool own_user_folder(const fs::path& p) {
  const std::string folder = plain(p);
  const std::string home = plain(home_folder());
  if (folder.empty() || folder.front() != '/' || folder == "/") return false;
  return !(home == folder || (home.size() > folder.size() && home.starts_with(folder) && home[folder.size()] == '/'));
}

// The first 64 KiB of user-dirs.dirs when it is a regular file; empty when
// it is missing or something else (a FIFO or a device never blocks or floods
// this read).
std::string user_dirs_text() {
  constexpr std::size_t kLimit = 65536;
  OpenedFile in = open_for_read(config_folder() / "user-dirs.dirs", ReadWait::NoWait);
  FileInfo info;
  if (!in.ok() || stat_fd(in.fd.get(), info) || !info.regular) return {};
  std::string text(kLimit, '\0');
  std::size_t got = 0;
  while (got < kLimit) {
    std::error_code ec;
    const std::ptrdiff_t n =
        read_some(in.fd.get(), std::span(reinterpret_cast<std::uint8_t*>(text.data()) + got, kLimit - got), ec);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// The value of `key` in user-dirs.dirs (lines KEY="$HOME/Folder" or
// KEY="/absolute/path"); empty when it is not there or unusable.
fs::path user_dirs_entry(std::string_view key) {
  const std::string text = user_dirs_text();
  fs::path found;
  std::string_view rest_of_file(text);
  while (!rest_of_file.empty()) {
    const auto end = rest_of_file.find('\n');
    std::string_view l = rest_of_file.substr(0, end);
    rest_of_file = end == std::string_view::npos ? std::string_view{} : rest_of_file.substr(end + 1);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(key) || l.substr(key.size()).rfind("=\"", 0) != 0) continue;
    l.remove_prefix(key.size() + 2);
    const auto close = l.find('"');
    if (close == std::string_view::npos) continue;
    std::string_view value = l.substr(0, close);
    if (value.find('\\') != std::string_view::npos) continue;  // escapes: not worth guessing
    if (value.starts_with("$HOME")) {
      std::string_view rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      found = home_folder() / std::string(rest);
    } else if (value.starts_with("/")) {
      found = fs::path(std::string(value));
    } else {
      continue;
    }
  }
  return found;  // the last line for the key counts
}

fs::path user_folder(const char* variable, std::string_view key, const char* default_name) {
  fs::path p;
  if (env_path(variable, p) && own_user_folder(p)) return p;
  p = user_dirs_entry(key);
  if (!p.empty() && own_user_folder(p)) return p;
  return home_folder() / default_name;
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
      case KnownFolder::Downloads:
        return user_folder("XDG_DOWNLOAD_DIR", "XDG_DOWNLOAD_DIR", "Downloads");
      case KnownFolder::Desktop:
        return user_folder("XDG_DESKTOP_DIR", "XDG_DESKTOP_DIR", "Desktop");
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

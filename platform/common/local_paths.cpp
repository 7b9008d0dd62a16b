#include "velk/platform/file_ops.h"

#include "velk/base/strings.h"

namespace velk::platform {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// "X:\" or "X:/" at the start of `p`.
bool starts_with_drive_root(std::string_view p) {
  return p.size() >= 3 && is_ascii_alpha(p[0]) && p[1] == ':' && is_separator(p[2]);
}

}  // namespace

bool is_local_windows_drive_path(std::string_view path) {
  if (starts_with_drive_root(path)) return true;
  // The long form "\\?\C:\..." (the "?" prefix skips the name parsing only,
  // the drive is still a local one). "\\.\" is the device namespace and
  // "\\?\UNC\" a server, as is every other "\\" start.
  if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && path[2] == '?' &&
      is_separator(path[3]))
    return starts_with_drive_root(path.substr(4));
  return false;
}

}  // namespace velk::platform

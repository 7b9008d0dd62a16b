/*
 * Decides from a pid and an image path whether a process counts as protected. The pid tests come
 * first, then the system folders, then this program's own executable, and last the listed names
 * inside its installation folder. Both paths are normalised the same way before they are compared.
 */
#include "velk/mosk/protected_process.h"

#include <algorithm>

#include "velk/base/strings.h"
#include "velk/platform/process_identity.h"
#include "support/programs.h"

namespace velk::mosk {
namespace {

std::string_view file_name_of(std::string_view normalised) {
  const auto slash = normalised.rfind('/');
  return slash == std::string_view::npos ? normalised : normalised.substr(slash + 1);
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

bool under_system_folder(std::string_view normalised) {
  if (normalised.empty()) return false;
  return std::any_of(kSystemFolderPrefixes.begin(), kSystemFolderPrefixes.end(),
                     [&](std::string_view p) { return normalised.starts_with(p); });
}

// Expects a lower-case name; a table entry "Tool" matches "tool" and "tool.exe".
bool own_program_name(std::string_view lowered) {
  return std::any_of(kProductProgramNames.begin(), kProductProgramNames.end(), [&](std::string_view n) {
    const std::string want = to_lower_ascii(n);
    return lowered == want || lowered == want + ".exe";
  });
}

}  // namespace

std::string normalize_image_path(std::string_view path) {
  std::string out(path);
  for (char& c : out) c = (c == '\\') ? '/' : ascii_lower(c);
  return out;
}

bool is_protected_process(std::uint32_t pid, std::string_view image_path) {
  if (pid == 1) return true;
  const platform::ProcessIdentity& self = platform::process_identity();
  // Pid 0 is not compared with the own pid; such a call is decided by its path.
  if (pid != 0 && pid == self.pid()) return true;

  const std::string path = normalize_image_path(image_path);
  const std::u8string own_utf8 = self.executable_path().u8string();
  const std::string own = normalize_image_path(std::string(own_utf8.begin(), own_utf8.end()));
  const bool system_folder = under_system_folder(path);
  if (system_folder) return true;
  // Without an own path there is no installation folder, and an empty image path would equal it in
  // the next test.
  if (own.empty()) return false;
  if (path == own) return true;

  // A listed name protects only inside this program's installation folder.
  const std::string_view name = file_name_of(path);
  if (!listed(kCriticalImageNames, name) && !own_program_name(name)) return false;
  const auto own_slash = std::string_view(own).rfind('/');
  if (own_slash == std::string_view::npos || name.empty()) return false;
  const std::string_view install_folder = std::string_view(own).substr(0, own_slash + 1);
  // The length test excludes subfolders: with folder "/opt/x/" and name "a", "/opt/x/a" has the
  // required 8 characters and "/opt/x/sub/a" has 12.
  return path.size() == install_folder.size() + name.size() && path.starts_with(install_folder);
}

}  // namespace velk::mosk

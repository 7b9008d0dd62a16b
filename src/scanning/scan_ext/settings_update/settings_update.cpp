/*
 * Checks a whole set of scan settings sent for saving and stores it. Paths are trimmed, extensions
 * normalised, duplicates dropped and limits checked before the settings lock is taken; under the
 * lock the differences from the stored settings go to the audit log and the new set replaces the
 * old. Exclusion paths are judged by their text alone, by Windows rules on each platform, and
 * outside Windows a path that starts with a slash also counts as absolute.
 */
#include "scanning/scan_ext/settings_update/settings_update.h"

#include <algorithm>
#include <set>
#include <vector>

#include "scanning/av_criteria/scan.h"
#include "scanning/scan_ext/settings_store.h"
#include "support/clock.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/build_target.h"

namespace velk {
namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A path read by the Windows rules: its prefix (drive, share, device), its
// root separator and what its components are.
struct WindowsPathShape {
  bool prefix = false;
  bool root = false;
  bool normal = false;  // at least one ordinary name
  bool parent = false;  // a ".." component
};

// The component starting at `i` (up to the next separator); `i` moves past it
// and its separators.
std::string_view take_component(std::string_view p, std::size_t& i) {
  const std::size_t start = i;
  while (i < p.size() && !is_sep(p[i])) ++i;
  const std::string_view part = p.substr(start, i - start);
  while (i < p.size() && is_sep(p[i])) ++i;
  return part;
}

// Reads the prefix and root first, then the remaining components. Server and share belong to the
// prefix, so \\server\share alone has no ordinary name, while \\server\share\x has one.
WindowsPathShape windows_path_shape(std::string_view p) {
  WindowsPathShape s;
  std::size_t i = 0;
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    // The device form. Its first component belongs to the prefix, so \\?\C:\a leaves only "a" as
    // an ordinary name.
    if (p.size() >= 3 && (p[2] == '?' || p[2] == '.') && (p.size() == 3 || is_sep(p[3]))) {
      // \\?\C:\…, \\?\UNC\server\share\…, \\.\device\…
      i = std::min<std::size_t>(p.size(), 4);
      const std::string_view first = take_component(p, i);
      // After UNC the server and share belong to the prefix too; otherwise \\?\UNC\srv\share would
      // pass for a folder although it is a root.
      if (equals_ignore_ascii_case(first, "UNC")) {
        (void)take_component(p, i);
        (void)take_component(p, i);
      }
    } else {
      // \\server\share\…
      i = 2;
      (void)take_component(p, i);
      (void)take_component(p, i);
    }
    s.prefix = true;
    s.root = true;
  } else if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') {
    s.prefix = true;
    i = 2;
    // C:a has a prefix but no root: it depends on the drive's current folder and is not absolute.
    if (i < p.size() && is_sep(p[i])) s.root = true;
  } else if (!p.empty() && is_sep(p[0])) {
    s.root = true;
  }
  while (i < p.size() && is_sep(p[i])) ++i;
  while (i < p.size()) {
    const std::string_view part = take_component(p, i);
    // A single dot names nothing new, so C:\. still counts as a root.
    if (part == "..") s.parent = true;
    else if (!part.empty() && part != ".") s.normal = true;
  }
  return s;
}

bool native_absolute(std::string_view p) { return platform::build_target().os != "windows" && !p.empty() && p[0] == '/'; }

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Keeps the order of first occurrence; the set only tells what was seen and would by itself yield
// a sorted list.
std::vector<std::string> first_of_each(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& v : in)
    if (seen.insert(v).second) out.push_back(v);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Logs one entry for each path or extension added or removed. A mere change of order leaves no
// entry, and the first failed append ends the work with its error.
Status audit_changes(const ScanExtSettings& old_s, const ScanExtSettings& new_s) {
  for (const auto& p : new_s.exclusion_paths)
    if (!contains(old_s.exclusion_paths, p))
      if (Status st = scan_ext_audit_append("add", "path", p, std::nullopt); !st) return st;
  for (const auto& p : old_s.exclusion_paths)
    if (!contains(new_s.exclusion_paths, p))
      if (Status st = scan_ext_audit_append("remove", "path", p, std::nullopt); !st) return st;
  for (const auto& e : new_s.exclusion_extensions)
    if (!contains(old_s.exclusion_extensions, e))
      if (Status st = scan_ext_audit_append("add", "extension", e, std::nullopt); !st) return st;
  for (const auto& e : old_s.exclusion_extensions)
    if (!contains(new_s.exclusion_extensions, e))
      if (Status st = scan_ext_audit_append("remove", "extension", e, std::nullopt); !st) return st;
  return {};
}

}  // namespace

std::optional<std::string> exclusion_path_refusal(std::string_view path) {
  // The length 3 is needed because the text begins with a null character, which would otherwise
  // end it at once.
  if (path.empty() || path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return "path is empty or contains a control character";
  const WindowsPathShape shape = windows_path_shape(path);
  // Tested before the absolute check, so "/", "C:" and "\\server\share" are refused as roots.
  if (!shape.normal) return "refusing to exclude a filesystem root";
  // /home/u has a root but no Windows prefix, so it passes only through native_absolute.
  if (!(shape.prefix && shape.root) && !native_absolute(path)) return "exclusion path must be absolute";
  // C:\a\..\.. holds an ordinary name and yet leads back to the drive root, so the test for a name
  // does not catch it.
  if (shape.parent) return "exclusion path must not contain a parent segment";
  return std::nullopt;
}

Result<ScanExtSettings> scan_ext_settings_update(ScanExtSettings sent) {
  std::vector<std::string> paths;
  for (const std::string& p : sent.exclusion_paths) {
    std::string t = trimmed(p);
    if (!t.empty()) paths.push_back(std::move(t));
  }
  std::vector<std::string> extensions;
  for (const std::string& e : sent.exclusion_extensions) {
    auto normalised = validate_exclusion_extension(e);
    if (!normalised) return err(std::move(normalised).error());
    extensions.push_back(std::move(*normalised));
  }
  // Duplicates are dropped before the count, so repeated entries do not use up the limit.
  sent.exclusion_paths = first_of_each(paths);
  sent.exclusion_extensions = first_of_each(extensions);

  // The outcome of the log call is ignored: the refusal stands whether or not it could be
  // recorded.
  auto refuse = [](std::string message) -> Result<ScanExtSettings> {
    (void)scan_ext_audit_append("reject", "settings", "", message);
    return err(std::move(message));
  };
  if (sent.exclusion_paths.size() > kMaxExclusions || sent.exclusion_extensions.size() > kMaxExclusions)
    return refuse("too many exclusions");
  for (const std::string& p : sent.exclusion_paths)
    if (auto why = exclusion_path_refusal(p)) return refuse(std::move(*why));

  return scan_ext_settings_change([&](ScanExtSettings& stored) -> Status {
    const ScanExtSettings old_s = stored;
    // Switching a schedule on stamps the time; otherwise the page's value is
    // the one saved, also when it is older than the stored stamp.
    if (sent.schedule != ScanSchedule::Off && sent.schedule != old_s.schedule) sent.last_scan_unix = unix_now_secs();
    // The audit comes before the save. If an entry cannot be written, the change fails and the
    // stored settings stay as they were.
    if (Status st = audit_changes(old_s, sent); !st) return st;
    stored = sent;
    return {};
  });
}

}  // namespace velk

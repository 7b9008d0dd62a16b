// The protected operating-system paths of the pre-execution gate: entries of
// System32, SysWOW64, WinSxS, SystemApps and Servicing under a Windows root,
// and explorer.exe directly in it. Pure text rules over Windows paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::preexec {

inline constexpr std::size_t kMaxPolicyPathChars = 4096;
inline constexpr std::size_t kMaxPolicyComponents = 64;
inline constexpr std::string_view kDefaultWindowsRoot = "C:\\Windows";

// The components of a path, or nothing when it may not be judged: longer
// than 4,096 characters, a UNC path (before or after the prefix is stripped),
// a "." or ".." component, a component holding "~", more than 64 components
// or none. The first of "\GLOBAL??\", "\\?\", "\??\", "\\.\" (any case) is
// stripped first; "\" and "/" both separate, empty components are skipped.
std::optional<std::vector<std::string_view>> split_policy_path(std::string_view path);

// Whether `path` is protected below `root` ("\SystemRoot\..." is judged
// whatever the root); comparisons ignore ASCII case.
bool protected_under_root(std::string_view path, std::string_view root);

// True as soon as one root judges the path protected; an empty list judges
// against "C:\Windows" alone.
bool protected_under_roots(std::string_view path, const std::vector<std::string>& roots);

}  // namespace velk::preexec

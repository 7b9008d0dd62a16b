/*
 * Judges Windows paths purely as text: a path is cut into components, its leading ones are matched
 * against those of a root, and the remainder decides. protected_under_roots tries its roots
 * through protected_under_root, which splits path and root alike with split_policy_path and passes
 * what is left to remaining_protected. A path that cannot be split counts as not protected. The
 * components are views into the caller's text, so that text must outlive them.
 */
#include "velk/preexec/policy.h"

#include <array>
#include <span>

#include "velk/base/strings.h"

namespace velk::preexec {
namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

// "\\?\UNC\", "\\.\UNC\", or two backslashes not followed by "?\" or ".\".
bool is_unc(std::string_view p) {
  if (starts_with_ci(p, "\\\\?\\UNC\\") || starts_with_ci(p, "\\\\.\\UNC\\")) return true;
  return p.starts_with("\\\\") && !p.starts_with("\\\\?\\") && !p.starts_with("\\\\.\\");
}

constexpr std::array<std::string_view, 5> kProtectedFolders = {"SYSTEM32", "SYSWOW64", "WINSXS", "SYSTEMAPPS",
                                                              "SERVICING"};

// A protected folder counts only with something below it: "System32" alone gives false,
// "System32", "x.exe" gives true.
bool remaining_protected(std::span<const std::string_view> rest) {
  if (rest.size() == 1) return equals_ignore_ascii_case(rest[0], "EXPLORER.EXE");
  if (rest.size() < 2) return false;
  for (std::string_view f : kProtectedFolders)
    if (equals_ignore_ascii_case(rest[0], f)) return true;
  return false;
}

}  // namespace

std::optional<std::vector<std::string_view>> split_policy_path(std::string_view path) {
  // Characters, not bytes: UTF-8 continuation bytes are not counted.
  std::size_t chars = 0;
  for (char c : path)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  if (chars > kMaxPolicyPathChars) return std::nullopt;
  if (is_unc(path)) return std::nullopt;
  // At most one prefix is stripped.
  for (std::string_view prefix : {"\\GLOBAL??\\", "\\\\?\\", "\\??\\", "\\\\.\\"}) {
    if (starts_with_ci(path, prefix)) {
      path.remove_prefix(prefix.size());
      break;
    }
  }
  // Stripping "\\?\" from "\\?\\\server\share" leaves "\\server\share", which the first check let
  // through.
  if (is_unc(path)) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // With i equal to the size, the last round yields an empty part and ends the loop.
  while (i <= path.size()) {
    std::size_t end = path.find_first_of("\\/", i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == ".." || part.find('~') != std::string_view::npos) return std::nullopt;
    if (parts.size() == kMaxPolicyComponents) return std::nullopt;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool protected_under_root(std::string_view path, std::string_view root) {
  const auto parts = split_policy_path(path);
  if (!parts) return false;
  const std::span<const std::string_view> all(*parts);
  // all[0] exists because a successful split has at least one component.
  if (equals_ignore_ascii_case(all[0], "SYSTEMROOT")) return remaining_protected(all.subspan(1));
  const auto root_parts = split_policy_path(root);
  if (!root_parts || root_parts->size() > all.size()) return false;
  for (std::size_t k = 0; k < root_parts->size(); ++k)
    if (!equals_ignore_ascii_case((*root_parts)[k], all[k])) return false;
  return remaining_protected(all.subspan(root_parts->size()));
}

bool protected_under_roots(std::string_view path, const std::vector<std::string>& roots) {
  if (roots.empty()) return protected_under_root(path, kDefaultWindowsRoot);
  for (const std::string& root : roots)
    if (protected_under_root(path, root)) return true;
  return false;
}

}  // namespace velk::preexec

#include "lib/shell_files.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>

#include <velk/platform/file_ops.h>
#include <velk/platform/folders.h>

#include "support/files.h"
#include "support/path_within.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::app {
namespace {

namespace fs = std::filesystem;

// A folder's form for the scope's variables: empty (admitting nothing) when
// it is unknown or holds a character the scope's patterns would read as a
// wildcard.
std::string folder_form(const fs::path& folder) {
  if (folder.empty()) return {};
  std::string form = scope_form(folder);
  while (form.size() > 1 && form.back() == '/') form.pop_back();
  if (form == "/" || form.find_first_of("*?") != std::string::npos) return {};
  return form;
}

// Where `path` really lands, as the system resolves it (links, and junctions
// on Windows): its nearest existing ancestor made canonical, the names
// below it appended. None when a part that exists cannot be resolved.
std::optional<fs::path> real_location(const fs::path& path) {
  fs::path existing = path;
  fs::path below;
  while (true) {
    fs::path real;
    const std::error_code ec = platform::canonical_path(existing, real);
    if (!ec) return below.empty() ? real : real / below;
    const bool missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    if (!missing || !existing.has_relative_path()) return std::nullopt;
    below = below.empty() ? existing.filename() : existing.filename() / below;
    existing = existing.parent_path();
  }
}

// What is at `path`, a link at it not followed.
platform::EntryKind kind_at(const fs::path& path) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (platform::entry_kind(path, kind)) return platform::EntryKind::Other;
  return kind;
}

// `form` is `folder` or lies below it (both scope forms).
bool within_form(std::string_view form, std::string_view folder) {
  if (folder.empty()) return false;
  if (!form.starts_with(folder)) return false;
  return form.size() == folder.size() || form[folder.size()] == '/';
}

std::string not_allowed(std::string_view path) {
  return fmt::format(
      "Not allowed: {} is outside your Downloads and Desktop folders and was not chosen in a file dialog "
      "during this run",
      path);
}

}  // namespace

ShellFolders current_shell_folders() {
  const platform::Folders& f = platform::folders();
  return ShellFolders{f.get(platform::KnownFolder::Downloads), f.get(platform::KnownFolder::Desktop)};
}

std::string scope_form(const fs::path& path) {
  if (!path.is_absolute()) return {};
  const std::u8string generic = path.lexically_normal().generic_u8string();
  std::string text(generic.begin(), generic.end());
  if (text.find('\0') != std::string::npos) return {};
  // A drive or server path: "/" before it, so that the scope's patterns
  // (which begin at "/") apply, and one case for the letters.
  if (path.has_root_name()) {
    while (!text.empty() && text.front() == '/') text.erase(0, 1);
    text = "/" + to_lower_ascii(text);
  }
  return text;
}

void ShellFiles::remember_picked(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || !is_valid_utf8(path)) return;
  std::string form = scope_form(utf8_path(path));
  if (form.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& p : picked_)
    if (p == form) return;
  picked_.push_back(std::move(form));
}

Result<fs::path> ShellFiles::admit(const GrantScope& scope, std::string_view path, const ShellFolders& folders) const {
  if (path.empty()) return err("Not allowed: no path was given");
  if (path.find('\0') != std::string_view::npos || !is_valid_utf8(path)) return err(not_allowed(utf8_lossy(path)));
  const fs::path given = utf8_path(path);
  if (!given.is_absolute()) return err(fmt::format("Not allowed: {} is not a full path", path));
  // 1. The path as it will be used: "." and ".." resolved on its text.
  const fs::path target = given.lexically_normal();
  if (!target.has_filename()) return err(fmt::format("Not allowed: {} names a folder, not a file", path));
  const std::string form = scope_form(target);

  // 2. The scope: below Downloads or Desktop, else picked in the chooser.
  const std::string download = folder_form(folders.download);
  const std::string desktop = folder_form(folders.desktop);
  const bool by_folder = check_path_scope(scope, form, PathScopeContext{download, desktop, {}}).ok();
  bool by_pick = false;
  if (!by_folder) {
    // The folders stay named, so that a refusal written against them holds
    // for a picked file too.
    std::lock_guard lock(mu_);
    by_pick = check_path_scope(scope, form, PathScopeContext{download, desktop, picked_}).ok();
  }
  if (!by_folder && !by_pick) return err(not_allowed(path));
  if (form == download || form == desktop) return err(fmt::format("Not allowed: {} is a folder, not a file", path));

  // 3. Never through a link at the path itself.
  if (kind_at(target) == platform::EntryKind::Link)
    return err(fmt::format("Not allowed: {} is a link, and the shell does not follow links", path));

  // 4. Admitted by its folder: the real folder it lands in must still be
  // inside that folder (a link on the way may not lead out of it).
  if (by_folder) {
    const bool in_download = within_form(form, download);
    const fs::path& root = in_download ? folders.download : folders.desktop;
    const std::optional<fs::path> real_root = real_location(root);
    const std::optional<fs::path> real_parent = real_location(target.parent_path());
    if (!real_root || !real_parent || !path_within(*real_parent, *real_root))
      return err(fmt::format("Not allowed: a link on the way to {} leads out of your {} folder", path,
                             in_download ? "Downloads" : "Desktop"));
  }
  return target;
}

Status ShellFiles::write(const GrantScope& scope, std::string_view path, std::string_view bytes,
                         const ShellFolders& folders) const {
  auto target = admit(scope, path, folders);
  if (!target) return err(target.error());
  const platform::EntryKind kind = kind_at(*target);
  if (kind == platform::EntryKind::Folder) return err(fmt::format("Could not write {}: it is a folder", path));
  if (kind != platform::EntryKind::Missing && kind != platform::EntryKind::Regular)
    return err(fmt::format("Could not write {}: it is not a regular file", path));
  // What the pages save (reports, handover files) is the client's: owner-only.
  if (auto written = atomic_write(*target, bytes, 0600); !written)
    return err("Could not write the file: " + written.error());
  return {};
}

Result<std::string> ShellFiles::read_text(const GrantScope& scope, std::string_view path,
                                          const ShellFolders& folders) const {
  auto target = admit(scope, path, folders);
  if (!target) return err(target.error());
  const std::string too_large = fmt::format("Could not read {}: the file is larger than 16 MiB", path);
  if (kind_at(*target) == platform::EntryKind::Folder) return err(fmt::format("Could not read {}: it is a folder", path));
  auto text = read_regular_file_bounded(*target, kShellReadLimit);
  if (!text) {
    if (text.error().ends_with(fmt::format("larger than {} bytes", kShellReadLimit))) return err(too_large);
    return err("Could not read the file: " + text.error());
  }
  if (!is_valid_utf8(*text)) return err(fmt::format("Could not read {}: it is not UTF-8 text", path));
  if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
  return text;
}

Result<std::string> shell_base_directory(std::string_view name, const ShellFolders& folders) {
  const std::string which = to_lower_ascii(name);
  if (which == "download" || which == "downloads") return path_utf8(folders.download);
  if (which == "desktop") return path_utf8(folders.desktop);
  return err(fmt::format("Unavailable: the shell knows no folder called \"{}\"", name));
}

}  // namespace velk::app

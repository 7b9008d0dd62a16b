#pragma once
// The window shell's file access for the pages: text and byte writes and
// text reads, each on one path that the file scope admits (below the user's
// Downloads or Desktop folder) or that the user picked in the shell's own
// chooser during this run. Anything else is refused and nothing is touched.
//
// A path is taken whole and absolute, "." and ".." resolved on its text
// first (what is judged is what is used). A link at the path itself is
// never followed; for a path admitted by its folder, a link on the way that
// leads out of that folder is refused. Writes replace the file through the
// atomic writer, so a failed write leaves the old file whole; reads stop at
// 16 MiB.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/window_permissions.h"
#include "velk/base/result.h"

namespace velk::app {

inline constexpr std::uint64_t kShellReadLimit = std::uint64_t{16} << 20;

// The folders the file scope names, as the platform knows them.
struct ShellFolders {
  std::filesystem::path download;
  std::filesystem::path desktop;
};
ShellFolders current_shell_folders();

// The path text as the scope check compares it: absolute, "/"-separated,
// "." and ".." resolved; a path with a drive or server ("C:\\x") becomes
// "/c:/x", in lower case, since such paths ignore case. Empty for a path
// that is not absolute or holds a NUL byte.
std::string scope_form(const std::filesystem::path& path);

class ShellFiles {
 public:
  // Admits `path` (as the chooser answered it) for the rest of the run.
  void remember_picked(std::string_view path);

  // The path the file commands act on for `path` (UTF-8, as the page sent
  // it), or the refusal text.
  Result<std::filesystem::path> admit(const GrantScope& scope, std::string_view path,
                                      const ShellFolders& folders) const;

  Status write(const GrantScope& scope, std::string_view path, std::string_view bytes,
               const ShellFolders& folders) const;
  // The file's UTF-8 text (a leading byte-order mark left out).
  Result<std::string> read_text(const GrantScope& scope, std::string_view path, const ShellFolders& folders) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> picked_;  // scope forms
};

// "plugin:path|resolve_directory" {directory: "download" | "desktop"}: the
// folder as UTF-8 text.
Result<std::string> shell_base_directory(std::string_view name, const ShellFolders& folders);

}  // namespace velk::app

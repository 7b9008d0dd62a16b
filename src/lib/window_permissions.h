#pragma once
// Which of the window shell's built-in commands ("plugin:<module>|<command>")
// the pages of each window may call, and the scopes that bound the file and
// URL-opening commands. The program's own commands carry no permission: they
// go to the dispatcher unchecked.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"

namespace velk::app {

struct ScopeEntry {
  enum class Kind { Path, Url };
  Kind kind;
  std::string value;  // "$DOWNLOAD/**", "https://host/*", ...
};

struct GrantScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

struct CommandGrant {
  std::vector<std::string> windows;   // label glob patterns
  std::vector<std::string> webviews;  // label glob patterns
  std::optional<std::uint32_t> scope;
  bool local_only = true;  // holds only for the program's own embedded pages
};

// Who is calling: the labels of the window and web view whose page sent the
// call, and whether that page is one of the program's own embedded pages.
struct CommandCaller {
  std::string_view window_label;
  std::string_view webview_label;
  bool own_page = true;
};

enum class CommandRoute { Dispatcher, Shell };

struct CommandAuthorization {
  CommandRoute route;
  const GrantScope* scope = nullptr;  // the grant's scope, when it names one
};

// Values of the shell's base-directory variables, plus the paths the user
// picked in an open or save dialog during this run (admitted one by one).
struct PathScopeContext {
  std::string download;  // "$DOWNLOAD"
  std::string desktop;   // "$DESKTOP"
  std::vector<std::string> picked_paths;
};

inline constexpr std::string_view kShellCommandPrefix = "plugin:";
inline constexpr std::uint32_t kOpenerScope = 1;
inline constexpr std::uint32_t kFsScope = 2;

struct ShellPermissionTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint32_t, GrantScope> scopes;
  std::map<std::string, GrantScope, std::less<>> global_scopes;
  bool own_command_permissions = false;

  // Decides one call. A name without "plugin:" goes to the dispatcher; a
  // "plugin:" key runs only with a matching grant and no matching denial.
  // Refusal: "Command <key> not allowed by ACL".
  Result<CommandAuthorization> authorize(std::string_view command, const CommandCaller& caller) const;
};

// The table of this program: 108 keys, each granted to "main" and "splash".
ShellPermissionTable build_shell_permission_table();

// The shell's catalogue of its permission-bearing modules ("core", its nine
// parts, and the five plugins).
const std::array<std::string_view, 15>& shell_module_catalogue();

// A file command's path against a scope: it must match an allow entry (or be
// a path picked in a dialog) and no deny entry. Paths are absolute native
// paths; "." and empty components are ignored and ".." is refused outright.
Status check_path_scope(const GrantScope& scope, std::string_view path, const PathScopeContext& ctx);

// open_url's URL against a scope. Refusal: "Not allowed to open url <url>".
Status check_url_scope(const GrantScope& scope, std::string_view url);

// Glob match of one text: "*" any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace velk::app

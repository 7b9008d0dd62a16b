/*
 * Decides whether a page may run a command and whether the path or URL that goes with it lies
 * inside a scope. build_shell_permission_table expands the static grant list into keys such as
 * "plugin:fs|open", and authorize looks a call up there, denials first, then grants. Its result
 * carries a route and, for a scoped grant, a pointer to the scope that check_path_scope or
 * check_url_scope can then apply. Each of these checks refuses unless something explicitly admits
 * the input, and the glob and splitting helpers serve both labels and scope patterns.
 */
#include "lib/window_permissions.h"

#include <initializer_list>

#include "lib/app_build_settings.h"
#include "lib/app_configuration.h"
#include "velk/base/strings.h"

namespace velk::app {
namespace {

// Views and initializer lists own nothing, so whatever they refer to must live as long as the
// table does, as the literals in kGrants do.
struct ModuleGrants {
  std::string_view module;
  std::initializer_list<std::string_view> commands;
  // Key into ShellPermissionTable::scopes. With nullopt, authorize returns no scope for the
  // command.
  std::optional<std::uint32_t> scope;
};

// Every key below is granted to both windows, for the program's own pages.
const std::initializer_list<ModuleGrants> kGrants = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"},
     std::nullopt},
    {"event", {"emit", "emit_to", "listen", "unlisten"}, std::nullopt},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, std::nullopt},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
      "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
      "set_text", "text"},
     std::nullopt},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     std::nullopt},
    {"resources", {"close"}, std::nullopt},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"},
     std::nullopt},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
     std::nullopt},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
      "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier",
      "start_dragging", "theme", "title"},
     std::nullopt},
    {"dialog", {"message", "open", "save"}, std::nullopt},
    {"fs", {"open", "read_text_file", "write", "write_file", "write_text_file"}, kFsScope},
    {"opener", {"open_url"}, kOpenerScope},
    {"process", {"exit", "restart"}, std::nullopt},
    {"updater", {"check", "download", "download_and_install", "install"}, std::nullopt},
};

// These names carry a "core:" prefix that command keys lack: "core:app" here corresponds to keys
// like "plugin:app|version", so an entry cannot be pasted into a key as it stands.
constexpr std::array<std::string_view, 15> kModuleCatalogue = {
    "core",          "core:app",  "core:event",  "core:image",   "core:menu",
    "core:path",     "core:resources", "core:tray", "core:webview", "core:window",
    "dialog",        "fs",        "opener",      "process",      "updater"};

std::string acl_refusal(std::string_view command) {
  std::string text = "Command ";
  text.append(command);
  text.append(" not allowed by ACL");
  return text;
}

// Either label is enough: a grant matches when a window pattern or a web view pattern fits. A
// grant with both lists empty therefore matches nobody.
bool grant_matches(const CommandGrant& grant, const CommandCaller& caller) {
  if (grant.local_only && !caller.own_page) return false;
  for (const auto& p : grant.windows)
    if (glob_match(p, caller.window_label)) return true;
  for (const auto& p : grant.webviews)
    if (glob_match(p, caller.webview_label)) return true;
  return false;
}

// Returns the first matching grant, so when a key has several, their order decides whose scope
// applies. The pointer leads into the map and stays valid only while that vector is unchanged.
const CommandGrant* find_grant(const std::map<std::string, std::vector<CommandGrant>, std::less<>>& map,
                               std::string_view key, const CommandCaller& caller) {
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  for (const auto& g : it->second)
    if (grant_matches(g, caller)) return &g;
  return nullptr;
}

// Absolute path -> components; nullopt for a relative path, a NUL byte or a
// ".." component.
std::optional<std::vector<std::string_view>> path_components(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The bound is inclusive because the last component ends at path.size(), after which i becomes
  // size + 1 and the loop stops. "/a//b/." gives "a" and "b". The views point into the argument,
  // which must outlive the result.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c == "..") return std::nullopt;
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool match_components(const std::vector<std::string_view>& pat, std::size_t i,
                      const std::vector<std::string_view>& path, std::size_t j) {
  while (i < pat.size()) {
    if (pat[i] == "**") {
      for (std::size_t k = j; k <= path.size(); ++k)
        if (match_components(pat, i + 1, path, k)) return true;
      return false;
    }
    // One pattern component faces one path component, so a single "*" cannot reach across a slash.
    if (j >= path.size() || !glob_match(pat[i], path[j])) return false;
    ++i;
    ++j;
  }
  return j == path.size();
}

// "$DOWNLOAD/..." and "$DESKTOP/..." expanded; nullopt when the variable has
// no value (the entry then matches nothing).
std::optional<std::string> expand_path_pattern(std::string_view pattern, const PathScopeContext& ctx) {
  struct Var {
    std::string_view name;
    const std::string* value;
  };
  for (Var v : {Var{"$DOWNLOAD", &ctx.download}, Var{"$DESKTOP", &ctx.desktop}}) {
    if (pattern.starts_with(v.name)) {
      std::string_view rest = pattern.substr(v.name.size());
      // The name must end at a slash or at the end of the pattern. "$DOWNLOADS/x" starts with
      // "$DOWNLOAD" but leaves "S/x", so it is passed over here and refused below as an unknown
      // variable.
      if (!rest.empty() && rest.front() != '/') continue;
      if (v.value->empty()) return std::nullopt;
      return *v.value + std::string(rest);
    }
  }
  if (!pattern.empty() && pattern.front() == '$') return std::nullopt;
  return std::string(pattern);
}

// The expanded pattern goes through the same splitting as the path, so it too must be absolute and
// free of ".." to match.
bool path_entry_matches(const ScopeEntry& entry, const std::vector<std::string_view>& path,
                        const PathScopeContext& ctx) {
  if (entry.kind != ScopeEntry::Kind::Path) return false;
  auto expanded = expand_path_pattern(entry.value, ctx);
  if (!expanded) return false;
  auto pat = path_components(*expanded);
  return pat && match_components(*pat, 0, path, 0);
}

// The URL with its scheme and host in lower case and "/" for an empty path;
// nullopt for a URL that cannot be read safely (blanks, control characters,
// backslashes, user information, an empty host, no scheme).
std::optional<std::string> normalize_url(std::string_view url) {
  for (char c : url) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and would
    // fail the control character test.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '\\') return std::nullopt;
  }
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = is_ascii_alpha(c) || (i > 0 && (is_ascii_digit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    out.push_back(ascii_lower(c));
  }
  out.push_back(':');
  std::string_view rest = url.substr(colon + 1);
  // A URL without "//", such as "mailto:X", keeps everything after the colon unchanged, and only
  // its scheme is lowered.
  if (!rest.starts_with("//")) {
    out.append(rest);
    return out;
  }
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  out.append("//");
  for (char c : authority) out.push_back(ascii_lower(c));
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (tail.empty() || tail.front() != '/') out.push_back('/');
  out.append(tail);
  return out;
}

}  // namespace

// Matches in one pass, going back only to the latest "*". For "a*c" against "abcc", the star first
// takes nothing, then "b", then "bc", after which the last "c" fits and both texts end together.
// "*" crosses slashes here, which is why paths are split before they reach this function.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // A "*" in the pattern is kept out of the literal comparison, so a star in the text cannot use
    // it up as an ordinary character.
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the pattern restarts just behind
      // it.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Leftover stars were skipped because they match the empty run; anything else left means the
  // text was too short.
  return p == pattern.size();
}

Result<CommandAuthorization> ShellPermissionTable::authorize(std::string_view command,
                                                             const CommandCaller& caller) const {
  if (!command.starts_with(kShellCommandPrefix)) {
    // The program's own commands carry no permission; they are for its own
    // pages only.
    if (!caller.own_page) return err(acl_refusal(command));
    return CommandAuthorization{CommandRoute::Dispatcher, nullptr};
  }
  // Denials are looked up first, so a matching one wins over any grant for the same key.
  if (find_grant(denied, command, caller)) return err(acl_refusal(command));
  const CommandGrant* grant = find_grant(allowed, command, caller);
  if (!grant) return err(acl_refusal(command));
  CommandAuthorization auth{CommandRoute::Shell, nullptr};
  if (grant->scope) {
    auto it = scopes.find(*grant->scope);
    // A grant that names a scope absent from the table is refused, instead of letting the command
    // run unbounded.
    if (it == scopes.end()) return err(acl_refusal(command));
    // Points into this table's scopes, so the result must not outlive the table or that entry.
    auth.scope = &it->second;
  }
  return auth;
}

ShellPermissionTable build_shell_permission_table() {
  ShellPermissionTable table;
  for (const auto& m : kGrants) {
    for (std::string_view cmd : m.commands) {
      std::string key(kShellCommandPrefix);
      key.append(m.module).append("|").append(cmd);
      CommandGrant grant;
      // The web view list stays empty and local_only keeps its default of true, so the window
      // label and own_page alone decide.
      grant.windows = {std::string(kMainWindowLabel), std::string(kSplashWindowLabel)};
      grant.scope = m.scope;
      table.allowed[key].push_back(std::move(grant));
    }
  }
  const std::string domain = VELK_MAKER_DOMAIN;
  // The slash before "*" closes the host, so a longer host that merely begins with the domain does
  // not match. Patterns are compared as written with a normalized URL and need a lower-case scheme
  // and host.
  table.scopes[kOpenerScope] = GrantScope{
      {{ScopeEntry::Kind::Url, "https://" + domain + "/*"}, {ScopeEntry::Kind::Url, "https://www." + domain + "/*"}},
      {}};
  table.scopes[kFsScope] =
      GrantScope{{{ScopeEntry::Kind::Path, "$DOWNLOAD/**"}, {ScopeEntry::Kind::Path, "$DESKTOP/**"}}, {}};
  return table;
}

const std::array<std::string_view, 15>& shell_module_catalogue() { return kModuleCatalogue; }

Status check_path_scope(const GrantScope& scope, std::string_view path, const PathScopeContext& ctx) {
  auto refused = [&] { return err("forbidden path: " + std::string(path)); };
  auto comps = path_components(path);
  if (!comps) return refused();
  // Deny entries come before both allow entries and picked paths, so picking a file in a dialog
  // does not lift a denial.
  for (const auto& e : scope.deny)
    if (path_entry_matches(e, *comps, ctx)) return refused();
  for (const auto& e : scope.allow)
    if (path_entry_matches(e, *comps, ctx)) return {};
  // Compared by components, so "/a//b" equals a picked "/a/b". Equality covers the whole path: a
  // picked folder does not admit what lies inside it.
  for (const auto& picked : ctx.picked_paths) {
    auto p = path_components(picked);
    if (p && *p == *comps) return {};
  }
  return refused();
}

Status check_url_scope(const GrantScope& scope, std::string_view url) {
  auto refused = [&] { return err("Not allowed to open url " + std::string(url)); };
  auto normalized = normalize_url(url);
  if (!normalized) return refused();
  for (const auto& e : scope.deny)
    if (e.kind == ScopeEntry::Kind::Url && glob_match(e.value, *normalized)) return refused();
  for (const auto& e : scope.allow)
    if (e.kind == ScopeEntry::Kind::Url && glob_match(e.value, *normalized)) return {};
  return refused();
}

}  // namespace velk::app

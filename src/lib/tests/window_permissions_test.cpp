/*
 * Checks which window commands a page may call and how far the file and URL grants reach. One
 * table is built on first use and shared read-only, so the tests do not depend on their order. A
 * command and its caller go to authorize, which gives an error or a route with an optional scope;
 * the path and URL checks then test a concrete target against such a scope. The last test covers
 * the wildcard matcher on its own.
 */
#include "lib/window_permissions.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/app_build_settings.h"

namespace velk::app {
namespace {

// The table is never rebuilt, so scope pointers handed out by authorize stay valid and can be
// compared across calls.
const ShellPermissionTable& table() {
  static const ShellPermissionTable t = build_shell_permission_table();
  return t;
}

// The final true marks the page as the application's own. Cases about foreign pages build the
// caller by hand with false.
CommandCaller from(std::string_view window) { return {window, window, true}; }

TEST(WindowPermissions, TableShape) {
  const auto& t = table();
  // Pins the size of the whole grant, so adding or removing a key means changing this number as
  // well.
  EXPECT_EQ(t.allowed.size(), 108u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.global_scopes.empty());
  EXPECT_FALSE(t.own_command_permissions);
  for (const auto& [key, grants] : t.allowed) {
    SCOPED_TRACE(key);
    ASSERT_EQ(grants.size(), 1u);
    // The vectors are compared in order, so "main" has to come before "splash".
    EXPECT_EQ(grants[0].windows, (std::vector<std::string>{"main", "splash"}));
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_TRUE(grants[0].local_only);
    const bool fs = key.starts_with("plugin:fs|"), opener = key == "plugin:opener|open_url";
    if (fs) EXPECT_EQ(grants[0].scope, kFsScope);
    else if (opener) EXPECT_EQ(grants[0].scope, kOpenerScope);
    else EXPECT_FALSE(grants[0].scope);
  }
  // Scopes are looked up by number: 1 holds the opener's addresses and 2 the file folders.
  ASSERT_EQ(t.scopes.size(), 2u);
  const auto& opener = t.scopes.at(1);
  ASSERT_EQ(opener.allow.size(), 2u);
  EXPECT_EQ(opener.allow[0].value, "https://" VELK_MAKER_DOMAIN "/*");
  EXPECT_EQ(opener.allow[1].value, "https://www." VELK_MAKER_DOMAIN "/*");
  const auto& fs = t.scopes.at(2);
  ASSERT_EQ(fs.allow.size(), 2u);
  EXPECT_EQ(fs.allow[0].value, "$DOWNLOAD/**");
  EXPECT_EQ(fs.allow[1].value, "$DESKTOP/**");
  EXPECT_TRUE(opener.deny.empty() && fs.deny.empty());
  EXPECT_EQ(shell_module_catalogue().front(), "core");
}

TEST(WindowPermissions, EveryGrantHoldsAlikeFromBothWindows) {
  for (const auto& [key, grants] : table().allowed) {
    auto main = table().authorize(key, from("main"));
    auto splash = table().authorize(key, from("splash"));
    ASSERT_TRUE(main.ok()) << key;
    ASSERT_TRUE(splash.ok()) << key;
    EXPECT_EQ(main->route, CommandRoute::Shell);
    // Compares pointers: both windows must get the very same scope object, or null alike where the
    // grant has none.
    EXPECT_EQ(main->scope, splash->scope) << key;
  }
  // The keys the pages call are part of the grant.
  for (const char* key : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
                          "plugin:dialog|save", "plugin:fs|write_file", "plugin:fs|write_text_file",
                          "plugin:fs|read_text_file", "plugin:opener|open_url", "plugin:process|restart",
                          "plugin:updater|check", "plugin:updater|download_and_install",
                          "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"})
    EXPECT_TRUE(table().allowed.contains(key)) << key;
  auto fs = table().authorize("plugin:fs|write_file", from("main"));
  ASSERT_TRUE(fs.ok());
  EXPECT_EQ(fs->scope, &table().scopes.at(kFsScope));
}

TEST(WindowPermissions, RefusalsCarryTheAclText) {
  struct Case {
    std::string_view command;
    CommandCaller caller;
  };
  // The refused commands include neighbours of granted ones: writing a file is allowed, while
  // fs|read_file and fs|remove are not.
  const Case cases[] = {
      {"plugin:window|show", from("main")},
      {"plugin:window|show", from("splash")},
      {"plugin:fs|read_file", from("main")},
      {"plugin:fs|remove", from("splash")},
      {"plugin:window|set_title", from("main")},
      {"plugin:App|version", from("main")},     // compared case-sensitively
      {"plugin:app|version ", from("main")},    // and whole
      {"plugin:app|version", from("about")},    // any other window gets nothing
      {"plugin:app|version", {"main", "main", false}},  // nor a page that is not ours
  };
  for (const auto& c : cases) {
    auto r = table().authorize(c.command, c.caller);
    ASSERT_FALSE(r.ok()) << c.command << " from " << c.caller.window_label;
    // The command is repeated exactly as sent, including wrong capitals or a trailing space.
    EXPECT_EQ(r.error(), "Command " + std::string(c.command) + " not allowed by ACL");
  }
}

// Names without a plugin prefix go to the dispatcher from any window label, even one without
// grants. A page that is not the application's own is still refused.
TEST(WindowPermissions, OwnCommandsPassWithoutACheck) {
  for (std::string_view window : {"main", "splash", "about"}) {
    auto r = table().authorize("splash_complete", from(window));
    ASSERT_TRUE(r.ok()) << window;
    EXPECT_EQ(r->route, CommandRoute::Dispatcher);
    EXPECT_EQ(r->scope, nullptr);
  }
  EXPECT_FALSE(table().authorize("main_ready", {"main", "main", false}).ok());
}

TEST(WindowPermissions, FileScope) {
  const GrantScope& scope = table().scopes.at(kFsScope);
  // In order: the download folder, the desktop folder and the paths picked in a dialog.
  PathScopeContext ctx{"/home/u/Downloads", "/home/u/Desktop", {"/home/u/Documents/picked.json"}};
  // Paths are normalised before matching, so "//./" is harmless but ".." may not lead out of the
  // folder. Matching respects case and whole folder names, which rules out "Downloads-evil", and
  // relative paths are refused.
  const std::pair<std::string_view, bool> cases[] = {
      {"/home/u/Downloads/a/b/report.pdf", true},
      {"/home/u/Downloads/report.pdf", true},
      {"/home/u/Desktop/x.txt", true},
      {"/home/u/Downloads//./a/x.txt", true},
      {"/home/u/Documents/picked.json", true},  // picked in a dialog
      {"/home/u/Documents/other.json", false},
      {"/home/u/Downloads/../Documents/x", false},
      {"/home/u/Downloads-evil/x", false},
      {"/home/u/downloads/x", false},
      {"home/u/Downloads/x", false},
      {"", false},
  };
  for (const auto& [path, allowed] : cases) {
    auto r = check_path_scope(scope, path, ctx);
    EXPECT_EQ(r.ok(), allowed) << path;
  }
  // A variable without a value admits nothing.
  EXPECT_FALSE(check_path_scope(scope, "/x/y", PathScopeContext{"", "", {}}).ok());
  EXPECT_FALSE(check_path_scope(scope, "/y", PathScopeContext{"", "", {}}).ok());
  // Works on a copy, so the shared table keeps its empty deny list.
  GrantScope denying = scope;
  denying.deny.push_back({ScopeEntry::Kind::Path, "$DOWNLOAD/secret/**"});
  // The path matches both the allowed folder and the denied one below it, and the denial wins.
  EXPECT_FALSE(check_path_scope(denying, "/home/u/Downloads/secret/k", ctx).ok());
  EXPECT_TRUE(check_path_scope(denying, "/home/u/Downloads/open/k", ctx).ok());
}

TEST(WindowPermissions, OpenUrlScope) {
  const GrantScope& scope = table().scopes.at(kOpenerScope);
  const std::string d = VELK_MAKER_DOMAIN;
  // The host has to match exactly after ignoring case. Text before an "@" is not the host, so the
  // domain placed there does not help, nor does it as a prefix or in the query. A missing path
  // counts as "/", while another port or scheme or a leading space is refused.
  const std::pair<std::string, bool> cases[] = {
      {"https://" + d + "/", true},
      {"https://" + d, true},
      {"https://www." + d + "/support/page?x=1#top", true},
      {"HTTPS://WWW." + d + "/a", true},
      {"http://" + d + "/", false},
      {"https://other.example/", false},
      {"https://" + d + ".evil.example/", false},
      {"https://" + d + "@evil.example/", false},
      {"https://evil.example/?https://" + d + "/", false},
      {"https://evil.example\\@" + d + "/", false},
      {"https://" + d + ":8443/", false},
      {" https://" + d + "/", false},
      {"mailto:help@" + d, false},
      {"tel:+15550100", false},
  };
  for (const auto& [url, allowed] : cases) {
    auto r = check_url_scope(scope, url);
    EXPECT_EQ(r.ok(), allowed) << url;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "Not allowed to open url " + url);
    }
  }
}

TEST(WindowPermissions, GlobMatch) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("ma*", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  // The first star takes "xx" and the second "yy". Without the final "c", the next case has
  // nothing left to match the end of the pattern.
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
  EXPECT_TRUE(glob_match("m?in", "main"));
}

}  // namespace
}  // namespace velk::app

/*
 * Pins the built-in application configuration to literal values: identity, the two windows, the
 * page policy, the updater section and the package data. Each test reads the configuration through
 * its accessor functions and depends on no other test. The updater test goes beyond comparing: it
 * decodes the public key in two steps and checks that the identifier in its comment line agrees
 * with the one in the key bytes.
 */
#include "lib/app_configuration.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "lib/app_build_settings.h"
#include "support/version.h"

namespace velk::app {
namespace {

// Decodes padded Base64 with OpenSSL's block decoder, which counts the padding as zero bytes; they
// are cut off afterwards. "QQ==" decodes to 3 bytes, and with a pad of 2 one byte remains.
std::vector<unsigned char> base64_decode(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // A negative count means malformed text. The empty result then fails the size assertions of the
  // updater test.
  if (n < 0) return {};
  std::size_t pad = 0;
  if (text.ends_with("==")) pad = 2;
  else if (text.ends_with("=")) pad = 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

TEST(AppConfiguration, IdentityAndFolders) {
  const auto& c = app_configuration();
  EXPECT_EQ(c.product_name, "VELK");
  EXPECT_EQ(c.version, std::string(kProductVersion));
  EXPECT_EQ(c.identifier, VELK_APP_IDENTIFIER);
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.dev_url.port, 1420);
  EXPECT_EQ(c.dev_url.path, "/");
  EXPECT_EQ(c.dev_url.scheme, "http");
  EXPECT_EQ(c.dev_url.host, "127.0.0.1");
  const std::array<std::string_view, 5> icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                 "icons/icon.icns", "icons/icon.ico"};
  EXPECT_EQ(c.icons, icons);
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_FALSE(c.global_shell_object);
  EXPECT_FALSE(c.asset_protocol);
  EXPECT_FALSE(c.dangerous_disable_asset_csp_modification);
}

TEST(AppConfiguration, WindowsInOrderWithTheirAttributes) {
  const auto& c = app_configuration();
  const WindowDefinition& splash = c.windows[0];
  const WindowDefinition& main = c.windows[1];
  EXPECT_EQ(splash.label, "splash");
  EXPECT_EQ(main.label, "main");
  // Compares addresses, not contents: window() must hand out the element of the windows list
  // itself, and null for a label that is not there.
  EXPECT_EQ(c.window("main"), &main);
  EXPECT_EQ(c.window("other"), nullptr);

  EXPECT_EQ(splash.page, "splash.html");
  EXPECT_EQ(splash.title, "VELK");
  EXPECT_EQ(splash.size, (LogicalSize{420, 520}));
  EXPECT_FALSE(splash.min_size);
  EXPECT_TRUE(splash.center);
  EXPECT_FALSE(splash.resizable);
  EXPECT_FALSE(splash.decorations);
  EXPECT_TRUE(splash.always_on_top);
  EXPECT_TRUE(splash.skip_taskbar);
  EXPECT_TRUE(splash.visible);
  EXPECT_FALSE(splash.theme);

  EXPECT_EQ(main.page, "index.html");
  // The three escaped bytes are the UTF-8 form of the em dash, so the comparison does not depend
  // on how the source file is encoded.
  EXPECT_EQ(main.title, "VELK \xE2\x80\x94 Field Suite");
  EXPECT_EQ(main.size, (LogicalSize{1440, 900}));
  EXPECT_EQ(main.min_size, (LogicalSize{1100, 720}));
  EXPECT_FALSE(main.center);
  EXPECT_TRUE(main.resizable);
  EXPECT_TRUE(main.decorations);
  EXPECT_FALSE(main.always_on_top);
  EXPECT_FALSE(main.skip_taskbar);
  // The main window starts hidden while the splash is visible; it is shown by a later reveal.
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(main.theme, WindowTheme::Dark);

  // The settings both windows have in common; the trace names the window whose check failed.
  for (const auto& w : c.windows) {
    SCOPED_TRACE(std::string(w.label));
    EXPECT_EQ(w.background_color, (Rgba{0x05, 0x08, 0x16, 0xFF}));
    EXPECT_TRUE(w.create_at_start);
    EXPECT_FALSE(w.max_size);
    EXPECT_FALSE(w.position);
    EXPECT_TRUE(w.maximizable && w.minimizable && w.closable && w.focus && w.shadow && w.drag_drop_enabled);
    EXPECT_TRUE(w.link_previews && w.autofill && w.javascript_enabled);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_bottom);
    EXPECT_FALSE(w.visible_on_all_workspaces || w.content_protected);
    EXPECT_FALSE(w.zoom_hotkeys_enabled || w.browser_extensions_enabled || w.incognito || w.use_https_scheme);
  }
}

TEST(AppConfiguration, ContentSecurityPolicyIsSevenDirectivesInOrder) {
  // The host macro is joined in as an adjacent literal, so the policy has to allow the same host
  // that the updater endpoint below uses.
  EXPECT_EQ(app_configuration().content_security_policy,
            "default-src 'self'; img-src 'self' asset: data: blob:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
            "connect-src 'self' ipc: http://ipc.localhost https://" VELK_UPDATE_HOST);
}

TEST(AppConfiguration, UpdaterSection) {
  const auto& u = app_configuration().updater;
  ASSERT_EQ(u.endpoints.size(), 1u);
  EXPECT_EQ(u.endpoints[0], "https://" VELK_UPDATE_HOST "/updates/latest.json");
  EXPECT_EQ(install_mode_name(u.windows_install_mode), "passive");
  EXPECT_FALSE(u.dangerous_insecure_transport || u.dangerous_accept_invalid_certs ||
               u.dangerous_accept_invalid_hostnames);

  // A minisign public key: 152 Base64 characters of a two-line, 114-byte text.
  ASSERT_EQ(u.pubkey.size(), 152u);
  auto text_bytes = base64_decode(u.pubkey);
  std::string text(text_bytes.begin(), text_bytes.end());
  ASSERT_EQ(text.size(), 114u);
  ASSERT_EQ(text[56], '\n');
  ASSERT_EQ(text[113], '\n');
  std::string comment = text.substr(0, 56), key_line = text.substr(57, 56);
  ASSERT_EQ(comment.find('\n'), std::string::npos);
  // The identifier is the last 16 of the comment's 56 characters, which is eight bytes at two hex
  // digits each.
  std::string key_id_hex = comment.substr(40);
  EXPECT_EQ(key_id_hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << comment;
  auto key = base64_decode(key_line);
  // 56 Base64 characters without padding give 42 bytes: the two letters "Ed", eight identifier
  // bytes and a 32-byte Ed25519 key.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  // The comment names the key identifier (little-endian bytes 2..9) in hex.
  std::string id;
  // Runs from byte 9 down to byte 2 because the hex text puts the highest byte first: with 0x12 in
  // byte 3 and 0x34 in byte 2 the text ends in "1234".
  for (int i = 9; i >= 2; --i) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    id.push_back(kHex[key[static_cast<std::size_t>(i)] >> 4]);
    id.push_back(kHex[key[static_cast<std::size_t>(i)] & 15]);
  }
  EXPECT_EQ(id, key_id_hex);
}

TEST(AppConfiguration, PackageInformationAndDefaultIcon) {
  const auto& p = package_info();
  EXPECT_EQ(p.name, "VELK");
  EXPECT_EQ(p.version, (SemanticVersion{3, 1, 0}));
  EXPECT_EQ(p.authors, "VELK Software");
  EXPECT_EQ(p.description, "VELK field engineer suite (macOS, Windows, and Linux)");
  EXPECT_EQ(p.program_name, "ostel");
  EXPECT_EQ(packaging_info().macos_minimum_system_version, "10.13");
  EXPECT_EQ(packaging_info().ios_minimum_system_version, "14.0");
  EXPECT_EQ(packaging_info().linux_package_release, "1");

  const auto& icon = default_window_icon_rgba();
  // 4096 bytes are 1024 pixels of four bytes. Every fourth byte is alpha and must be opaque.
  ASSERT_EQ(icon.size(), 4096u);
  for (std::size_t i = 0; i < icon.size(); i += 4) {
    ASSERT_EQ(icon[i + 3], 0xFF) << "pixel " << i / 4;
  }
  // The first pixel has the same colour as the windows' background.
  EXPECT_EQ(icon[0], 0x05);
  EXPECT_EQ(icon[1], 0x08);
  EXPECT_EQ(icon[2], 0x16);
}

}  // namespace
}  // namespace velk::app

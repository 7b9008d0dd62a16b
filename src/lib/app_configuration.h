#pragma once
// The window application's fixed configuration: product identity, the two
// windows "splash" and "main", the content-security policy of the pages, the
// front-end folder, icons and the updater's settings, plus the package
// information and the default window icon that travel beside it. All of it is
// constant data, read-only for the life of the process.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velk::app {

struct Rgba {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Logical (device-independent) pixels.
struct LogicalSize {
  double width, height;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
struct LogicalPosition {
  double x, y;
};

enum class WindowTheme { Light, Dark };

inline constexpr Rgba kWindowBackground{0x05, 0x08, 0x16, 0xFF};

struct WindowDefinition {
  std::string_view label;
  std::string_view page;  // path inside the embedded front end
  std::string_view title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;  // unset: the shell places the window
  bool center;
  bool resizable;
  bool decorations;
  bool always_on_top;
  bool skip_taskbar;
  bool visible;
  std::optional<WindowTheme> theme;  // unset: follows the system
  Rgba background_color;
  bool create_at_start;

  // Settings both windows share.
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool link_previews = true;
  bool autofill = true;
  bool javascript_enabled = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool incognito = false;
  bool use_https_scheme = false;
  bool prevent_overflow = false;
  // No user agent, proxy, extra browser arguments, data folder, parent window
  // or window effects are set; devtools and background throttling keep the
  // shell's defaults.
};

enum class UpdaterInstallMode { BasicUi, Quiet, Passive };
std::string_view install_mode_name(UpdaterInstallMode mode);

struct UpdaterSettings {
  std::array<std::string_view, 1> endpoints;
  std::string_view pubkey;  // minisign public key, Base64 of the two-line key text
  UpdaterInstallMode windows_install_mode;
  // No installer arguments; plain-HTTP endpoints, invalid certificates and
  // invalid host names are all refused.
  bool dangerous_insecure_transport = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};

struct DevUrl {
  std::string_view scheme, host;
  std::uint16_t port;
  std::string_view path;
};

struct AppConfiguration {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::array<WindowDefinition, 2> windows;  // "splash", then "main"
  std::string_view content_security_policy;
  std::string_view frontend_dist;
  DevUrl dev_url;
  std::array<std::string_view, 5> icons;
  UpdaterSettings updater;
  // Further security settings, all fixed off.
  bool freeze_prototype = false;
  bool global_shell_object = false;
  bool asset_protocol = false;
  bool isolation = false;
  bool dangerous_disable_asset_csp_modification = false;

  // The window with this label, or nullptr.
  const WindowDefinition* window(std::string_view label) const;
};

struct SemanticVersion {
  std::uint64_t major, minor, patch;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string_view name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view program_name;
};

struct PackagingInfo {
  std::string_view macos_minimum_system_version;
  std::string_view ios_minimum_system_version;
  std::string_view linux_package_release;
};

inline constexpr std::string_view kSplashWindowLabel = "splash";
inline constexpr std::string_view kMainWindowLabel = "main";

// The shell's IPC origin as the Windows web view reaches it.
inline constexpr std::string_view kIpcOriginWindows = "http://ipc.localhost";

const AppConfiguration& app_configuration();
const PackageInfo& package_info();
const PackagingInfo& packaging_info();

inline constexpr std::size_t kDefaultIconSide = 32;
// 32 x 32 RGBA pixels, fully opaque, on the window background colour.
const std::array<std::uint8_t, kDefaultIconSide * kDefaultIconSide * 4>& default_window_icon_rgba();

}  // namespace velk::app

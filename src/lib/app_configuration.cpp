/*
 * Holds the application's settings as compile-time constants and hands them out by reference. One
 * constant describes the product, its two windows, the page security policy and the updater; two
 * smaller ones hold package and packaging data, and the icon's pixels are computed by a constexpr
 * function. Nothing here changes at run time, so there is no initialisation order to respect and
 * callers may keep the references.
 */
#include "lib/app_configuration.h"

#include "lib/app_build_settings.h"
#include "support/version.h"

namespace velk::app {
namespace {

// The pieces join into one literal, so each directive but the last needs its own "; ".
// VELK_UPDATE_HOST must be a string literal for the last line to join.
constexpr std::string_view kCsp =
    "default-src 'self'; "
    "img-src 'self' asset: data: blob:; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "worker-src 'self' blob:; "
    "connect-src 'self' ipc: http://ipc.localhost https://" VELK_UPDATE_HOST;

// Designated initialisers must follow the order of the members in the header, and members left out
// take the defaults given there. Both windows are created at start, but only the splash window is
// visible; the main one begins hidden.
constexpr AppConfiguration kConfiguration{
    .product_name = "VELK",
    .version = kProductVersion,
    .identifier = VELK_APP_IDENTIFIER,
    .windows = {{
        {
            .label = kSplashWindowLabel,
            .page = "splash.html",
            .title = "VELK",
            .size = {420, 520},
            .min_size = std::nullopt,
            .max_size = std::nullopt,
            .position = std::nullopt,
            .center = true,
            .resizable = false,
            .decorations = false,
            .always_on_top = true,
            .skip_taskbar = true,
            .visible = true,
            .theme = std::nullopt,
            .background_color = kWindowBackground,
            .create_at_start = true,
        },
        {
            .label = kMainWindowLabel,
            .page = "index.html",
            .title = "VELK \u2014 Field Suite",
            .size = {1440, 900},
            .min_size = LogicalSize{1100, 720},
            .max_size = std::nullopt,
            .position = std::nullopt,
            .center = false,
            .resizable = true,
            .decorations = true,
            .always_on_top = false,
            .skip_taskbar = false,
            .visible = false,
            .theme = WindowTheme::Dark,
            .background_color = kWindowBackground,
            .create_at_start = true,
        },
    }},
    .content_security_policy = kCsp,
    .frontend_dist = "../dist",
    .dev_url = {.scheme = "http", .host = "127.0.0.1", .port = 1420, .path = "/"},
    .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
              "icons/icon.ico"},
    .updater =
        {
            .endpoints = {"https://" VELK_UPDATE_HOST "/updates/latest.json"},
            .pubkey = VELK_UPDATE_PUBKEY,
            .windows_install_mode = UpdaterInstallMode::Passive,
        },
};

// The version is written out as numbers here, apart from the kProductVersion text used above.
constexpr PackageInfo kPackage{
    .name = "VELK",
    .version = {3, 1, 0},
    .authors = "VELK Software",
    .description = "VELK field engineer suite (macOS, Windows, and Linux)",
    .program_name = "ostel",
};

constexpr PackagingInfo kPackaging{
    .macos_minimum_system_version = "10.13",
    .ios_minimum_system_version = "14.0",
    .linux_package_release = "1",
};

// Fills the pixels row by row, four bytes each, 32 * 32 * 4 = 4096 in all; pixel 33 starts at byte
// 132. Alpha is set to 0xFF directly, so the icon is opaque whatever the background's own alpha.
constexpr auto make_default_icon() {
  std::array<std::uint8_t, kDefaultIconSide * kDefaultIconSide * 4> px{};
  for (std::size_t i = 0; i < kDefaultIconSide * kDefaultIconSide; ++i) {
    px[i * 4 + 0] = kWindowBackground.r;
    px[i * 4 + 1] = kWindowBackground.g;
    px[i * 4 + 2] = kWindowBackground.b;
    px[i * 4 + 3] = 0xFF;
  }
  return px;
}

constexpr auto kDefaultIcon = make_default_icon();

}  // namespace

std::string_view install_mode_name(UpdaterInstallMode mode) {
  switch (mode) {
    case UpdaterInstallMode::BasicUi: return "basicUi";
    case UpdaterInstallMode::Quiet: return "quiet";
    case UpdaterInstallMode::Passive: return "passive";
  }
  // Reached only by a value outside the enumerators, which is then named like Passive.
  return "passive";
}

// Compares labels exactly, case included. The pointer refers into this object and is valid only as
// long as it is.
const WindowDefinition* AppConfiguration::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

const AppConfiguration& app_configuration() { return kConfiguration; }
const PackageInfo& package_info() { return kPackage; }
const PackagingInfo& packaging_info() { return kPackaging; }
const std::array<std::uint8_t, kDefaultIconSide * kDefaultIconSide * 4>& default_window_icon_rgba() {
  return kDefaultIcon;
}

}  // namespace velk::app

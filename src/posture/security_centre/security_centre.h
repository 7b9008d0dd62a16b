// The security centre page's four small reports: Microsoft Defender and the
// other antivirus products, the macOS checks (not applicable on Windows), the
// system extensions (none on Windows) and the listening TCP endpoints.
// Each is the blocking work of one command; a failed task has a fixed,
// honest answer of the same shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "posture/security_posture/defender_status.h"
#include "scanning/av_criteria/scan.h"
#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::posture {

struct SecurityCentreWindowsStatus {
  std::string platform;  // the host's system, or "unknown" in the fallback
  DefenderStatus defender;
  std::string scannedAt;
};

struct GatekeeperStatus {
  PostureCheck check;
  std::optional<bool> assessmentsEnabled;
  std::string rawSpctl;
};

struct XProtectStatus {
  PostureCheck check;
  std::optional<std::string> version;
  std::optional<std::string> bundleInfoMtime;
  std::string plistPath;
};

struct SecurityCentreMacStatus {
  std::string platform;  // "not_applicable", or "unknown" in the fallback
  GatekeeperStatus gatekeeper;
  XProtectStatus xprotect;
  std::string scannedAt;
};

struct SystemExtensionItem {
  std::string raw;
  bool enabled = false;
};

extern const std::string_view kListeningPortsScript;

// The host descriptor as the page's record, and the blocking work that reads
// it (the antivirus products once, then Defender).
SecurityCentreWindowsStatus security_centre_windows_status_from(const HostDescriptor& host);
SecurityCentreWindowsStatus security_centre_windows_status_worker();
// The answer when the worker failed: platform "unknown", an "unknown"
// Defender check and nothing read.
SecurityCentreWindowsStatus security_centre_windows_fallback();

// The macOS record on this build: reads nothing, starts nothing.
SecurityCentreMacStatus macos_security_centre_not_applicable();
SecurityCentreMacStatus macos_security_centre_fallback();

// None on this build.
std::vector<SystemExtensionItem> system_extensions_windows();

// The listening endpoints "address:port pid=N" (at most 80), or one
// "Unavailable: " text.
std::vector<std::string> listening_ports_windows();
std::vector<std::string> listening_ports_from(const Result<JsonValue>& answer);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable security_centre_scripts();

}  // namespace velk::posture

template <>
struct velk::json::RecordShape<velk::posture::SecurityCentreWindowsStatus> {
  using T = velk::posture::SecurityCentreWindowsStatus;
  static constexpr std::string_view name = "SecurityCentreWindowsStatus";
  static constexpr auto fields =
      std::tuple{field("platform", &T::platform), field("defender", &T::defender), field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::posture::GatekeeperStatus> {
  using T = velk::posture::GatekeeperStatus;
  static constexpr std::string_view name = "GatekeeperStatus";
  static constexpr auto fields = std::tuple{field("check", &T::check),
                                            nullable_field("assessmentsEnabled", &T::assessmentsEnabled),
                                            field("rawSpctl", &T::rawSpctl)};
};

template <>
struct velk::json::RecordShape<velk::posture::XProtectStatus> {
  using T = velk::posture::XProtectStatus;
  static constexpr std::string_view name = "XProtectStatus";
  static constexpr auto fields =
      std::tuple{field("check", &T::check), nullable_field("version", &T::version),
                 nullable_field("bundleInfoMtime", &T::bundleInfoMtime), field("plistPath", &T::plistPath)};
};

template <>
struct velk::json::RecordShape<velk::posture::SecurityCentreMacStatus> {
  using T = velk::posture::SecurityCentreMacStatus;
  static constexpr std::string_view name = "SecurityCentreMacStatus";
  static constexpr auto fields = std::tuple{field("platform", &T::platform), field("gatekeeper", &T::gatekeeper),
                                            field("xprotect", &T::xprotect), field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::posture::SystemExtensionItem> {
  using T = velk::posture::SystemExtensionItem;
  static constexpr std::string_view name = "SystemExtensionItem";
  static constexpr auto fields = std::tuple{field("raw", &T::raw), field("enabled", &T::enabled)};
};

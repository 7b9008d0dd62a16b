// The fleet device commands' work: the remote-access report, opening the
// Remote Desktop settings, capturing this computer into the local fleet
// store, and the store's overview, removal, import and export. Facts about
// the computer come from PowerShell; nothing here uses the network.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fleet/store/fleet_store.h"
#include "support/records/results.h"
#include "velk/base/json/codec.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::fleet {

struct RemoteAccessService {
  std::string id;
  std::string label;
  bool enabled = false;
  std::string detail;
  bool operator==(const RemoteAccessService&) const = default;
};

struct FleetRemoteStatus {
  std::string hostName;
  std::string localHostname;
  std::vector<std::string> ipAddresses;
  std::vector<RemoteAccessService> services;
  std::vector<std::string> enableChecklist;
  std::string note;
  std::string scannedAt;
};

struct FleetOverview {
  std::string site;
  std::vector<FleetDevice> devices;
  std::string path;
  std::string complianceSummary;
  std::string scannedAt;
};

// The five queries, each printing one object with "ok" (and "__error" when
// it failed).
extern const std::string_view kStatusIdentityScript;
extern const std::string_view kAddressesScript;
extern const std::string_view kRemoteAccessScript;
extern const std::string_view kCaptureIdentityScript;
extern const std::string_view kSecurityStateScript;

// Runs the three status queries one after the other (up to 60 s).
FleetRemoteStatus fleet_remote_status();
// Starts explorer.exe ms-settings:remotedesktop from System32.
ActionResult fleet_open_sharing_settings();
// Captures this computer into the store (up to 50 s of queries).
ActionResult fleet_capture_this_device(std::string_view site, std::string_view notes);
FleetOverview fleet_overview();
ActionResult fleet_remove_device(std::string_view id);
// Merges the devices of a store text or of a bare array of devices.
ActionResult fleet_import_json(std::string_view json_text);
// Writes the store into the user's Downloads folder.
ActionResult fleet_bulk_export();

// "No devices ..." or "n device(s). Avg compliance score a/100. ...".
std::string compliance_summary(const std::vector<FleetDevice>& devices);
// "VELK-fleet-" + the site made safe as a file name + "-" + UTC
// "%Y%m%d-%H%M%S" + ".json".
std::string fleet_export_file_name(std::string_view site, std::chrono::system_clock::time_point at);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable fleet_device_scripts();

}  // namespace velk::fleet

template <>
struct velk::json::RecordShape<velk::fleet::RemoteAccessService> {
  using S = velk::fleet::RemoteAccessService;
  static constexpr std::string_view name = "RemoteAccessService";
  static constexpr auto fields = std::tuple{field("id", &S::id), field("label", &S::label),
                                            field("enabled", &S::enabled), field("detail", &S::detail)};
};

template <>
struct velk::json::RecordShape<velk::fleet::FleetRemoteStatus> {
  using S = velk::fleet::FleetRemoteStatus;
  static constexpr std::string_view name = "FleetRemoteStatus";
  static constexpr auto fields =
      std::tuple{field("hostName", &S::hostName),       field("localHostname", &S::localHostname),
                 field("ipAddresses", &S::ipAddresses), field("services", &S::services),
                 field("enableChecklist", &S::enableChecklist), field("note", &S::note),
                 field("scannedAt", &S::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::fleet::FleetOverview> {
  using S = velk::fleet::FleetOverview;
  static constexpr std::string_view name = "FleetOverview";
  static constexpr auto fields =
      std::tuple{field("site", &S::site), field("devices", &S::devices), field("path", &S::path),
                 field("complianceSummary", &S::complianceSummary), field("scannedAt", &S::scannedAt)};
};

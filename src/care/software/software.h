// The installed-software inventory: the classic Uninstall keys of the machine
// and the user and the user's Store packages, read through two PowerShell
// scripts, turned into one list of applications in three groups, sorted,
// cleared of duplicates and capped. A failing source becomes a note; the
// call itself never fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::care {

// One row of the registry script. Absent and null keys both leave a field empty.
struct RegApp {
  std::optional<std::string> name;             // "Name": DisplayName
  std::optional<std::string> version;          // "Version": DisplayVersion
  std::optional<std::string> key;              // "Key": "HKLM:\…" or "HKCU:\…"
  std::optional<std::string> installLocation;  // "InstallLocation": read, not used
  std::optional<double> estimatedKb;           // "EstimatedKb": EstimatedSize in KiB
  std::optional<std::string> publisher;        // "Publisher"
  bool operator==(const RegApp&) const = default;
};

// One row of the Store package script.
struct AppxRow {
  std::optional<std::string> name;             // "Name"
  std::optional<std::string> packageFullName;  // "PackageFullName"
  std::optional<std::string> version;          // "Version"
  std::optional<std::string> installLocation;  // "InstallLocation": read, not used
  std::optional<std::string> publisher;        // "Publisher": the distinguished name
  bool operator==(const AppxRow&) const = default;
};

enum class InventoryGroup : std::uint8_t { FirstParty = 0, PlatformComponent = 1, ThirdParty = 2 };

struct InstalledApp {
  std::string name;
  std::string path;      // "reg:" + key, or "appx:" + package full name
  std::string bundleId;
  std::string version;   // "—" when the source gave none
  double sizeMb = 0;
  InventoryGroup inventoryGroup = InventoryGroup::ThirdParty;
  bool operator==(const InstalledApp&) const = default;
};

// The package-manager block; on Windows always the fixed not-applicable one.
struct HomebrewStatus {
  bool installed = false;
  std::string prefix;
  std::string doctor;
  std::string outdated;
  std::string note;
  bool operator==(const HomebrewStatus&) const = default;
};

struct SoftwareOverview {
  std::vector<InstalledApp> apps;  // at most kInventoryAppsMax, see order_inventory
  HomebrewStatus homebrew;
  std::string updates;
  std::string scannedAt;
  std::optional<std::string> discoveryError;  // left out when absent
  bool operator==(const SoftwareOverview&) const = default;
};

inline constexpr std::size_t kInventoryAppsMax = 400;
inline constexpr std::uint64_t kRegistryScanTimeoutSecs = 90;
inline constexpr std::uint64_t kAppxScanTimeoutSecs = 60;

inline constexpr std::string_view kUpdatesText =
    "Windows Update detail lives in Security Centre posture \xE2\x80\x94 not duplicated here.";
inline constexpr std::string_view kHomebrewNote =
    "NotApplicable \xE2\x80\x94 Homebrew is macOS-only. Use winget/chocolatey outside VELK if the client uses them.";
inline constexpr std::string_view kNoteSeparator = " \xC2\xB7 ";  // " · "
inline constexpr std::string_view kWorkerFailedDoctor = "Overview worker failed.";
inline constexpr std::string_view kWorkerFailedError =
    "Software inventory worker failed \xE2\x80\x94 results are incomplete.";

// The two inventory scripts; each prints {"Rows": [...]}.
extern const std::string_view kRegistryInventoryScript;
extern const std::string_view kAppxInventoryScript;

// The lower-case names of the vendor's own consumer Store applications.
extern const std::array<std::string_view, 51> first_party_store_apps;

// True when the publisher names the operating-system vendor.
bool is_platform_signer(std::string_view publisher);
// True for runtimes, frameworks, drivers, updates, SDKs and shell parts. `key`
// is the registry key of a registry row, the package full name of a Store row.
bool is_platform_component(std::string_view name, std::string_view key);
// The trimmed, lower-cased Store name equals an entry or begins with one and ".".
bool is_first_party_store_name(std::string_view name);

// The rows of a script's answer: the member "Rows" of an object (an array,
// or any other value taken as a list of one). No object or no "Rows": no
// rows. A row that does not decode fails the list with "rows parse: " + why.
Result<std::vector<RegApp>> registry_rows(const JsonValue& answer);
Result<std::vector<AppxRow>> appx_rows(const JsonValue& answer);

// One row as an application; none when its name or its key is empty.
std::optional<InstalledApp> app_from_registry(const RegApp& row);
std::optional<InstalledApp> app_from_appx(const AppxRow& row);

// Sorts stably by the lower-cased name, then the path, both byte by byte; drops an application whose path equals the one kept before
// it, and keeps the first kInventoryAppsMax.
void order_inventory(std::vector<InstalledApp>& apps);

// The overview from the two scripts' answers (runner results), with
// `scanned_at` as its time. Failures become the notes of the record.
SoftwareOverview inventory_from(const Result<JsonValue>& registry, const Result<JsonValue>& appx,
                                std::string scanned_at);

// Runs both scripts (90 s, then 60 s) and assembles the overview. Blocking.
SoftwareOverview installed_software_inventory();

// The record answered when the inventory worker does not return one.
SoftwareOverview overview_worker_failed();
// installed_software_inventory on the blocking pool; the worker-failure
// record when the task ends without a record.
SoftwareOverview software_overview_task();

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable software_scripts();

}  // namespace velk::care

template <>
struct velk::json::RecordShape<velk::care::RegApp> {
  using T = velk::care::RegApp;
  static constexpr std::string_view name = "RegApp";
  static constexpr auto fields =
      std::tuple{optional_field("Name", &T::name),
                 optional_field("Version", &T::version),
                 optional_field("Key", &T::key),
                 optional_field("InstallLocation", &T::installLocation),
                 optional_field("EstimatedKb", &T::estimatedKb),
                 optional_field("Publisher", &T::publisher)};
};

template <>
struct velk::json::RecordShape<velk::care::AppxRow> {
  using T = velk::care::AppxRow;
  static constexpr std::string_view name = "AppxRow";
  static constexpr auto fields =
      std::tuple{optional_field("Name", &T::name),
                 optional_field("PackageFullName", &T::packageFullName),
                 optional_field("Version", &T::version),
                 optional_field("InstallLocation", &T::installLocation),
                 optional_field("Publisher", &T::publisher)};
};

template <>
struct velk::json::EnumWords<velk::care::InventoryGroup> {
  using E = velk::care::InventoryGroup;
  static constexpr std::string_view name = "InventoryGroup";
  static constexpr std::array words = {std::pair{E::FirstParty, std::string_view{"firstParty"}},
                                       std::pair{E::PlatformComponent, std::string_view{"platformComponent"}},
                                       std::pair{E::ThirdParty, std::string_view{"thirdParty"}}};
};

template <>
struct velk::json::RecordShape<velk::care::InstalledApp> {
  using T = velk::care::InstalledApp;
  static constexpr std::string_view name = "InstalledApp";
  static constexpr auto fields =
      std::tuple{field("name", &T::name),       field("path", &T::path),     field("bundleId", &T::bundleId),
                 field("version", &T::version), field("sizeMb", &T::sizeMb), field("inventoryGroup", &T::inventoryGroup)};
};

template <>
struct velk::json::RecordShape<velk::care::HomebrewStatus> {
  using T = velk::care::HomebrewStatus;
  static constexpr std::string_view name = "HomebrewStatus";
  static constexpr auto fields = std::tuple{field("installed", &T::installed), field("prefix", &T::prefix),
                                            field("doctor", &T::doctor), field("outdated", &T::outdated),
                                            field("note", &T::note)};
};

template <>
struct velk::json::RecordShape<velk::care::SoftwareOverview> {
  using T = velk::care::SoftwareOverview;
  static constexpr std::string_view name = "SoftwareOverview";
  static constexpr auto fields =
      std::tuple{field("apps", &T::apps), field("homebrew", &T::homebrew), field("updates", &T::updates),
                 field("scannedAt", &T::scannedAt), optional_field("discoveryError", &T::discoveryError)};
};

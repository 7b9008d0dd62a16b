/*
 * Builds the list of installed software from two PowerShell scans, one of the Uninstall registry
 * keys and one of the AppX packages. Each answer is decoded into rows, and each usable row becomes
 * an InstalledApp with a prefixed path and an inventory group. The merged list is then sorted, rid
 * of neighbouring repeats and capped. A source that fails leaves a note and does not stop the
 * other; the notes become the discovery error only when no application was found at all.
 */
#include "care/software/software.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "dispatch/runtime.h"
#include "support/clock.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::care {
namespace {

// Each entry is one test on the lower-cased text; the list matches when any does.
enum class Test : std::uint8_t { Contains, StartsWith, ContainsBoth };
// `b` is read by ContainsBoth alone. Patterns must be written in lower case, because the text is
// lower-cased before the test and the patterns are not.
struct Rule {
  Test test;
  std::string_view a;
  std::string_view b = {};
};

// The two parts may stand anywhere in the text and in either order.
constexpr Rule both(std::string_view a, std::string_view b) { return Rule{Test::ContainsBoth, a, b}; }
constexpr Rule starts(std::string_view a) { return Rule{Test::StartsWith, a}; }
constexpr Rule has(std::string_view a) { return Rule{Test::Contains, a}; }

// Runtimes, frameworks, drivers, updates and SDKs, by name.
constexpr std::array kComponentNameRules = {
    has("redistributable"), has(" runtime"), has("webview2 runtime"), has("visual c++"), has("vc++"),
    has("universal c runtime"), has("universal crt"), has("directx"), has("driver package"), has("drivers"),
    has("driver framework"), has("feature on demand"), has("windows feature"), has("msix framework"),
    has("support library"), has("support package"),
    has("asp.net core"),
    starts("update for "), starts("security update"), starts("hotfix for"),
    has("servicing stack"), has("cumulative update"), has("feature update"), has("microsoft edge update"),
    has("update helper"), has("windows software development kit"), has("windows sdk"), has("windows assessment"),
    has("windows app runtime"), has("windows app sdk"), has("windows runtime"), has("vc_redist"), has("vcredist"),
    has("vclibs"), has("net.native"), has("ui.xaml"),
    both("(kb", ")"), has("kb articles")};

// A .NET name counts with one of these words beside it.
constexpr std::array<std::string_view, 3> kDotNetNames = {".net", "dotnet", "asp.net"};
// Words match as substrings, so "package" satisfies "pack". "asp.net" is in both lists, so a name
// that holds it counts without a second word.
constexpr std::array<std::string_view, 6> kDotNetWords = {"runtime", "framework", "pack", "hosting", "desktop runtime",
                                                          "asp.net"};

// The same kinds of component, by registry key or package full name.
constexpr std::array kComponentKeyRules = {has("\\kb"),   has("_kb"),     has("vcredist"), has("vc_redist"),
                                           has("netfx"),  has("dotnet"),  has("vclibs"),   has("net.native"),
                                           has("windowsappruntime"), has("ui.xaml"), has("directx")};

// Shell and system applications, by name.
constexpr std::array kShellAppRules = {
    has("brokerexperience"), has("cloudexperiencehost"), has("shell experience"), has("shellexperiencehost"),
    has("startmenuexperiencehost"), has("peopleexperiencehost"), has("lockapp"), has("accountcontrol"),
    has("aad.brokerplugin"), has("windows.immersivecontrolpanel"), has("bioenrollment"), has("capturepicker"),
    has("apprep.chxapp"), has("parentalcontrols"), has("assignedaccess"),
    both("calling", "shellapp"),
    has("cbspreview"), has("ecapp"), has("narrative"), has("parentialcontrols"), has("pinningconfirmation"),
    has("secondarytileexperience"), has("windowsinternetexplorer"), has("windows.filepicker"),
    has("windows.fileexplorer"), has("windows.cloud"), has("windows.devhome"), has("services.store"),
    has("languageexperiencepack"), has("hepimageextension"), has("heifimageextension"), has("vp9videoextensions"),
    has("webmediaextensions"), has("webpimageextension"), has("rawimageextension"), has("mpeg2videoextension"),
    has("av1videoextension"), has("edge.gameassist"),
    both("winget", "source")};

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool any_rule(std::string_view text, std::span<const Rule> rules) {
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    switch (r.test) {
      case Test::Contains: return contains(text, r.a);
      case Test::StartsWith: return text.starts_with(r.a);
      case Test::ContainsBoth: return contains(text, r.a) && contains(text, r.b);
    }
    // Each enumerator returns above; this line only serves a value outside the enum.
    return false;
  });
}

bool any_of_words(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

// The vendor's Store publisher ids, as the end of a full name or between "_".
bool has_vendor_publisher_id(std::string_view full_name_lower) {
  // The id must end the name or be followed by "_". A plain substring test would also accept a
  // longer id that merely begins with the same characters. The ids are lower case, so the caller
  // must lower-case the name first.
  for (std::string_view id : {std::string_view{"_8wekyb3d8bbwe"}, std::string_view{"_cw5n1h2txyewy"}}) {
    if (full_name_lower.ends_with(id) || contains(full_name_lower, std::string(id) + "_")) return true;
  }
  return false;
}

std::string lower_trimmed(std::string_view text) { return to_lower_full(trim_white_space(text)); }

// Only a missing version becomes the dash; an empty string stays empty.
std::string version_text(const std::optional<std::string>& v) { return v ? *v : std::string("\xE2\x80\x94"); }

// EstimatedSize in KiB as MiB with one decimal, half away from zero.
double size_mb(const std::optional<double>& kb) {
  if (!kb) return 0;
  // For example, 1587 KiB is 1.5498 MiB, and 15.498 rounds to 15, giving 1.5. Anything under 51.2
  // KiB rounds to 0, the same figure as a missing size.
  return std::round(*kb / 1024.0 * 10.0) / 10.0;
}

// Reads the "Rows" member of an answer. An answer that is not an object, or has no such member,
// counts as an empty list and not as a failure. A value that is not an array is treated as a
// single row.
template <class Row>
Result<std::vector<Row>> rows_of(const JsonValue& answer) {
  if (!answer.is_object()) return std::vector<Row>{};
  const JsonValue* rows = answer.find_last("Rows");
  if (rows == nullptr) return std::vector<Row>{};
  Result<std::vector<Row>> out = rows->is_array() ? json::decode<std::vector<Row>>(*rows)
                                                  : json::decode<std::vector<Row>>(JsonValue::array({*rows}));
  if (!out) return err("rows parse: " + out.error());
  return out;
}

// Decodes one source's answer into applications, or records its note.
template <class Row>
void add_source(const Result<JsonValue>& answer, std::string_view run_failed, std::string_view parse_failed,
                std::optional<InstalledApp> (*to_app)(const Row&), std::vector<InstalledApp>& apps,
                std::vector<std::string>& notes) {
  if (!answer) {
    notes.push_back(std::string(run_failed) + answer.error());
    return;
  }
  auto rows = rows_of<Row>(*answer);
  // The rows are decoded as one list, so a failure here loses the whole source and leaves only its
  // note.
  if (!rows) {
    notes.push_back(std::string(parse_failed) + rows.error());
    return;
  }
  for (const Row& row : *rows) {
    // Rows that `to_app` refuses are dropped without a note.
    if (auto app = to_app(row)) apps.push_back(std::move(*app));
  }
}

HomebrewStatus homebrew_not_applicable() {
  HomebrewStatus h;
  h.note = std::string(kHomebrewNote);
  return h;
}

}  // namespace

// Reads the machine and user hives, each directly and under WOW6432Node, and skips entries with no
// display name or marked as system components. The provider path is cut to drive form, so
// "...HKEY_LOCAL_MACHINE\SOFTWARE\X" becomes "HKLM:\SOFTWARE\X". Text fields are cast to strings
// and so arrive empty when missing, while a missing size stays null and later reads as 0. The
// result must keep the name "Rows", which rows_of looks up.
const std::string_view kRegistryInventoryScript = R"PS($ErrorActionPreference = 'SilentlyContinue'
$ProgressPreference = 'SilentlyContinue'
$paths = @(
  'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\*',
  'HKLM:\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\*',
  'HKCU:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\*',
  'HKCU:\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\*'
)
$rows = @()
foreach ($p in $paths) {
  foreach ($e in @(Get-ItemProperty -Path $p)) {
    if ([string]::IsNullOrWhiteSpace([string]$e.DisplayName)) { continue }
    if ($e.SystemComponent -eq 1) { continue }
    $key = [string]$e.PSPath
    if ($key -match 'HKEY_LOCAL_MACHINE\\(.+)$') { $key = 'HKLM:\' + $Matches[1] }
    elseif ($key -match 'HKEY_CURRENT_USER\\(.+)$') { $key = 'HKCU:\' + $Matches[1] }
    $kb = $null
    if ($null -ne $e.EstimatedSize) { $kb = [double]$e.EstimatedSize }
    $rows += [pscustomobject]@{
      Name = [string]$e.DisplayName
      Version = [string]$e.DisplayVersion
      Key = $key
      InstallLocation = [string]$e.InstallLocation
      EstimatedKb = $kb
      Publisher = [string]$e.Publisher
    }
  }
}
[pscustomobject]@{ Rows = @($rows) })PS";

// Lists the packages of the current user, without frameworks and resource packages. No size is
// collected, which is why Store applications show 0.
const std::string_view kAppxInventoryScript = R"PS($ErrorActionPreference = 'SilentlyContinue'
$ProgressPreference = 'SilentlyContinue'
$rows = @()
foreach ($p in @(Get-AppxPackage -ErrorAction SilentlyContinue)) {
  if ($p.IsFramework -or $p.IsResourcePackage) { continue }
  $rows += [pscustomobject]@{
    Name = [string]$p.Name
    PackageFullName = [string]$p.PackageFullName
    Version = [string]$p.Version
    InstallLocation = [string]$p.InstallLocation
    Publisher = [string]$p.Publisher
  }
}
[pscustomobject]@{ Rows = @($rows) })PS";

// Entries must be lower case, since the lookup lower-cases only the package name. The array length
// has to change with the list: a surplus entry does not compile, and a missing one leaves an empty
// view at the end.
const std::array<std::string_view, 51> first_party_store_apps = {
    "microsoft.windowscalculator", "microsoft.windows.photos", "microsoft.photos", "microsoft.windowsstore",
    "microsoft.storepurchaseapp", "microsoft.microsoftedge", "microsoft.edge", "microsoft.office", "microsoft.todos",
    "microsoft.windowsnotepad", "microsoft.paint", "microsoft.windowsterminal", "microsoft.powerautomate",
    "microsoft.powertoys", "microsoft.xbox", "microsoft.gamingapp", "microsoft.zunemusic", "microsoft.zunevideo",
    "clipchamp.clipchamp", "microsoft.microsoftsolitairecollection", "microsoft.bingweather", "microsoft.bingnews",
    "microsoft.bingsports", "microsoft.bingsearch", "microsoft.yourphone", "microsoft.skypeapp", "microsoftteams",
    "microsoft.onedrive", "microsoft.outlookforwindows", "microsoft.windowscamera", "microsoft.screensketch",
    "microsoft.gethelp", "microsoft.getstarted", "microsoft.windowsmaps", "microsoft.windowsfeedbackhub",
    "microsoft.microsoftstickynotes", "microsoft.copilot", "microsoft.windowscommunicationsapps", "microsoft.people",
    "microsoft.windowsalarms", "microsoft.windowsoundrecorder", "microsoft.microsoft3dviewer",
    "microsoft.mixedreality.portal", "microsoft.whiteboard", "microsoft.remotedsesktop", "microsoft.remotehel",
    "microsoft.windows.cortana", "microsoft.54998198104", "microsoft.microsoftofficehub",
    "microsoft.windows.photos.mediafiletranscode", "microsoft.desktopappinstaller"};

// Accepts two forms of publisher: a certificate subject, where the "o=" or "cn=" part may stand
// anywhere, and the plain text of a registry entry, which must begin with the company name. Bare
// "microsoft" must be the whole text, so "Microsoft Partner Ltd" does not pass. An empty publisher
// is never the platform's.
bool is_platform_signer(std::string_view publisher) {
  const std::string p = lower_trimmed(publisher);
  if (p.empty()) return false;
  return contains(p, "o=microsoft corporation") || contains(p, "cn=microsoft corporation") ||
         contains(p, "cn=microsoft windows") || p.starts_with("microsoft corporation") ||
         p.starts_with("microsoft windows") || p == "microsoft";
}

// Judges by name and key only and does not look at the publisher. The two callers in this file
// establish the vendor first, so another maker's driver package stays ThirdParty even though
// "drivers" would match here.
bool is_platform_component(std::string_view name, std::string_view key) {
  const std::string n = to_lower_full(name);
  const std::string k = to_lower_full(key);
  if (any_rule(n, kComponentNameRules)) return true;
  if (any_of_words(n, kDotNetNames) && any_of_words(n, kDotNetWords)) return true;
  return any_rule(k, kComponentKeyRules) || any_rule(n, kShellAppRules);
}

bool is_first_party_store_name(std::string_view name) {
  const std::string n = lower_trimmed(name);
  return std::any_of(first_party_store_apps.begin(), first_party_store_apps.end(), [&](std::string_view entry) {
    // A longer name matches only when a dot follows the entry: "microsoft.office" covers
    // "microsoft.office.onenote" but not "microsoft.officelens". The size test comes first so that
    // the index stays inside the text.
    return n == entry || (n.size() > entry.size() && n.starts_with(entry) && n[entry.size()] == '.');
  });
}

Result<std::vector<RegApp>> registry_rows(const JsonValue& answer) { return rows_of<RegApp>(answer); }
Result<std::vector<AppxRow>> appx_rows(const JsonValue& answer) { return rows_of<AppxRow>(answer); }

// A row without a name or key gives no application, since the key is what identifies it.
std::optional<InstalledApp> app_from_registry(const RegApp& row) {
  if (!row.name || row.name->empty() || !row.key || row.key->empty()) return std::nullopt;
  const std::string publisher = row.publisher.value_or(std::string());
  InstalledApp app;
  app.name = *row.name;
  // The prefix names the source, so a registry path can never equal a Store path when repeats are
  // removed.
  app.path = "reg:" + *row.key;
  // Holds the publisher for registry rows and falls back to the key when there is none, so it is
  // not unique.
  app.bundleId = publisher.empty() ? *row.key : publisher;
  app.version = version_text(row.version);
  app.sizeMb = size_mb(row.estimatedKb);
  if (!is_platform_signer(publisher)) {
    app.inventoryGroup = InventoryGroup::ThirdParty;
  } else {
    app.inventoryGroup =
        is_platform_component(*row.name, *row.key) ? InventoryGroup::PlatformComponent : InventoryGroup::FirstParty;
  }
  return app;
}

std::optional<InstalledApp> app_from_appx(const AppxRow& row) {
  const std::string name = row.name.value_or(std::string());
  const std::string full = row.packageFullName.value_or(std::string());
  if (name.empty() || full.empty()) return std::nullopt;
  // Either sign is enough, so a package whose publisher text is missing or unfamiliar is still
  // recognised by the id in its full name.
  const bool vendor = is_platform_signer(row.publisher.value_or(std::string())) ||
                      has_vendor_publisher_id(lower_trimmed(full));
  InstalledApp app;
  // The suffix is part of the name from here on and takes part in the sort, but the group checks
  // below use the bare name.
  app.name = name + " (Store)";
  app.path = "appx:" + full;
  app.bundleId = full;
  app.version = version_text(row.version);
  app.sizeMb = 0;
  if (!vendor) {
    app.inventoryGroup = InventoryGroup::ThirdParty;
  } else if (is_platform_component(name, full)) {
    // Tested before the list of known applications, so a component pattern wins over a listed
    // name.
    app.inventoryGroup = InventoryGroup::PlatformComponent;
  } else {
    // A vendor package that is not on the list falls to PlatformComponent. Registry rows go the
    // other way: there, a vendor entry that matches no component rule is FirstParty.
    app.inventoryGroup = is_first_party_store_name(name) ? InventoryGroup::FirstParty : InventoryGroup::PlatformComponent;
  }
  return app;
}

// Sorts by lower-cased name, then by path, removes repeats and applies the cap, in that order.
void order_inventory(std::vector<InstalledApp>& apps) {
  if (apps.size() < 2) return;
  // Lower-case each name once, not once per comparison.
  std::vector<std::pair<std::string, InstalledApp>> keyed;
  keyed.reserve(apps.size());
  for (InstalledApp& app : apps) {
    std::string key = to_lower_full(app.name);
    keyed.emplace_back(std::move(key), std::move(app));
  }
  // The path as second key puts rows with the same name and path side by side, where the loop
  // below can find them. The sort is stable, so of such rows the one read first is kept.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.path < b.second.path;
  });
  // The elements were moved from above, so they are discarded before the vector is refilled.
  apps.clear();
  for (auto& [key, app] : keyed) {
    // Compares with the last application kept, so a run of equal paths shrinks to one.
    if (!apps.empty() && apps.back().path == app.path) continue;
    apps.push_back(std::move(app));
    // The cut comes after sorting and counts only kept rows, so the list loses its alphabetical
    // end and repeats use up no places.
    if (apps.size() == kInventoryAppsMax) break;
  }
}

SoftwareOverview inventory_from(const Result<JsonValue>& registry, const Result<JsonValue>& appx,
                                std::string scanned_at) {
  std::vector<InstalledApp> apps;
  std::vector<std::string> notes;
  add_source<RegApp>(registry, "Uninstall registry scan failed: ", "Uninstall registry parse failed: ",
                     &app_from_registry, apps, notes);
  add_source<AppxRow>(appx, "AppX scan failed: ", "AppX parse failed: ", &app_from_appx, apps, notes);
  order_inventory(apps);

  SoftwareOverview o;
  o.homebrew = homebrew_not_applicable();
  o.updates = std::string(kUpdatesText);
  // If the registry scan fails but Store applications were found, the note is added to the updates
  // text and the list is shown. If the other source also fails, or simply lists nothing, the same
  // note becomes discoveryError. An error therefore never accompanies a filled list. With no
  // notes, an empty list is a valid result.
  if (!notes.empty()) {
    std::string joined = join(notes, kNoteSeparator);
    if (apps.empty()) {
      o.discoveryError = std::move(joined);
    } else {
      o.updates += "\n\nInventory note: " + joined + " (partial results shown).";
    }
  }
  o.apps = std::move(apps);
  o.scannedAt = std::move(scanned_at);
  return o;
}

// The scans run one after the other, each with its own timeout, so the longest wait is about the
// sum of both. The time is taken once both have ended.
SoftwareOverview installed_software_inventory() {
  const Result<JsonValue> registry = powershell_run(kRegistryInventoryScript, {}, kRegistryScanTimeoutSecs);
  const Result<JsonValue> appx = powershell_run(kAppxInventoryScript, {}, kAppxScanTimeoutSecs);
  return inventory_from(registry, appx, now_rfc3339_exact());
}

// Stands in when the worker gives no result. The application list stays empty and the error is
// always set, so the page cannot take this for a machine without software.
SoftwareOverview overview_worker_failed() {
  SoftwareOverview o;
  o.homebrew.doctor = std::string(kWorkerFailedDoctor);
  o.scannedAt = now_rfc3339_exact();
  o.discoveryError = std::string(kWorkerFailedError);
  return o;
}

SoftwareOverview software_overview_task() {
  auto done = dispatch::run_blocking([] { return installed_software_inventory(); });
  // The result is moved out because `done` is not used again; a failed run turns into an overview,
  // so callers have no error to handle.
  if (done) return std::move(*done);
  return overview_worker_failed();
}

}  // namespace velk::care

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::care::software_scripts() {
  // Lists the same constants that installed_software_inventory runs, so the table and the scripts
  // sent cannot drift apart.
  return {
      product_script("software.registry_inventory", kRegistryInventoryScript, "software_overview"),
      product_script("software.appx_inventory", kAppxInventoryScript, "software_overview"),
  };
}

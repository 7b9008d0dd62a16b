/*
 * Collects three kinds of outside configuration by starting programs and scripts one after
 * another, and turns each answer into ConfigProfile records. Starting a program is kept apart from
 * reading its answer: the reading functions take a Result or plain text, so canned input can drive
 * them. A failed source becomes an ordinary record whose reason tells what went wrong, so one
 * failure does not stop the parts after it. Group policy has the strictest order: private folder,
 * gpresult, check for the report, parsing script, removal of the folder.
 */
#include "posture/config_profiles/config_profiles.h"

#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/fresh_folder.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/base/paths.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/folders.h"
#include "velk/platform/process_identity.h"

namespace velk::posture {
namespace {

namespace fs = std::filesystem;

// The parts run in sequence, so these limits add up: 25 + 20 for group policy, 20 for the registry
// script and 30 for dsregcmd, 95 seconds at worst if each uses its full limit.
constexpr std::uint64_t kGpresultTimeoutSecs = 25;
constexpr std::uint64_t kPolicyScriptTimeoutSecs = 20;
constexpr std::uint64_t kDsregcmdTimeoutSecs = 30;

// Sets removable to false in one place for the records built here. The initialiser is positional,
// so its order must follow the fields of ConfigProfile. The default risk suits everything but a
// join state, which passes its own.
ConfigProfile profile(std::string identifier, std::string display_name, std::string organization,
                      std::vector<std::string> reasons, std::string risk = "low") {
  return ConfigProfile{std::move(identifier), std::move(display_name), std::move(organization), false,
                       std::move(risk),       std::move(reasons)};
}

// Stands for the whole registry part when it fails. It adds the "Unavailable: " lead itself,
// whereas the gpresult and join-state helpers expect the finished sentence.
ConfigProfile registry_unavailable(std::string_view reason) {
  return profile("reg-policies", "Registry policy hives", "Windows", {fmt::format("Unavailable: {}", reason)});
}

// Uses the identifier "dsregcmd", while a status that was read gets "dsregcmd:status", so the two
// outcomes can be told apart without reading the reasons.
ConfigProfile join_state_unavailable(std::string reason) {
  return profile("dsregcmd", "Entra / MDM join state", "Windows", {std::move(reason)});
}

// Treats an absent text and an empty one alike, so an Error of null or "" does not count as a
// failure.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Runs gpresult into `report` and reads what it wrote: the group-policy part.
std::vector<ConfigProfile> group_policy_from_report(const fs::path& report) {
  const std::string report_text = report.string();
  // /x names the XML file to write and /f lets gpresult overwrite an existing one.
  auto run = run_allowlisted_program(system32_dir("gpresult.exe"), {"/x", report_text, "/f"}, kGpresultTimeoutSecs);
  if (!run) {
    return {gpresult_unavailable(
        fmt::format("Unavailable: gpresult /x failed ({}). On workgroup PCs this is often expected.", run.error()))};
  }
  // A true result from stat_path means the report could not be found. Testing this before the
  // script keeps gpresult's own output in the reason and avoids starting PowerShell for a file
  // that is not there.
  platform::FileInfo info;
  if (platform::stat_path(report, info)) {
    return {gpresult_unavailable(fmt::format(
        "Unavailable: gpresult produced no XML. Elevation or domain membership may be required. {}\n{}",
        run->stdout_text, run->stderr_text))};
  }
  // The path travels as a named argument, and the name must stay equal to the $XmlPath the script
  // reads. A failed run and JSON that does not fit GpoWrap both arrive as a failed Result.
  auto answer = powershell_record<GpoWrap>(
      powershell_run(kGroupPolicyScript, {ScriptArg{"XmlPath", report_text}}, kPolicyScriptTimeoutSecs));
  return group_policy_profiles(answer);
}

// Owns the report folder. The work is split off into group_policy_from_report so that each of its
// early returns still comes back here for the removal.
std::vector<ConfigProfile> group_policy_part() {
  auto folder = create_fresh_private_folder(platform::folders().get(platform::KnownFolder::Temp), "ostel-gpresult-");
  if (!folder) {
    return {gpresult_unavailable(fmt::format(
        "Unavailable: gpresult /x failed (no private folder for its report: {}). On workgroup PCs this is often "
        "expected.",
        folder.error()))};
  }
  // With process id 4242 the file is ostel-gpresult-4242.xml. Two runs in one process share that
  // name, so it is the fresh folder that keeps their reports apart.
  const fs::path report = *folder / utf8_path(fmt::format("ostel-gpresult-{}.xml", platform::process_identity().pid()));
  // The records own their strings, so the report can be deleted before they are returned. The
  // outcome of the removal is ignored and does not alter the records.
  std::vector<ConfigProfile> part = group_policy_from_report(report);
  (void)platform::remove_all(*folder);
  return part;
}

}  // namespace

// Matches nodes by local-name() so the XML namespace of the report plays no part. Scope comes from
// the nearest ComputerResults or UserResults ancestor and stays 'Computer/User' if there is
// neither. Blank names and 'Local Group Policy' are left out, and Note is set when no row remains.
// With 'Stop', a cmdlet error lands in the catch block, so the final object is still printed, with
// Error filled.
const std::string_view kGroupPolicyScript = R"PS($ErrorActionPreference = 'Stop'
$rows = @()
$err = $null
$note = $null
try {
  if (-not (Test-Path -LiteralPath $XmlPath)) { throw "XML missing: $XmlPath" }
  [xml]$doc = Get-Content -LiteralPath $XmlPath -Raw
  foreach ($gpo in @($doc.SelectNodes("//*[local-name()='GPO']"))) {
    $nameNode = $gpo.SelectSingleNode(".//*[local-name()='Name']")
    $name = if ($null -ne $nameNode) { $nameNode.InnerText } else { $null }
    $pathNode = $gpo.SelectSingleNode(".//*[local-name()='Path']")
    $link = if ($null -ne $pathNode) { $pathNode.InnerText } else { $null }
    if ([string]::IsNullOrWhiteSpace($name) -or $name -ceq 'Local Group Policy') { continue }
    $scope = 'Computer/User'
    $up = $gpo.ParentNode
    while ($null -ne $up) {
      if ($up.LocalName -eq 'ComputerResults') { $scope = 'Computer'; break }
      if ($up.LocalName -eq 'UserResults') { $scope = 'User'; break }
      $up = $up.ParentNode
    }
    $rows += [pscustomobject]@{ Name = $name; Scope = $scope; Link = $link }
  }
  if ($rows.Count -eq 0) {
    $note = 'gpresult XML parsed; no domain/linked GPO Name nodes (common on workgroup / Boot Camp PCs).'
  }
} catch {
  $err = $_.Exception.Message
}
[pscustomobject]@{ Rows = @($rows); Error = $err; Note = $note })PS";

// Looks at direct subkeys, at most 30 for each hive, and passes over errors and missing hives. The
// hive order matters, because the reader stops after 40 rows: 30 keys in the first hive leave 10
// places for the other three.
const std::string_view kRegistryPolicyScript = R"PS($ErrorActionPreference = 'SilentlyContinue'
$rows = @()
$hives = @(
  @('HKLM:\SOFTWARE\Policies', 'HKLM Policies'),
  @('HKCU:\SOFTWARE\Policies', 'HKCU Policies'),
  @('HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies', 'HKLM Windows Policies'),
  @('HKCU:\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies', 'HKCU Windows Policies')
)
foreach ($hive in $hives) {
  if (-not (Test-Path -LiteralPath $hive[0])) { continue }
  foreach ($key in @(Get-ChildItem -LiteralPath $hive[0] | Select-Object -First 30)) {
    $children = @(Get-ChildItem -LiteralPath $key.PSPath).Count
    $rows += [pscustomobject]@{ Hive = $hive[1]; Name = $key.PSChildName; ChildCount = $children }
  }
}
[pscustomobject]@{ Rows = @($rows); Error = $null })PS";

ConfigProfile gpresult_unavailable(std::string reason) {
  return profile("gpresult", "Group Policy (gpresult)", "Windows", {std::move(reason)});
}

// A part may be empty: no rows and no note give no record at all.
std::vector<ConfigProfile> group_policy_profiles(const Result<GpoWrap>& answer) {
  if (!answer) {
    return {gpresult_unavailable(fmt::format("Unavailable: could not parse gpresult XML ({}).", answer.error()))};
  }
  // An error outranks rows: anything collected before the script failed is dropped, so a partial
  // list is not shown as complete.
  if (present(answer->Error)) {
    return {gpresult_unavailable(fmt::format("Unavailable: XML parse failed ({}).", *answer->Error))};
  }
  std::vector<ConfigProfile> out;
  for (std::size_t i = 0; i < answer->Rows.size() && i < kConfigProfilePartCap; ++i) {
    const GpoRow& row = answer->Rows[i];
    // The default covers an absent name, not an empty one. Rows without a name share the
    // identifier "gpo:GPO", so identifiers need not be unique.
    const std::string name = row.Name.value_or("GPO");
    const std::string link = row.Link.value_or("");
    std::vector<std::string> reasons{fmt::format("Applied GPO ({}) from gpresult XML.", row.Scope.value_or("—"))};
    if (!link.empty()) reasons.push_back("Link/path: " + link);
    reasons.emplace_back("Confirm with the client that this policy is expected for managed devices.");
    out.push_back(profile("gpo:" + name, name, "Group Policy", std::move(reasons)));
  }
  if (answer->Rows.empty() && present(answer->Note)) {
    out.push_back(profile("gpresult-empty", "Group Policy", "Windows", {*answer->Note}));
  }
  return out;
}

std::vector<ConfigProfile> registry_policy_profiles(const Result<RegWrap>& answer) {
  if (!answer) return {registry_unavailable(answer.error())};
  if (present(answer->Error)) return {registry_unavailable(*answer->Error)};
  std::vector<ConfigProfile> out;
  // The index counts rows read, not records made, so skipped rows use up the cap: 40 rows with two
  // unnamed ones give 38 records.
  for (std::size_t i = 0; i < answer->Rows.size() && i < kConfigProfilePartCap; ++i) {
    const RegRow& row = answer->Rows[i];
    if (!present(row.Name)) continue;
    const std::string hive = row.Hive.value_or("Policies");
    out.push_back(profile(
        fmt::format("reg:{}\\{}", hive, *row.Name), fmt::format("{} · {}", hive, *row.Name), "Registry Policies",
        {fmt::format("Policy key present under {} (≈{} child entries).", hive, row.ChildCount.value_or(0)),
         "Registry policy keys are not removed by VELK — review in gpedit/MDM if unexpected."}));
  }
  return out;
}

// The line feed keeps an unterminated last line of standard output from running into the first
// line of standard error. The exit code is not consulted here; the text alone decides.
ConfigProfile join_state_profile(const Result<ProgramOutput>& run) {
  if (!run) {
    return join_state_unavailable(
        fmt::format("Unavailable: dsregcmd /status failed ({}). Degraded — do not invent join state.", run.error()));
  }
  return join_state_from_text(run->stdout_text + "\n" + run->stderr_text);
}

// Keeps the lines with known keys in the order of the text, in their original spelling, and adds
// an explanation after those that matter.
ConfigProfile join_state_from_text(std::string_view text) {
  // Compared whole with a lower-cased key, so entries must be written in lower case.
  static constexpr std::string_view kJoinKeys[] = {"azureadjoined", "enterprisejoined", "domainjoined",
                                                   "workplacejoined", "deviceid", "tenantid",
                                                   "tenantname",    "mdmurl",           "mdmtierurl",
                                                   "joinerror"};
  std::vector<std::string> reasons;
  std::string risk = "low";
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim_white_space(line.substr(0, colon));
    const std::string_view value = trim_white_space(line.substr(colon + 1));
    if (key.empty() || value.empty()) continue;
    const std::string k = to_lower_ascii(key);
    bool retained = false;
    for (std::string_view known : kJoinKeys) retained = retained || k == known;
    if (!retained) continue;

    const std::string v = to_lower_ascii(value);
    reasons.push_back(fmt::format("{}: {}", key, value));
    // Of the retained keys, joinerror is the one this matches. Once raised, the risk stays
    // "medium" whatever later lines say.
    if (k.find("error") != std::string::npos && !v.empty() && v != "none") {
      reasons.emplace_back("JoinError present — verify Entra/MDM health with the client.");
      risk = "medium";
    }
    if (k == "azureadjoined" && v == "yes") {
      reasons.emplace_back("Device reports Azure AD / Entra joined.");
    } else if (k == "mdmurl" && v.size() >= 4 && v.starts_with("http")) {
      reasons.emplace_back("MDM enrollment URL present — device appears MDM-managed.");
    }
  }
  // Has to come before the closing reason is added, since after that the list could not be empty.
  if (reasons.empty()) {
    return join_state_unavailable(
        "dsregcmd /status returned no recognised join keys — Unavailable (parse-degraded). Raw output was empty or "
        "unrecognised.");
  }
  reasons.emplace_back("Parsed from dsregcmd /status text only — confirm unexpected join/MDM state with the client.");
  return profile("dsregcmd:status", "Entra ID / MDM join", "dsregcmd", std::move(reasons), risk);
}

std::vector<ConfigProfile> config_profiles_from(std::vector<ConfigProfile> group_policy,
                                                std::vector<ConfigProfile> registry_policy, ConfigProfile join_state) {
  std::vector<ConfigProfile> out = std::move(group_policy);
  // Moves the records out one by one; registry_policy keeps its size but its elements are spent.
  out.insert(out.end(), std::make_move_iterator(registry_policy.begin()),
             std::make_move_iterator(registry_policy.end()));
  out.push_back(std::move(join_state));
  return out;
}

std::vector<ConfigProfile> config_profiles_windows() {
  // The three parts always run, one after another, in this order.
  std::vector<ConfigProfile> group_policy = group_policy_part();
  std::vector<ConfigProfile> registry_policy = registry_policy_profiles(
      powershell_record<RegWrap>(powershell_run(kRegistryPolicyScript, {}, kPolicyScriptTimeoutSecs)));
  ConfigProfile join_state =
      join_state_profile(run_allowlisted_program(system32_dir("dsregcmd.exe"), {"/status"}, kDsregcmdTimeoutSecs));
  return config_profiles_from(std::move(group_policy), std::move(registry_policy), std::move(join_state));
}

}  // namespace velk::posture

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::posture::config_profile_scripts() {
  // Registers the same constants that the collectors run. XmlPath here must agree with the name
  // passed in group_policy_from_report.
  return {
      product_script("config_profiles.group_policy", kGroupPolicyScript, "security_config_profiles", {{"XmlPath", "C:\\Users\\tech\\AppData\\Local\\Temp\\ostel-gpresult-1\\report.xml"}}),
      product_script("config_profiles.registry_policy", kRegistryPolicyScript, "security_config_profiles"),
  };
}

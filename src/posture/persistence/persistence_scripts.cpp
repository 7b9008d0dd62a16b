// The PowerShell scripts of the two autostart inventories. Each collection
// script gathers its entries in a list and prints {ok = true, Items = list};
// errors inside a script skip the entry or the source quietly.
#include <string>

#include "posture/persistence/persistence_audit.h"

namespace velk::posture {

namespace {

// The two preferences come before the first command, so that non-terminating errors and progress
// records stay quiet from the start; a terminating error still needs a try block where it can
// occur. $items is a generic List because its Add returns nothing, whereas a call that returned a
// value would leak it into the pipeline and so into the answer. $providerProperties names the
// properties that Get-ItemProperty attaches to what it reads from a registry key; the registry
// loops skip them, or PSPath and the others would be taken for values of the key.
#define VELK_PS_HEAD                                     \
  "$ErrorActionPreference = 'SilentlyContinue'\n"        \
  "$ProgressPreference = 'SilentlyContinue'\n"           \
  "$items = New-Object System.Collections.Generic.List[object]\n" \
  "$providerProperties = @('PSPath', 'PSParentPath', 'PSChildName', 'PSDrive', 'PSProvider')\n"

// Has to be the last statement of a script, because this object is what the script leaves on the
// pipeline as its result. Items is the key that script_items looks up, and the entries in it carry
// the keys Source, Path, Label, Program, RunAtLoad and KeepAlive. When nothing was gathered the
// list is empty but ok is still true, which keeps an empty source apart from a failed run.
#define VELK_PS_PRINT_ITEMS "[pscustomobject]@{ ok = $true; Items = $items }\n"

// The eight Run and RunOnce keys.
#define VELK_PS_RUN_KEYS                                                                                         \
  "$runKeys = @(\n"                                                                                               \
  "  @('HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run', 'HKLM Run'),\n"                                \
  "  @('HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce', 'HKLM RunOnce'),\n"                        \
  "  @('HKLM:\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run', 'HKLM-Wow64 Run'),\n"             \
  "  @('HKLM:\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce', 'HKLM-Wow64 RunOnce'),\n"     \
  "  @('HKCU:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run', 'HKCU Run'),\n"                                \
  "  @('HKCU:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce', 'HKCU RunOnce'),\n"                        \
  "  @('HKCU:\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run', 'HKCU-Wow64 Run'),\n"             \
  "  @('HKCU:\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce', 'HKCU-Wow64 RunOnce')\n"      \
  ")\n"                                                                                                           \
  "foreach ($rk in $runKeys) {\n"                                                                                 \
  "  $key = $rk[0]; $source = $rk[1]\n"                                                                           \
  "  if (-not (Test-Path -LiteralPath $key)) { continue }\n"                                                      \
  "  $props = Get-ItemProperty -LiteralPath $key\n"                                                               \
  "  if ($null -eq $props) { continue }\n"                                                                        \
  "  foreach ($p in $props.PSObject.Properties) {\n"                                                              \
  "    if ($providerProperties -contains $p.Name) { continue }\n"                                                 \
  "    $value = [string]$p.Value\n"                                                                               \
  "    if ([string]::IsNullOrWhiteSpace($value)) { continue }\n"                                                  \
  "    $items.Add([pscustomobject]@{ Source = $source; Path = ($key + '\\' + $p.Name); Label = [string]$p.Name; " \
  "Program = $value; RunAtLoad = $true; KeepAlive = $false })\n"                                                  \
  "  }\n"                                                                                                         \
  "}\n"

// The user's and the common Startup folder; shortcuts by their target.
#define VELK_PS_STARTUP_FOLDERS                                                                                  \
  "$shell = $null\n"                                                                                              \
  "try { $shell = New-Object -ComObject WScript.Shell } catch {}\n"                                               \
  "foreach ($folder in @([Environment]::GetFolderPath('Startup'), [Environment]::GetFolderPath('CommonStartup'))) {\n" \
  "  if ([string]::IsNullOrWhiteSpace($folder) -or -not (Test-Path -LiteralPath $folder)) { continue }\n"        \
  "  foreach ($f in @(Get-ChildItem -LiteralPath $folder -Force)) {\n"                                            \
  "    if ($f.Name -ieq 'desktop.ini') { continue }\n"                                                            \
  "    $program = $f.FullName\n"                                                                                  \
  "    if (($f.Extension -ieq '.lnk' -or $f.Extension -ieq '.url') -and $null -ne $shell) {\n"                    \
  "      try {\n"                                                                                                 \
  "        $target = [string]$shell.CreateShortcut($f.FullName).TargetPath\n"                                    \
  "        if (-not [string]::IsNullOrWhiteSpace($target)) { $program = $target }\n"                              \
  "      } catch {}\n"                                                                                            \
  "    }\n"                                                                                                       \
  "    $items.Add([pscustomobject]@{ Source = 'StartupFolder'; Path = $f.FullName; Label = $f.Name; "            \
  "Program = $program; RunAtLoad = $true; KeepAlive = $false })\n"                                                \
  "  }\n"                                                                                                         \
  "}\n"

// The Task Manager startup states: first byte 0 or 2 enabled, 1 or 3
// disabled, anything else skipped; HKCU before HKLM for each scope.
#define VELK_PS_STARTUP_APPROVED                                                                                 \
  "$approved = New-Object System.Collections.Generic.List[object]\n"                                              \
  "foreach ($scope in @('Run', 'Run32', 'StartupFolder')) {\n"                                                    \
  "  foreach ($hive in @('HKCU:', 'HKLM:')) {\n"                                                                  \
  "    $key = $hive + '\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\' + $scope\n"   \
  "    if (-not (Test-Path -LiteralPath $key)) { continue }\n"                                                    \
  "    $props = Get-ItemProperty -LiteralPath $key\n"                                                             \
  "    if ($null -eq $props) { continue }\n"                                                                      \
  "    foreach ($p in $props.PSObject.Properties) {\n"                                                            \
  "      if ($providerProperties -contains $p.Name -or [string]::IsNullOrWhiteSpace($p.Name)) { continue }\n"    \
  "      $bytes = $null\n"                                                                                        \
  "      try { $bytes = [byte[]]$p.Value } catch { continue }\n"                                                  \
  "      if ($null -eq $bytes -or $bytes.Length -lt 1) { continue }\n"                                            \
  "      $flag = [int]$bytes[0]\n"                                                                                \
  "      if ($flag -eq 0 -or $flag -eq 2) { $enabled = $true } elseif ($flag -eq 1 -or $flag -eq 3) { "          \
  "$enabled = $false } else { continue }\n"                                                                       \
  "      $approved.Add([pscustomobject]@{ Name = [string]$p.Name; Scope = $scope; Enabled = $enabled; "          \
  "Flag = $flag })\n"                                                                                             \
  "    }\n"                                                                                                       \
  "  }\n"                                                                                                         \
  "}\n"

// Extracts the associated icon of the file $iconPath as base64 PNG into
// $iconBase64 (null on failure).
#define VELK_PS_ICON_OF_PATH                                                   \
  "    $iconBase64 = $null\n"                                                  \
  "    try {\n"                                                                \
  "      $icon = [System.Drawing.Icon]::ExtractAssociatedIcon($iconPath)\n"    \
  "      if ($null -ne $icon) {\n"                                             \
  "        $bitmap = $icon.ToBitmap()\n"                                       \
  "        $stream = New-Object System.IO.MemoryStream\n"                      \
  "        $bitmap.Save($stream, [System.Drawing.Imaging.ImageFormat]::Png)\n" \
  "        $iconBase64 = [Convert]::ToBase64String($stream.ToArray())\n"       \
  "        $stream.Dispose(); $bitmap.Dispose(); $icon.Dispose()\n"            \
  "      }\n"                                                                  \
  "    } catch { $iconBase64 = $null }\n"

}  // namespace

// Prints $approved under Items, and its records have the keys Name, Scope, Enabled and Flag
// instead of the entry keys, so they suit startup_approved_map and not read_script_item. The
// shared head is needed for the error preference and $providerProperties; its $items stays empty
// here. A binary value that begins with 03 gives Flag 3 and Enabled false, while one that begins
// with 06 reaches the else branch and leaves no record. A name present in both hives gives two
// records, and the map settles which one counts.
const std::string_view kStartupApprovedScript =
    "# Autostart: the Task Manager startup states (StartupApproved)\n" VELK_PS_HEAD VELK_PS_STARTUP_APPROVED
    "[pscustomobject]@{ ok = $true; Items = $approved }\n";

namespace {

// Path joins the key and the value name, so a value Sync in the user's Run key gives a path ending
// in \CurrentVersion\Run\Sync with the source HKCU Run. The source texts are more than captions:
// persistence_kind derives the kind from them and the row label shows them in brackets, so
// renaming one affects both. Get-ItemProperty expands values of type REG_EXPAND_SZ, so their
// variables arrive resolved; a plain string keeps its %NAME%, and such an executable is then not
// examined.
constexpr std::string_view kRunKeysScript =
    "# Autostart source: run_keys\n" VELK_PS_HEAD VELK_PS_RUN_KEYS VELK_PS_PRINT_ITEMS;

// Program starts as the file's own full path and is replaced only by a shortcut target that is not
// blank. An entry is therefore still listed when the target is blank, when reading the shortcut
// throws or when WScript.Shell cannot be created. Only TargetPath is read, so the arguments of a
// shortcut do not show up in Program. -Force includes hidden files, which is why desktop.ini has
// to be skipped by name. Label keeps the extension, as in App.lnk.
constexpr std::string_view kStartupFoldersScript =
    "# Autostart source: startup_folders\n" VELK_PS_HEAD VELK_PS_STARTUP_FOLDERS VELK_PS_PRINT_ITEMS;

constexpr std::string_view kScheduledTasksScript =
    "# Autostart source: scheduled_tasks\n" VELK_PS_HEAD
    "foreach ($t in @(Get-ScheduledTask)) {\n"
    "  if ([string]$t.State -eq 'Disabled') { continue }\n"
    "  $triggers = (@($t.Triggers) | ForEach-Object { [string]$_.CimClass.CimClassName }) -join ','\n"
    "  if ($triggers -notmatch 'Boot|Logon|Session|Registration') { continue }\n"
    "  $actions = @()\n"
    "  foreach ($a in @($t.Actions)) {\n"
    "    if ($a.Execute) { $actions += ([string]$a.Execute + ' ' + [string]$a.Arguments).Trim() }\n"
    "    else { $actions += [string]$a }\n"
    "  }\n"
    "  $taskPath = [string]$t.TaskPath\n"
    "  if ($taskPath.EndsWith('\\')) { $taskPath = $taskPath.Substring(0, $taskPath.Length - 1) }\n"
    "  $id = $taskPath + '\\' + [string]$t.TaskName\n"
    "  $items.Add([pscustomobject]@{ Source = 'ScheduledTask'; Path = $id; Label = $id; "
    "Program = ($actions -join ' | '); RunAtLoad = $true; KeepAlive = $false })\n"
    "}\n" VELK_PS_PRINT_ITEMS;

// Select-Object takes the first 200 automatic services in the order the CIM query returns them,
// which bounds the answer; later ones are not listed. A stopped automatic service is still an
// entry, since RunAtLoad is fixed to true, and KeepAlive merely tells whether it was running at
// that moment. Path is built from the service name, which is unique on a machine, and Label from
// the display name: Spooler gives the path Service\Spooler and the label Print Spooler.
constexpr std::string_view kServicesScript =
    "# Autostart source: services\n" VELK_PS_HEAD
    "$auto = @(Get-CimInstance -ClassName Win32_Service | Where-Object { $_.StartMode -eq 'Auto' } | "
    "Select-Object -First 200)\n"
    "foreach ($s in $auto) {\n"
    "  $items.Add([pscustomobject]@{ Source = 'Service'; Path = ('Service\\' + [string]$s.Name); "
    "Label = [string]$s.DisplayName; Program = [string]$s.PathName; RunAtLoad = $true; "
    "KeepAlive = ([string]$s.State -eq 'Running') })\n"
    "}\n" VELK_PS_PRINT_ITEMS;

// Program means something different in each of the three loops: the query text of a filter, the
// command line of a consumer, and 'filter -> consumer' for a binding. A query such as SELECT *
// FROM ... yields the executable SELECT, which is a relative name and so is not examined as a
// file. Consumers are read from CommandLineEventConsumer alone, so a consumer of another class
// shows up only through its binding. Bindings share one fixed label, which leaves Path as the
// field that tells them apart.
constexpr std::string_view kWmiScript =
    "# Autostart source: wmi\n" VELK_PS_HEAD
    "foreach ($f in @(Get-CimInstance -Namespace 'root\\subscription' -ClassName __EventFilter)) {\n"
    "  $items.Add([pscustomobject]@{ Source = 'WmiEventFilter'; Path = ('root\\subscription\\' + [string]$f.Name); "
    "Label = [string]$f.Name; Program = [string]$f.Query; RunAtLoad = $true; KeepAlive = $true })\n"
    "}\n"
    "foreach ($c in @(Get-CimInstance -Namespace 'root\\subscription' -ClassName CommandLineEventConsumer)) {\n"
    "  $items.Add([pscustomobject]@{ Source = 'WmiEventConsumer'; "
    "Path = ('root\\subscription\\CommandLineEventConsumer\\' + [string]$c.Name); Label = [string]$c.Name; "
    "Program = [string]$c.CommandLineTemplate; RunAtLoad = $true; KeepAlive = $true })\n"
    "}\n"
    "foreach ($b in @(Get-CimInstance -Namespace 'root\\subscription' -ClassName __FilterToConsumerBinding)) {\n"
    "  $binding = [string]$b.Filter + ' -> ' + [string]$b.Consumer\n"
    "  $items.Add([pscustomobject]@{ Source = 'WmiBinding'; "
    "Path = ('root\\subscription\\__FilterToConsumerBinding\\' + $binding); Label = 'FilterToConsumerBinding'; "
    "Program = $binding; RunAtLoad = $true; KeepAlive = $true })\n"
    "}\n" VELK_PS_PRINT_ITEMS;

constexpr std::string_view kWin32StartupScript =
    "# Autostart source: win32_startup\n" VELK_PS_HEAD
    "foreach ($c in @(Get-CimInstance -ClassName Win32_StartupCommand)) {\n"
    "  $location = [string]$c.Location\n"
    "  if ([string]::IsNullOrWhiteSpace($location)) { $path = 'Win32_StartupCommand\\' + [string]$c.Name }\n"
    "  else {\n"
    "    if ($location.EndsWith('\\')) { $location = $location.Substring(0, $location.Length - 1) }\n"
    "    $path = $location + '\\' + [string]$c.Name\n"
    "  }\n"
    "  $items.Add([pscustomobject]@{ Source = 'Win32_StartupCommand'; Path = $path; Label = [string]$c.Name; "
    "Program = [string]$c.Command; RunAtLoad = $true; KeepAlive = $false })\n"
    "}\n" VELK_PS_PRINT_ITEMS;

}  // namespace

// The sources in the order the audit goes through them, each with the name used in its failure
// notes, its script and its time limit in seconds. The order carries meaning: of two equal entries
// the earlier one is kept, so win32_startup comes last and yields to the more specific sources.
// The later places are also the ones skipped when the overall deadline runs out. The limits add up
// to 140 seconds, so a source added here lengthens the worst case and changes what a slow machine
// gets to see.
const std::array<PersistenceSource, 6>& persistence_sources() {
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference. The third opening brace begins the first element; the two before it belong to
  // std::array and the plain array inside it.
  static const std::array<PersistenceSource, 6> sources = {{{"run_keys", kRunKeysScript, 25},
                                                            {"startup_folders", kStartupFoldersScript, 20},
                                                            {"scheduled_tasks", kScheduledTasksScript, 30},
                                                            {"services", kServicesScript, 25},
                                                            {"wmi", kWmiScript, 20},
                                                            {"win32_startup", kWin32StartupScript, 20}}};
  return sources;
}

// $PathsJson is passed in as a script argument and holds a JSON array of paths. The ForEach-Object
// { $_ } unrolls that array, because Windows PowerShell's ConvertFrom-Json emits it as one object
// and the loop would otherwise run once with the whole list. The loop variable must be called
// $iconPath, the name the icon macro reads, and the macro resets $iconBase64 so a failed file
// cannot inherit the icon before it. Paths without an icon get no key, and if System.Drawing does
// not load, Icons is empty while ok stays true.
const std::string_view kPersistenceIconScript =
    "# Autostart: icons of startup applications\n"
    "$ErrorActionPreference = 'SilentlyContinue'\n"
    "$ProgressPreference = 'SilentlyContinue'\n"
    "$paths = @()\n"
    "try { $paths = @(ConvertFrom-Json -InputObject $PathsJson | ForEach-Object { $_ }) } catch { $paths = @() }\n"
    "$icons = [ordered]@{}\n"
    "$drawing = $true\n"
    "try { Add-Type -AssemblyName System.Drawing -ErrorAction Stop } catch { $drawing = $false }\n"
    "if ($drawing) {\n"
    "  foreach ($entry in $paths) {\n"
    "    $iconPath = [string]$entry\n"
    "    if ([string]::IsNullOrWhiteSpace($iconPath) -or -not (Test-Path -LiteralPath $iconPath)) { continue }\n"
    VELK_PS_ICON_OF_PATH
    "    if ($null -ne $iconBase64) { $icons[$iconPath] = $iconBase64 }\n"
    "  }\n"
    "}\n"
    "[pscustomobject]@{ ok = $true; Icons = [pscustomobject]$icons }\n";

// Executables are taken with the script's own rule, only drive paths
// (never a server's share, a device or a name looked up in a working
// folder), at most 40 distinct ones.
const std::string_view kStartupApplicationsScript =
    "# Startup applications: Run keys, Startup folders, states, signatures and icons\n" VELK_PS_HEAD
    VELK_PS_RUN_KEYS VELK_PS_STARTUP_FOLDERS VELK_PS_STARTUP_APPROVED
    "$taken = New-Object System.Collections.Generic.List[string]\n"
    "$seen = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::OrdinalIgnoreCase)\n"
    "foreach ($it in $items) {\n"
    "  $command = ([string]$it.Program).Trim()\n"
    "  $exe = ''\n"
    "  $close = -1\n"
    "  if ($command.StartsWith('\"')) { $close = $command.IndexOf('\"', 1) }\n"
    "  if ($close -gt 1) { $exe = $command.Substring(1, $close - 1) }\n"
    "  elseif ($command.Length -gt 0) { $exe = (($command -split '\\s+')[0]).Trim('\"') }\n"
    "  if ([string]::IsNullOrWhiteSpace($exe)) { continue }\n"
    "  if ($exe -notmatch '^([\\\\/][\\\\/]\\?[\\\\/])?[A-Za-z]:[\\\\/]' -or $exe -match '%[^%]+%') { continue }\n"
    "  if (-not (Test-Path -LiteralPath $exe)) { continue }\n"
    "  if ($seen.Contains($exe)) { continue }\n"
    "  [void]$seen.Add($exe)\n"
    "  $taken.Add($exe)\n"
    "  if ($seen.Count -ge 40) { break }\n"
    "}\n"
    "$signatures = [ordered]@{}\n"
    "$icons = [ordered]@{}\n"
    "$drawing = $true\n"
    "try { Add-Type -AssemblyName System.Drawing -ErrorAction Stop } catch { $drawing = $false }\n"
    "foreach ($iconPath in $taken) {\n"
    "  try {\n"
    "    $sig = Get-AuthenticodeSignature -LiteralPath $iconPath\n"
    "    if ($null -ne $sig) {\n"
    "      $publisher = $null\n"
    "      if ($sig.SignerCertificate) { $publisher = [string]$sig.SignerCertificate.Subject }\n"
    "      $signatures[$iconPath] = [pscustomobject]@{ Status = [string]$sig.Status; Publisher = $publisher }\n"
    "    }\n"
    "  } catch {}\n"
    "  if ($drawing) {\n"
    VELK_PS_ICON_OF_PATH
    "    if ($null -ne $iconBase64) { $icons[$iconPath] = $iconBase64 }\n"
    "  }\n"
    "}\n"
    "[pscustomobject]@{ ok = $true; Items = $items; Approved = $approved; Signatures = [pscustomobject]$signatures; "
    "Icons = [pscustomobject]$icons }\n";

#undef VELK_PS_HEAD
#undef VELK_PS_PRINT_ITEMS
#undef VELK_PS_RUN_KEYS
#undef VELK_PS_STARTUP_FOLDERS
#undef VELK_PS_STARTUP_APPROVED
#undef VELK_PS_ICON_OF_PATH

}  // namespace velk::posture

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::posture::persistence_scripts() {
  // A script added to persistence_sources needs its own line here as well, since the table is
  // written out by hand and not derived from that array. The last text is
  // security_startup_applications for the combined script and security_persistence_audit for the
  // other eight. The icon script is the one entry with an argument, and its sample value is a JSON
  // array with one path, the shape that script parses. The body can name the constants of the
  // unnamed namespace because the function belongs to velk::posture, even though it is defined
  // outside the namespace block.
  return {
      product_script("persistence.startup_approved", kStartupApprovedScript, "security_persistence_audit"),
      product_script("persistence.run_keys", kRunKeysScript, "security_persistence_audit"),
      product_script("persistence.startup_folders", kStartupFoldersScript, "security_persistence_audit"),
      product_script("persistence.scheduled_tasks", kScheduledTasksScript, "security_persistence_audit"),
      product_script("persistence.services", kServicesScript, "security_persistence_audit"),
      product_script("persistence.wmi", kWmiScript, "security_persistence_audit"),
      product_script("persistence.win32_startup", kWin32StartupScript, "security_persistence_audit"),
      product_script("persistence.icons", kPersistenceIconScript, "security_persistence_audit", {{"PathsJson", "[\"C:\\Program Files\\Example\\app.exe\"]"}}),
      product_script("persistence.startup_applications", kStartupApplicationsScript, "security_startup_applications"),
  };
}

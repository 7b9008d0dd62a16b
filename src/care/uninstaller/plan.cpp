/*
 * Plans what an application leaves behind and moves chosen leftovers to quarantine. uninstall_plan
 * asks PowerShell for the name and install location, turns the name into match tokens, looks for
 * matching folders under the usual roots and adds scheduled tasks and services as advisory rows.
 * Folder proposals go through push_leftover_item, which holds the refusals for system, user and
 * product folders. The merged list is sorted by size, cut and totalled. Later reclaim_leftovers
 * takes paths, drops the advisory ones and passes the rest to the quarantine module.
 */
#include "care/uninstaller/plan.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include "diagnostics/hardware_health/rows_wrap.h"
#include "posture/persistence/persistence_item.h"
#include "quarantine/path_guard/path_guard.h"
#include "quarantine/sets/sets.h"
#include "support/env.h"
#include "support/paths.h"
#include "velk/base/bytes.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folders.h"

namespace velk::care {

namespace fs = std::filesystem;

// Answers with the same four keys in both branches. -ErrorAction Stop is needed because a missing
// key would otherwise raise no terminating error under SilentlyContinue, and the catch that fills
// Error would not run.
const std::string_view kRegistryMetaScript =
    "$ErrorActionPreference = 'SilentlyContinue'\n"
    "try {\n"
    "  $p = Get-ItemProperty -LiteralPath $Key -ErrorAction Stop\n"
    "  [pscustomobject]@{ Name = [string]$p.DisplayName; Publisher = [string]$p.Publisher; "
    "InstallLocation = [string]$p.InstallLocation; Error = $null }\n"
    "} catch {\n"
    "  [pscustomobject]@{ Name = $null; Publisher = $null; InstallLocation = $null; Error = $_.Exception.Message }\n"
    "}";

// A package that is not found gives null fields, so uninstall_plan keeps the full package name it
// set beforehand.
const std::string_view kAppxMetaScript =
    "$ErrorActionPreference = 'SilentlyContinue'\n"
    "$p = Get-AppxPackage -ErrorAction SilentlyContinue | Where-Object { $_.PackageFullName -eq $Full } | "
    "Select-Object -First 1\n"
    "if ($null -eq $p) {\n"
    "  [pscustomobject]@{ Name = $null; Publisher = $null; InstallLocation = $null; Error = 'AppX not found' }\n"
    "} else {\n"
    "  [pscustomobject]@{ Name = [string]$p.Name; Publisher = [string]$p.Publisher; "
    "InstallLocation = [string]$p.InstallLocation; Error = $null }\n"
    "}";

// Contains compares literally, so characters such as * or [ in the needle have no wildcard
// meaning. @() keeps Rows an array even for a single hit, which is the shape rows_of expects.
const std::string_view kTaskQueryScript =
    "$ErrorActionPreference = 'SilentlyContinue'\n"
    "$n = $Needle.ToLowerInvariant()\n"
    "$rows = @(Get-ScheduledTask -ErrorAction SilentlyContinue | Where-Object { "
    "([string]$_.TaskName).ToLowerInvariant().Contains($n) -or ([string]$_.TaskPath).ToLowerInvariant().Contains($n) } | "
    "Select-Object -First 15 | ForEach-Object { [pscustomobject]@{ TaskPath = [string]$_.TaskPath; "
    "TaskName = [string]$_.TaskName } })\n"
    "[pscustomobject]@{ Rows = $rows }";

// Matches the service's name or display name. PathName comes along so that the folder of its
// executable can be proposed.
const std::string_view kServiceQueryScript =
    "$ErrorActionPreference = 'SilentlyContinue'\n"
    "$n = $Needle.ToLowerInvariant()\n"
    "$rows = @(Get-CimInstance Win32_Service -ErrorAction SilentlyContinue | Where-Object { "
    "([string]$_.Name).ToLowerInvariant().Contains($n) -or ([string]$_.DisplayName).ToLowerInvariant().Contains($n) } | "
    "Select-Object -First 15 | ForEach-Object { [pscustomobject]@{ Name = [string]$_.Name; "
    "DisplayName = [string]$_.DisplayName; PathName = [string]$_.PathName } })\n"
    "[pscustomobject]@{ Rows = $rows }";

namespace {

// Limits in seconds for each script. A plan runs one lookup and at most two queries, so they add
// up to 20 + 45 + 45 = 110 for a registry entry and 120 for an AppX package.
constexpr std::uint64_t kRegistryLookupSecs = 20;
constexpr std::uint64_t kAppxLookupSecs = 30;
constexpr std::uint64_t kQuerySecs = 45;

constexpr std::string_view kInstallWhy = "InstallLocation from Uninstall registry / AppX.";
constexpr std::string_view kTaskWhy =
    "Scheduled task name/path matches app \xE2\x80\x94 advisory only (not a quarantine file path; remove via Task "
    "Scheduler if the client agrees).";
constexpr std::string_view kServiceFolderWhy =
    "Service ImagePath parent under Program Files \xE2\x80\x94 review before quarantine.";

struct PlanRoot {
  std::string_view variable;
  std::string_view why;
};
// Roots are visited in this order. The size sort is stable, so among folders of equal size the
// earlier root stays ahead.
constexpr std::array<PlanRoot, 5> kPlanRoots = {{
    {"ProgramFiles", "Program Files folder name matches app (weaker \xE2\x80\x94 review)."},
    {"ProgramFiles(x86)", "Program Files (x86) folder name matches app (weaker \xE2\x80\x94 review)."},
    {"ProgramData", "ProgramData folder name matches app."},
    {"APPDATA", "Roaming AppData folder name matches app."},
    {"LOCALAPPDATA", "Local AppData folder name matches app."},
}};

std::string lower(std::string_view text) { return to_lower_full(text); }

// For comparison only: "C:/Program Files/App" becomes "c:\program files\app". Paths put into the
// plan keep their own spelling.
std::string windows_form(std::string_view display) {
  std::string out = lower(display);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The parent folder of a Windows or native path text, split at its last
// separator; nothing when there is none or nothing before it.
std::optional<std::string> parent_text(std::string_view path) {
  // "C:\Apps\Foo\foo.exe" is cut at the last backslash and gives "C:\Apps\Foo".
  const std::size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  return std::string(path.substr(0, cut));
}

std::string attribution_of(std::string_view app_name, std::string_view bundle_id) {
  return std::string(app_name) + " (" + std::string(bundle_id) + ")";
}

// Accepts a bare array or an object with Rows. A failed run and an answer that does not decode
// both give an empty list, so a broken query shortens the advice but does not stop the plan.
template <class Row>
std::vector<Row> rows_of(const Result<JsonValue>& answer) {
  std::vector<Row> rows;
  if (!answer) return rows;
  if (answer->is_array()) {
    auto decoded = json::decode<std::vector<Row>>(*answer);
    if (decoded) rows = std::move(decoded).value();
  } else if (auto wrap = diagnostics::decode_rows_wrap<Row>(*answer)) {
    rows = std::move(wrap->Rows);
  }
  // Holds the limit here too, whatever number of rows the script returned.
  if (rows.size() > kAdvisoryRows) rows.resize(kAdvisoryRows);
  return rows;
}

// The words of a lower-case text: its runs of letters and digits.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  char32_t c = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // next_utf8 moves `i` past one character, so its bytes are those from `start` up to `i`.
    // Copying that range keeps letters of several bytes whole.
    next_utf8(text, i, c);
    if (is_unicode_alphanumeric(c)) {
      word.append(text.substr(start, i - start));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Whether the words of `token` stand as a run of whole words in `name`.
bool holds_words(const std::vector<std::string>& name, const std::vector<std::string>& token) {
  // An empty token would match at the first position of every name. With whole words,
  // {"foo","bar"} is found in {"my","foo","bar","data"} but not in {"foobar"}.
  if (token.empty() || token.size() > name.size()) return false;
  for (std::size_t at = 0; at + token.size() <= name.size(); ++at) {
    if (std::equal(token.begin(), token.end(), name.begin() + static_cast<std::ptrdiff_t>(at))) return true;
  }
  return false;
}

// The tokens a folder's name is matched with: the whole name and the name
// without blanks, never its first word alone when it has more (a vendor's
// folder is shared by its applications), and none shorter than three
// characters.
std::vector<std::vector<std::string>> folder_match_words(const std::vector<std::string>& tokens) {
  std::vector<std::vector<std::string>> out;
  // The highest word count among the tokens, needed before the second loop can tell a first word
  // from a complete one-word name. "Alpha Editor" yields "Alpha", "Alpha Editor" and
  // "AlphaEditor": "Alpha" is dropped because another token starts with "alpha ", while
  // "alphaeditor" stays.
  std::size_t longest = 0;
  for (const std::string& token : tokens) longest = std::max(longest, words_of(lower(token)).size());
  for (const std::string& token : tokens) {
    std::vector<std::string> words = words_of(lower(token));
    // Counts the bytes of all words without the blanks, so "7 z" has 2 and is dropped while "7
    // zip" has 4 and stays.
    std::size_t letters = 0;
    for (const std::string& w : words) letters += w.size();
    if (letters < 3) continue;
    if (words.size() == 1 && longest > 1 && std::any_of(tokens.begin(), tokens.end(), [&](const std::string& other) {
          return lower(other).starts_with(words.front() + " ");
        })) {
      continue;  // the first word of a longer name
    }
    out.push_back(std::move(words));
  }
  return out;
}

// Where the user keeps their own files, and the folders that hold it: the
// profile and its known folders, drive roots, and the product's own stores.
bool user_or_product_folder(const fs::path& path) {
  if (!path.has_relative_path() || path.parent_path() == path) return true;  // a root
  if (quarantine::is_product_store_path(path_utf8(path))) return true;
  std::vector<fs::path> own;
  auto& known = platform::folders();
  // The home folder is taken from two sources, and either may be empty. An empty one is skipped,
  // since joining "Documents" to it would give a relative path.
  for (const fs::path& profile : {paths::user_home_dir(), known.get(platform::KnownFolder::UserProfile)}) {
    if (profile.empty()) continue;
    own.push_back(profile);
    for (std::string_view name : {"Documents", "Desktop", "Downloads", "Pictures", "Music", "Videos", "OneDrive"}) {
      own.push_back(profile / utf8_path(name));
    }
  }
  // Windows lets users move these folders out of the profile, so their actual places are added to
  // the names assumed above.
  own.push_back(known.get(platform::KnownFolder::Downloads));
  own.push_back(known.get(platform::KnownFolder::Desktop));
  if (auto one_drive = env_value("OneDrive"); one_drive && !one_drive->empty()) own.push_back(utf8_path(*one_drive));
  // Normalising is purely textual: it resolves "." and ".." but follows no links.
  const std::string form = windows_form(path_utf8(path.lexically_normal()));
  auto trimmed = [](std::string text) {
    while (text.size() > 1 && text.back() == '\\') text.pop_back();
    return text;
  };
  const std::string candidate = trimmed(form);
  for (const fs::path& folder : own) {
    const std::string f = trimmed(windows_form(path_utf8(folder.lexically_normal())));
    if (f.empty()) continue;
    // The folder itself, or one above it.
    if (f == candidate || (f.starts_with(candidate) && (candidate.back() == '\\' || f[candidate.size()] == '\\'))) {
      return true;
    }
  }
  return false;
}

// Adds the folders directly under each plan root whose names hold one of the tokens as whole
// words. When no token survives folder_match_words nothing matches, so the list is left as it was.
void match_root_folders(std::vector<ReclaimItem>& list, const std::vector<std::string>& tokens,
                        const std::string& attribution) {
  const std::vector<std::vector<std::string>> lowered = folder_match_words(tokens);
  const auto& shared = shared_folder_names();
  for (const PlanRoot& root : kPlanRoots) {
    const std::optional<std::string> value = env_value(root.variable);
    if (!value || value->empty() || !platform::is_local_absolute_path(*value)) continue;
    const fs::path folder = utf8_path(*value);
    // Counts matches rather than listed entries, so many unrelated folders in a root do not use up
    // the limit.
    std::size_t handed = 0;
    std::vector<fs::path> matches;
    platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& entry) {
      const std::string name = utf8_lossy(path_utf8(entry.name));
      const std::string name_lower = lower(name);
      const std::vector<std::string> name_words = words_of(name_lower);
      const bool matched = std::any_of(lowered.begin(), lowered.end(), [&](const std::vector<std::string>& token) {
        return holds_words(name_words, token);
      });
      if (!matched || name.size() < 3) return true;
      // A shared folder is never one application's leftover, though an
      // application's own folder may begin with a shared word.
      if (std::find(shared.begin(), shared.end(), name_lower) != shared.end()) return true;
      matches.push_back(folder / entry.name);
      return ++handed < kPlanEntriesPerRoot;
    });
    // Runs after the listing has ended, because push_leftover_item measures whole trees and may
    // still refuse a path.
    for (const fs::path& path : matches) push_leftover_item(list, path, root.why, attribution);
  }
}

// Tasks and services are recorded with the prefixes "task:" and "service:" in place of a file path
// and with size 0. reclaimable_paths recognises the same prefixes, so the two have to change
// together.
void advisory_rows(std::vector<ReclaimItem>& advisory, const std::string& needle, const std::string& attribution) {
  const std::vector<ScriptArg> args{{"Needle", needle}};
  for (const TaskRow& row : task_rows(powershell_run(kTaskQueryScript, args, kQuerySecs))) {
    advisory.push_back(ReclaimItem{"task:" + row.TaskPath.value_or("") + row.TaskName.value_or(""), 0, attribution,
                                   std::string(kTaskWhy)});
  }
  for (const ServiceRow& row : service_rows(powershell_run(kServiceQueryScript, args, kQuerySecs))) {
    if (auto exe = service_image_path(row.PathName.value_or(""))) {
      // "program files" is searched as a part of the path, so "Program Files (x86)" qualifies as
      // well. This row carries a real path without a prefix and can be reclaimed, hence the detour
      // through push_leftover_item.
      if (auto parent = parent_text(*exe);
          parent && platform::is_local_absolute_path(*parent) && lower(*parent).find("program files") != std::string::npos) {
        push_leftover_item(advisory, utf8_path(*parent), kServiceFolderWhy, attribution);
      }
    }
    // Added whether or not a folder was proposed for the service.
    advisory.push_back(ReclaimItem{"service:" + row.Name.value_or(""), 0, attribution,
                                   "Service '" + row.DisplayName.value_or("") +
                                       "' matches app name \xE2\x80\x94 advisory only (not a quarantine file path)."});
  }
}

}  // namespace

// Names are stored in lower case, so callers have to lower theirs before comparing. The list is
// built once, on first use, and its views point at literals.
const std::vector<std::string_view>& shared_folder_names() {
  static const std::vector<std::string_view> names = {
      "microsoft", "windows", "packages", "temp",  "tmp",          "cache",
      "nvidia",    "intel",   "amd",      "common files", "modifiablewindowsapps", "windowsapps"};
  return names;
}

// "Alpha Editor (Store)" loses its suffix and gives "Alpha", "Alpha Editor" and "AlphaEditor".
// Case is kept; callers lower the tokens where they need to. A name without letters or digits
// gives no tokens at all.
std::vector<std::string> app_match_tokens(std::string_view name) {
  std::string text = utf8_lossy(name);
  std::string_view trimmed = trim_unicode_white_space(text);
  while (trimmed.ends_with(" (Store)")) trimmed.remove_suffix(8);
  // Every character that is not a letter or digit is a blank; runs of
  // blanks are one.
  const std::string n = join(words_of(trimmed), " ");
  std::vector<std::string> tokens;
  if (n.empty()) return tokens;
  tokens.push_back(n);
  const std::string_view first = std::string_view(n).substr(0, n.find(' '));
  // Short first words such as "The" or "Foo" would match too widely, so four bytes are the
  // minimum. For a one-word name this repeats the full name, which the duplicate removal below
  // takes out.
  if (first.size() > 3) tokens.emplace_back(first);
  std::string joined;
  for (char ch : n) {
    if (ch != ' ') joined.push_back(ch);
  }
  tokens.push_back(std::move(joined));
  // std::unique only removes neighbours, so sorting comes first. The order also matters to
  // uninstall_plan, which takes the front token: the first word sorts before the longer tokens it
  // begins, and a blank sorts before letters and digits, so "Foo Bar" precedes "FooBar".
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

// The gate for folder proposals: a path that is missing, unreadable, already in `list` or refused
// is dropped without notice. Callers cannot tell from the call whether a row was added.
void push_leftover_item(std::vector<ReclaimItem>& list, const fs::path& path, std::string_view why,
                        std::string_view attribution) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (platform::entry_kind(path, kind) || kind == platform::EntryKind::Missing) return;
  std::string display = path_utf8(path);
  // Compares the exact text, and the first row wins. An install location pushed before the root
  // search thus keeps its own reason when the same folder matches by name.
  if (std::any_of(list.begin(), list.end(), [&](const ReclaimItem& item) { return item.path == display; })) return;
  const std::string form = windows_form(display);
  // The fragments are lower case with backslashes to fit windows_form, and are searched anywhere
  // in the path, so folders below them are refused too.
  for (std::string_view refused : {"\\windows\\system32", "\\windows\\syswow64", "\\ostel\\quarantine"}) {
    if (form.find(refused) != std::string::npos) return;
  }
  // Never the user's own folders, a drive root or the product's stores.
  if (user_or_product_folder(path)) return;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  budgeted_tree_size(path, size, count, kPlanFolderFiles);
  list.push_back(ReclaimItem{std::move(display), size, std::string(attribution), std::string(why)});
}

// `name` has to be the variable the script reads, Key or Full. A failed run and an answer that
// does not fit Meta both come back as a failed Result.
Result<Meta> run_lookup_script(std::string_view script, std::string_view name, std::string_view value,
                               std::uint64_t timeout_secs) {
  return powershell_record<Meta>(
      powershell_run(script, {ScriptArg{std::string(name), std::string(value)}}, timeout_secs));
}

std::vector<TaskRow> task_rows(const Result<JsonValue>& answer) { return rows_of<TaskRow>(answer); }
std::vector<ServiceRow> service_rows(const Result<JsonValue>& answer) { return rows_of<ServiceRow>(answer); }

std::optional<std::string> service_image_path(std::string_view path_name) {
  // A service's PathName is a command line that may hold quotes and arguments, so the executable
  // has to be taken out of it first.
  return posture::executable_from_command(path_name);
}

// Reads "appx:" plus a package full name, or a registry key with or without "reg:". The two kinds
// differ when the lookup fails: an AppX plan goes on with the full name, a registry plan ends
// without proposals.
UninstallPlan uninstall_plan(std::string_view app_path) {
  UninstallPlan plan;
  plan.appPath = std::string(app_path);
  plan.note = std::string(kPlanNote);
  std::optional<std::string> install_location;
  if (app_path.size() >= 5 && (app_path.starts_with("appx:") || app_path.starts_with("AppX:"))) {
    const std::string full(app_path.substr(5));
    // Set before the lookup, so both fields hold something useful if the script fails or finds no
    // package.
    plan.bundleId = full;
    plan.appName = full;
    if (auto meta = run_lookup_script(kAppxMetaScript, "Full", full, kAppxLookupSecs)) {
      if (meta->Name) plan.appName = *meta->Name;
      if (meta->InstallLocation && !meta->InstallLocation->empty()) install_location = meta->InstallLocation;
    }
  } else {
    // Only the leading "reg:" is removed: "reg:HKLM:\SOFTWARE\X" becomes "HKLM:\SOFTWARE\X", the
    // path form that PowerShell reads.
    const std::string key(app_path.starts_with("reg:") ? app_path.substr(4) : app_path);
    auto meta = run_lookup_script(kRegistryMetaScript, "Key", key, kRegistryLookupSecs);
    if (!meta || (meta->Error && !meta->Error->empty())) {
      // The entry is gone (as it is once its uninstaller ran) or unreadable:
      // there is no name to match, so nothing is proposed.
      plan.appName = "Unknown";
      plan.bundleId = key;
      return plan;
    }
    // The script's [string] cast turns an absent DisplayName into an empty text rather than null,
    // so both are tested before falling back to the key.
    plan.appName = (meta->Name && !meta->Name->empty()) ? *meta->Name : key;
    plan.bundleId = meta->Publisher.value_or("");
    if (meta->InstallLocation && !meta->InstallLocation->empty()) install_location = meta->InstallLocation;
  }
  const std::string attribution = attribution_of(plan.appName, plan.bundleId);

  std::vector<ReclaimItem> files;
  // A location that is not a local absolute path names no folder here.
  if (install_location && platform::is_local_absolute_path(*install_location)) {
    push_leftover_item(files, utf8_path(*install_location), kInstallWhy, attribution);
  }
  const std::vector<std::string> tokens = app_match_tokens(plan.appName);
  match_root_folders(files, tokens, attribution);
  std::vector<ReclaimItem> advisory;
  // The needle is searched inside task and service names, where fewer than four bytes would hit
  // too much. For "Alpha Editor" it is "Alpha".
  if (!tokens.empty() && tokens.front().size() >= 4) advisory_rows(advisory, tokens.front(), attribution);

  // Advisory rows go behind the folders. Since the sort is stable and tasks and services have size
  // 0, they end up last and are the first to fall to the cut below.
  files.insert(files.end(), std::make_move_iterator(advisory.begin()), std::make_move_iterator(advisory.end()));
  std::stable_sort(files.begin(), files.end(),
                   [](const ReclaimItem& a, const ReclaimItem& b) { return a.sizeBytes > b.sizeBytes; });
  if (files.size() > kPlanLeftovers) files.resize(kPlanLeftovers);
  for (const ReclaimItem& item : files) {
    // Summed after the cut, so the total covers exactly the rows returned. The saturating add
    // stops at the maximum instead of wrapping around to a small number.
    plan.totalBytes = bin::sat_add(plan.totalBytes, item.sizeBytes);
  }
  plan.leftovers = std::move(files);
  return plan;
}

// Keeps the order and any repeats of the input, and removes just the two prefixes that
// advisory_rows writes, since they name no file to move.
std::vector<std::string> reclaimable_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    if (path.starts_with("service:") || path.starts_with("task:")) continue;
    kept.push_back(path);
  }
  return kept;
}

ReclaimResult reclaim_leftovers(const std::vector<std::string>& paths) {
  return quarantine::quarantine_batch_move(reclaimable_paths(paths), "uninstaller", "Smart Uninstaller reclaim");
}

}  // namespace velk::care

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::care::uninstaller_plan_scripts() {
  // Each script is listed with a sample value for the variable it reads. Renaming $Key, $Full or
  // $Needle means changing the script, its call above and this table together.
  return {
      product_script("uninstaller.registry_meta", kRegistryMetaScript, "uninstaller_plan", {{"Key", "HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Example"}}),
      product_script("uninstaller.appx_meta", kAppxMetaScript, "uninstaller_plan", {{"Full", "Example.App_1.0.0.0_x64__8wekyb3d8bbwe"}}),
      product_script("uninstaller.task_query", kTaskQueryScript, "uninstaller_plan", {{"Needle", "example"}}),
      product_script("uninstaller.service_query", kServiceQueryScript, "uninstaller_plan", {{"Needle", "example"}}),
  };
}

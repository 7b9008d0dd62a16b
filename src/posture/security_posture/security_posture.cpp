/*
 * Turns PowerShell answers into two kinds of posture data: the programs that start on their own,
 * and the threats Microsoft Defender has recorded. The autostart script's answer can be read as
 * plain rows, where a failure gives an empty list, or as an inventory, where a failure becomes a
 * visible row. Defender answers go through two steps: the JSON is first read strictly into rows,
 * then the rows become numbered threat hits. The readers keep no state of their own; the hit
 * counter belongs to the caller.
 */
#include "posture/security_posture/security_posture.h"

#include <fmt/format.h>

namespace velk::posture {

// Get-VelkProgram cuts a command line down to its program. A quoted command such as "C:\Program
// Files\App\a.exe" /min gives the text between the quotes. An unquoted one is matched up to the
// first known extension followed by a space or the end, so the space in Program Files does not
// split it; failing that, the first word is taken. PS* properties are skipped because
// Get-ItemProperty adds its own, such as PSPath. The comma before $rows keeps the pipeline from
// unrolling the array.
const std::string_view kPersistenceAuditScript = R"PS($ErrorActionPreference = 'SilentlyContinue'
$rows = @()
function Get-VelkProgram([string]$command) {
  if ([string]::IsNullOrWhiteSpace($command)) { return $null }
  $c = [Environment]::ExpandEnvironmentVariables($command.Trim())
  if ($c.StartsWith('"')) { $end = $c.IndexOf('"', 1); if ($end -gt 1) { return $c.Substring(1, $end - 1) } }
  $m = [regex]::Match($c, '^(.+?\.(exe|com|bat|cmd|ps1|vbs|js|scr))(\s|$)', 'IgnoreCase')
  if ($m.Success) { return $m.Groups[1].Value }
  return ($c -split '\s+')[0]
}
foreach ($key in @('HKLM:\Software\Microsoft\Windows\CurrentVersion\Run', 'HKLM:\Software\Microsoft\Windows\CurrentVersion\RunOnce', 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run', 'HKCU:\Software\Microsoft\Windows\CurrentVersion\RunOnce')) {
  $item = Get-ItemProperty -Path $key
  if ($null -eq $item) { continue }
  foreach ($p in $item.PSObject.Properties) {
    if ($p.Name -like 'PS*') { continue }
    $rows += [pscustomobject]@{ path = ($key + '\' + $p.Name); label = [string]$p.Name; program = (Get-VelkProgram ([string]$p.Value)) }
  }
}
$shell = New-Object -ComObject WScript.Shell
foreach ($dir in @([Environment]::GetFolderPath('Startup'), [Environment]::GetFolderPath('CommonStartup'))) {
  if ([string]::IsNullOrWhiteSpace($dir)) { continue }
  foreach ($f in Get-ChildItem -LiteralPath $dir -File) {
    $target = $null
    if ($f.Extension -ieq '.lnk' -and $null -ne $shell) { $target = $shell.CreateShortcut($f.FullName).TargetPath }
    if ([string]::IsNullOrWhiteSpace($target)) { $target = $f.FullName }
    $rows += [pscustomobject]@{ path = $f.FullName; label = $f.BaseName; program = $target }
  }
}
foreach ($t in Get-ScheduledTask) {
  foreach ($a in $t.Actions) {
    if ([string]::IsNullOrWhiteSpace($a.Execute)) { continue }
    $rows += [pscustomobject]@{ path = ($t.TaskPath + $t.TaskName); label = [string]$t.TaskName; program = (Get-VelkProgram ([string]$a.Execute)) }
  }
}
,$rows)PS";

namespace {

constexpr std::uint64_t kPersistenceAuditTimeoutSecs = 60;

}  // namespace

// A row that does not decode is dropped without stopping the rest. An answer that is neither array
// nor object, null included, gives an empty list.
std::vector<PersistenceRow> persistence_rows_from_json(const JsonValue& value) {
  std::vector<PersistenceRow> rows;
  auto take = [&](const JsonValue& v) {
    auto row = json::decode<PersistenceRow>(v);
    if (row) rows.push_back(std::move(*row));
  };
  if (value.is_array()) {
    for (const JsonValue& v : value.as_array()) take(v);
  } else if (value.is_object()) {
    take(value);
  }
  return rows;
}

// An empty result can mean a failed run as well as no entries. Callers that must tell these apart
// use persistence_inventory, which keeps the error text.
std::vector<PersistenceRow> persistence_audit_windows() {
  auto out = powershell_run(kPersistenceAuditScript, {}, kPersistenceAuditTimeoutSecs);
  if (!out) return {};
  return persistence_rows_from_json(*out);
}

namespace {

// Builds a row that carries a message in place of an autostart entry: the path identifies it, the
// program stays absent and the message is its one reason.
PersistenceItem sentinel_item(std::string_view path, std::string_view risk, std::string reason) {
  return PersistenceItem{std::string(path), "Persistence audit", std::nullopt, std::string(risk), {std::move(reason)}};
}

}  // namespace

// The script's objects hold only path, label and program, so entries read from them have no risk
// and no reasons; rows with a risk word set here are the sentinels.
std::vector<PersistenceItem> persistence_inventory_from(const Result<JsonValue>& answer) {
  if (!answer) {
    return {sentinel_item(kPersistenceAuditSentinel, "medium",
                          "Unavailable: persistence enumeration failed (" + answer.error() +
                              "). No entries invented.")};
  }
  std::vector<PersistenceItem> items;
  auto take = [&](const JsonValue& v) {
    auto item = json::decode<PersistenceItem>(v);
    if (item) items.push_back(std::move(*item));
  };
  if (answer->is_array()) {
    for (const JsonValue& v : answer->as_array()) take(v);
  } else if (answer->is_object()) {
    take(*answer);
  }
  // Reached for an empty answer and also when no row could be decoded. The sentinel stops an empty
  // list from looking like a machine with nothing in autostart.
  if (items.empty()) {
    return {sentinel_item(kPersistenceAuditSentinel, "medium",
                          "Unavailable: persistence enumeration returned no entries. No entries invented.")};
  }
  // Exactly 500 entries pass unchanged. With 501, the last entry is cut and the note takes its
  // place, giving 501 rows again. The cut must come before the push, or the note itself would be
  // removed.
  if (items.size() > kPersistenceInventoryCap) {
    items.resize(kPersistenceInventoryCap);
    items.push_back(sentinel_item(kPersistenceAuditCapSentinel, "low",
                                  fmt::format("Showing first {} entries (risk-sorted). Enumeration was larger \u2014 "
                                              "not truncated silently without this note.",
                                              kPersistenceInventoryCap)));
  }
  return items;
}

std::vector<PersistenceItem> persistence_inventory() {
  return persistence_inventory_from(powershell_run(kPersistenceAuditScript, {}, kPersistenceAuditTimeoutSecs));
}

namespace {

// The history form needs its own record because rows may be arrays read by position. In a
// three-element row the last element is the first-detection time; read with the four-field record,
// it would land in the action.
Result<DefenderRow> read_defender_row(const JsonValue& v, DefenderRowForm form) {
  if (form == DefenderRowForm::WithAction) return json::decode<DefenderRow>(v);
  auto row = json::decode<detail::DefenderHistoryRow>(v);
  if (!row) return err(row.error());
  return DefenderRow{std::move(row->threat_name), std::move(row->resources), std::nullopt,
                     std::move(row->initial_detection)};
}

}  // namespace

// One unreadable row fails the whole query, unlike the autostart readers, which drop it. Null rows
// count as an empty list.
Result<DefenderQuery> defender_query_from_json(const JsonValue& value, DefenderRowForm form) {
  DefenderQuery q;
  const JsonValue* rows = &value;
  if (value.is_object()) {
    // A cmdlet error with text wins over any rows in the same object. An empty Error is ignored
    // and reading goes on.
    if (const JsonValue* e = value.find("Error"); e && e->is_string() && !e->as_string().empty()) {
      q.error = e->as_string();
      return q;
    }
    rows = value.find("Rows");
    if (rows == nullptr) {
      // A lone row, as ConvertTo-Json prints a one-element pipeline.
      if (value.find("ThreatName") == nullptr) return err(std::string("detection query answered no rows"));
      rows = &value;
    }
  }
  auto take = [&](const JsonValue& v) -> Status {
    auto row = read_defender_row(v, form);
    if (!row) return err(row.error());
    q.rows.push_back(std::move(*row));
    return {};
  };
  if (rows->is_array()) {
    for (const JsonValue& v : rows->as_array())
      if (auto st = take(v); !st) return err(st.error());
  } else if (rows->is_object()) {
    if (auto st = take(*rows); !st) return err(st.error());
  } else if (!rows->is_null()) {
    return err(std::string("detection rows are not a list"));
  }
  return q;
}

// Rows without a name are skipped before a number is drawn, so they leave no gap: named, unnamed,
// named uses two numbers.
std::vector<ThreatHit> defender_detections_read(const std::vector<DefenderRow>& rows, std::uint64_t& counter) {
  std::vector<ThreatHit> hits;
  for (const DefenderRow& row : rows) {
    if (!row.threat_name || row.threat_name->empty()) continue;
    ThreatHit h;
    h.id = fmt::format("defender-{}", next_hit_number(counter));
    h.path = row.resources && !row.resources->empty() ? *row.resources : std::string("(no resource path)");
    h.family = *row.threat_name;
    h.severity = "high";
    h.engine = "defender";
    h.rule = "Get-MpThreatDetection";
    // Absent fields print as a dash. Rows read in the history form have no action, so theirs is a
    // dash.
    h.detail = fmt::format("Detection: {}. Action recorded: {}. First seen: {}.", *row.threat_name,
                           row.action.value_or("\u2014"), row.initial_detection.value_or("\u2014"));
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace velk::posture

/*
 * Turns adapter information into a WifiScan and builds the surveyor's fixed records. A scan has
 * two sources, the platform's adapter list or a PowerShell script, and both are brought to the
 * same JSON answer, so wifi_scan_from alone decides the flag and the note. The surveyor functions
 * measure nothing: they fill in texts, the destination table and a timestamp, and leave the
 * measurements unset. The variants for a failed worker take the reason as text and put it in the
 * same record types.
 */
#include "diagnostics/wifi/wifi.h"

#include <fmt/format.h>

#include "diagnostics/identity/identity.h"
#include "support/clock.h"
#include "velk/base/strings.h"

namespace velk::diagnostics {

// Prints one object whose members wifi_scan_from reads by name, so a renamed member must change
// there and in wifi_answer_of too. The Stop preference turns cmdlet errors into exceptions, which
// the catch reports as ok = false. The profile lookup is exempt through SilentlyContinue: an
// adapter without a profile is still reported, with an empty Ssid. Ssid holds the connection
// profile's name, not a value read from the radio.
const std::string_view kWifiScanScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $a = Get-NetAdapter | Where-Object { $_.Status -eq 'Up' -and ($_.InterfaceDescription -match 'Wireless|Wi-?Fi|802\.11|WLAN' -or $_.Name -match 'Wi-?Fi|Wireless') } | Select-Object -First 1
  if ($null -eq $a) {
    [pscustomobject]@{ ok = $true; HasWifi = $false; Alias = ''; Ssid = ''; LinkSpeed = ''; Description = '' }
  } else {
    $ssid = ''
    $p = Get-NetConnectionProfile -InterfaceAlias $a.Name -ErrorAction SilentlyContinue | Select-Object -First 1
    if ($null -ne $p -and $null -ne $p.Name) { $ssid = [string]$p.Name }
    [pscustomobject]@{ ok = $true; HasWifi = $true; Alias = [string]$a.Name; Ssid = $ssid; LinkSpeed = [string]$a.LinkSpeed; Description = [string]$a.InterfaceDescription }
  }
} catch {
  [pscustomobject]@{ ok = $false; __error = [string]$_.Exception.Message }
})ps";

namespace {

// A missing member, or one that is not text, becomes an empty string, so a partial answer still
// gives a note.
std::string text_or_empty(const JsonValue& v, std::string_view key) { return json_text_member(v, key).value_or(""); }

}  // namespace

// List order decides between several adapters that are up. With none up, or an empty list, the
// answer is HasWifi false, as from the script.
JsonValue wifi_answer_of(const std::vector<platform::WirelessAdapter>& adapters) {
  for (const auto& a : adapters) {
    if (!a.up) continue;
    return JsonValue::object({{"ok", true},
                              {"HasWifi", true},
                              {"Alias", a.name},
                              {"Ssid", ""},
                              {"LinkSpeed", a.link_speed},
                              {"Description", a.description}});
  }
  return JsonValue::object(
      {{"ok", true}, {"HasWifi", false}, {"Alias", ""}, {"Ssid", ""}, {"LinkSpeed", ""}, {"Description", ""}});
}

// The checks run from the outside in: the call, then ok, then HasWifi, then the name. Each early
// return leaves supported false and currentSsid empty, so a name in a rejected answer never
// reaches the caller.
WifiScan wifi_scan_from(const Result<JsonValue>& answer) {
  WifiScan s;
  if (!answer) {
    // The timeout is known only from the error text. Lowering it first lets "Timed out" match as
    // well as "timed out".
    s.note = to_lower_ascii(answer.error()).find("timed out") != std::string::npos
                 ? "This check did not complete in time. Nearby networks were not checked."
                 : "We could not read Wi-Fi information. Nearby networks were not checked.";
    return s;
  }
  // An answer that is not an object takes the same path as one without ok.
  const JsonValue* ok = answer->is_object() ? answer->find("ok") : nullptr;
  // Only a JSON true passes; the text "true" or the number 1 counts as a failed query.
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
    s.note = "Unavailable: Wi-Fi query failed. Nearby networks were not checked.";
    return s;
  }
  const JsonValue* has = answer->find("HasWifi");
  if (has == nullptr || !has->is_bool() || !has->as_bool()) {
    s.note = "No active wireless adapter was found. Nearby networks were not checked.";
    return s;
  }
  const std::string alias = text_or_empty(*answer, "Alias");
  const std::string ssid = text_or_empty(*answer, "Ssid");
  const std::string description = text_or_empty(*answer, "Description");
  s.currentSsid = ssid;
  s.supported = !ssid.empty();
  if (!ssid.empty()) {
    // The escapes are the UTF-8 bytes of curly quotes. A hex digit placed directly after one would
    // be read as part of the escape.
    s.note = fmt::format(
        "Current profile \xE2\x80\x9C{}\xE2\x80\x9D on {} ({}, link {}). Signal strength, channel, and nearby "
        "networks were not checked.",
        ssid, alias, description, text_or_empty(*answer, "LinkSpeed"));
  } else {
    s.note = fmt::format(
        "Wireless adapter {} is up ({}) but no profile name was returned. Signal strength, channel, and nearby "
        "networks were not checked.",
        alias, description);
  }
  return s;
}

WifiScan wifi_scan_worker() {
  // Tests whether a list was given, not whether it has entries: an empty one is answered here
  // without starting PowerShell.
  if (auto adapters = platform::network_config().wireless_adapters()) return wifi_scan_from(wifi_answer_of(*adapters));
  return wifi_scan_from(powershell_run(kWifiScanScript, {}, kWifiScanTimeoutSecs));
}

WifiScan wifi_scan_worker_failed() {
  WifiScan s;
  s.note = "Unavailable: Wi-Fi worker failed.";
  return s;
}

std::vector<SurveyDestination> survey_destinations() {
  return {
      {"cloudflare_dns", fmt::format("Cloudflare DNS ({})", kCloudflareDnsHost), std::string(kCloudflareDnsHost),
       std::nullopt, {"latency"}},
      {"google_dns", fmt::format("Google DNS ({})", kGoogleDnsHost), std::string(kGoogleDnsHost), std::nullopt,
       {"latency"}},
      {"quad9_dns", fmt::format("Quad9 DNS ({})", kQuad9DnsHost), std::string(kQuad9DnsHost), std::nullopt,
       {"latency"}},
      {"apple_captive", "Apple captive portal check", std::string(kCaptivePortalHost), std::string(kCaptivePortalUrl),
       {"latency", "throughput"}},
  };
}

// ok stays false and the radio readings stay unset; from one call to the next only scannedAt
// differs.
WifiSurvey wifi_survey_worker() {
  WifiSurvey s;
  s.ok = false;
  s.summary = "Unavailable \xE2\x80\x94 Windows native WLAN API not wired in Phase 13.";
  s.radio.note = "TODO: WlanQueryInterface / native WLAN API \xE2\x80\x94 no localised netsh parse.";
  s.radio.source = "Unavailable";
  s.congestion.note = "Unavailable on Windows this phase.";
  s.allowedDestinations = survey_destinations();
  s.platformNote = "Unavailable \xE2\x80\x94 Phase 13 ships macOS CoreWLAN first.";
  s.scannedAt = now_rfc3339_exact();
  return s;
}

// Starts from the ordinary record to keep its destinations and timestamp, then replaces or clears
// each of its explanatory texts so that only the failure is told.
WifiSurvey wifi_survey_worker_failed(std::string_view why) {
  WifiSurvey s = wifi_survey_worker();
  s.summary = fmt::format("Wi-Fi survey worker failed: {}", why);
  s.radio.note = std::string(why);
  s.radio.source = "error";
  s.congestion.note.clear();
  s.platformNote.clear();
  return s;
}

// The destination is copied without a lookup in survey_destinations, and host stays empty. ok and
// logged keep their false defaults.
SurveyRunResult survey_run_worker(std::string kind, std::string destination_id) {
  SurveyRunResult r;
  // Milliseconds since the Unix epoch, so a clock reading of 1700000000000 gives
  // "run-1700000000000".
  r.run.id = fmt::format("run-{}", unix_now_ms());
  r.run.kind = std::move(kind);
  r.run.destinationId = std::move(destination_id);
  r.run.summary = "Unavailable \xE2\x80\x94 Windows connectivity runs not implemented this phase.";
  r.run.detail = "Allow-list is shared; native execution ships with WLAN API wiring.";
  r.run.ranAt = now_rfc3339_exact();
  return r;
}

// Only the reason is known here, so id, kind, destinationId and host stay empty. The summary
// carries it with a prefix, the detail without.
SurveyRunResult survey_run_worker_failed(std::string_view why) {
  SurveyRunResult r;
  r.run.summary = fmt::format("Worker failed: {}", why);
  r.run.detail = std::string(why);
  r.run.ranAt = now_rfc3339_exact();
  return r;
}

}  // namespace velk::diagnostics

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::diagnostics::wifi_scripts() {
  // Uses the same constant that wifi_scan_worker runs, so the listed text and the executed text
  // cannot drift apart.
  return {
      product_script("wifi.scan", kWifiScanScript, "network_wifi_scan"),
  };
}

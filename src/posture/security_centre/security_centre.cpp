/*
 * Produces the security centre's records, either from a reading or as fixed answers when there is
 * none. The Windows status is copied from the host descriptor, and the listening ports come from a
 * PowerShell script whose JSON answer is reduced to a list of texts. The macOS and fallback
 * records share one pattern: state "unknown", weight 0 and a detail that says why nothing was
 * read.
 */
#include "posture/security_centre/security_centre.h"

#include <utility>

#include "support/clock.h"

namespace velk::posture {
namespace {

constexpr std::uint64_t kListeningPortsTimeoutSecs = 30;
constexpr std::string_view kWorkerFailed = "Unavailable: Security Centre worker failed — no fabricated reading.";

SecurityCentreMacStatus mac_status(std::string platform, std::string_view gatekeeper_detail,
                                   std::string_view xprotect_detail) {
  SecurityCentreMacStatus s;
  s.platform = std::move(platform);
  // The fields not set here keep their empty defaults, so the record shows no version or
  // assessment state that was never read.
  s.gatekeeper.check = make_posture_check("gatekeeper", "Gatekeeper", "unknown", gatekeeper_detail, 0, std::nullopt, false);
  s.xprotect.check =
      make_posture_check("xprotect", "XProtect malware definitions", "unknown", xprotect_detail, 0, std::nullopt, false);
  s.scannedAt = now_rfc3339_exact();
  return s;
}

}  // namespace

// Stop turns a failed query into an exception, so the catch can answer with one readable text. In
// an IPv6 entry such as "::1:5432 pid=77" the port follows the last colon.
const std::string_view kListeningPortsScript = R"PS($ErrorActionPreference = 'Stop'
try {
  Get-NetTCPConnection -State Listen -ErrorAction Stop |
    Select-Object -First 80 LocalAddress, LocalPort, OwningProcess |
    ForEach-Object { '{0}:{1} pid={2}' -f $_.LocalAddress, $_.LocalPort, $_.OwningProcess }
} catch {
  'Unavailable: ' + $_.Exception.Message
})PS";

SecurityCentreWindowsStatus security_centre_windows_status_from(const HostDescriptor& host) {
  // Filled by position, so the order must match the struct's fields. The time is that of the
  // observation, not of this call.
  return {host.os, host.defender, host.observed_at};
}

SecurityCentreWindowsStatus security_centre_windows_status_worker() {
  return security_centre_windows_status_from(host_os_descriptor());
}

SecurityCentreWindowsStatus security_centre_windows_fallback() {
  SecurityCentreWindowsStatus s;
  s.platform = "unknown";
  s.defender.check = make_posture_check("defender", "Microsoft Defender", "unknown", kWorkerFailed, 0, std::nullopt, false);
  s.scannedAt = now_rfc3339_exact();
  return s;
}

SecurityCentreMacStatus macos_security_centre_not_applicable() {
  return mac_status("not_applicable",
                    "NotApplicable — Gatekeeper is macOS-only. Use Windows Defender / SmartScreen posture on this host.",
                    "NotApplicable — XProtect is macOS-only. Use Microsoft Defender posture on this host.");
}

SecurityCentreMacStatus macos_security_centre_fallback() { return mac_status("unknown", kWorkerFailed, kWorkerFailed); }

std::vector<SystemExtensionItem> system_extensions_windows() { return {}; }

// Errors and lone strings, such as the script's catch text, become a list of one. In an array,
// entries that are not strings are skipped; an object or number gives an empty list.
std::vector<std::string> listening_ports_from(const Result<JsonValue>& answer) {
  if (!answer) return {"Unavailable: " + answer.error()};
  if (answer->is_string()) return {answer->as_string()};
  std::vector<std::string> out;
  if (answer->is_array()) {
    for (const JsonValue& v : answer->as_array()) {
      if (v.is_string()) out.push_back(v.as_string());
    }
  }
  return out;
}

std::vector<std::string> listening_ports_windows() {
  return listening_ports_from(powershell_run(kListeningPortsScript, {}, kListeningPortsTimeoutSecs));
}

}  // namespace velk::posture

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::posture::security_centre_scripts() {
  return {
      product_script("security_centre.listening_ports", kListeningPortsScript, "security_listening_ports"),
  };
}

/*
 * Gathers signing hints, extension state and gate daemon health into plain records that can be
 * encoded as JSON. Both extension reports start from the same status call and need three flags
 * together before they report readiness; the status report then adds what the health file says.
 * The request function answers "status" from that report, declines the other actions, and ends in
 * one log entry on each path. Input that is missing or unreadable lowers a flag or leaves the
 * daemon unknown instead of raising an error.
 */
#include "bridge/os_boundary/es_readiness.h"

#include <array>
#include <optional>

#include <velk/platform/file_ops.h>

#include "protection/es_extension/es_extension_status.h"
#include "protection/resident/resident.h"
#include "support/env.h"
#include "support/files.h"
#include "velk/base/text.h"

namespace velk::bridge {
namespace {

namespace fs = std::filesystem;

// The health file is a handful of members; anything longer is not it.
constexpr std::uint64_t kGateHealthMaxBytes = 64 * 1024;

std::string_view word(bool b) { return b ? "true" : "false"; }

// stat_path gives a false result on success, hence the negation. A path whose metadata cannot be
// read counts as absent.
bool path_exists(const fs::path& p) {
  platform::FileInfo info;
  return !platform::stat_path(p, info);
}

// A failed read, a file over the size cap and text that does not decode all end as nullopt, so
// callers report the daemon as unknown and not as stopped.
std::optional<GateDaemonHealth> known_gate_daemon() {
  auto text = read_regular_file_bounded(resident_runtime_dir() / kGateHealthFile, kGateHealthMaxBytes);
  if (!text.ok()) return std::nullopt;
  return gate_daemon_from_text(*text);
}

}  // namespace

std::optional<GateDaemonHealth> gate_daemon_from_text(std::string_view text) {
  auto health = json::decode_text<GateDaemonHealth>(text);
  // The ok() test must come first, because the record may be dereferenced only after a successful
  // decode. A record with recorded=false is dropped, or its running=false would be shown as a
  // stopped daemon.
  if (!health.ok() || !health->recorded) return std::nullopt;
  return *health;
}

OwnerSigningReadiness owner_signing_readiness(const PathExists& exists) {
  // Calling an empty std::function throws, so the file system check stands in for it. The
  // conditional yields a temporary, which this const reference keeps alive until the function
  // returns.
  const PathExists& present = exists ? exists : PathExists(path_exists);
  OwnerSigningReadiness r;
  // One variable is enough. Its value is not copied into the result, so the record does not reveal
  // the signing identity.
  for (std::string_view name : {"APPLE_DEVELOPER_ID", "CODESIGN_IDENTITY", "CSC_NAME"}) {
    if (env_value(name)) {
      r.developerIdEnvPresent = true;
      break;
    }
  }
  // Paths of several platforms share one list; those foreign to the host simply do not exist
  // there. A hit proves that the path exists, not that signing would work.
  for (const char* p : {"/usr/bin/codesign", "C:\\Program Files (x86)\\Windows Kits\\10\\bin", "D:\\bin"}) {
    if (present(fs::path(p))) {
      r.codesignIdentityHint = true;
      break;
    }
  }
  for (const char* p : {"/usr/bin/notarytool", "/usr/bin/xcrun"}) {
    if (present(fs::path(p))) {
      r.notarizeToolsHint = true;
      break;
    }
  }
  r.statement = "Signing readiness is a host hint only \u2014 never claim a notarized/release-signed build from this probe.";
  return r;
}

EsShipChecklist es_entitlement_ship_checklist() {
  const protection::ExtensionStatus es = protection::es_extension_status();
  EsShipChecklist c;
  c.entitlementPresent = es.entitlementPresent;
  c.systemExtensionLoaded = es.systemExtensionLoaded;
  c.authExecSubscribed = es.authExecSubscribed;
  // All three are needed: an extension that is entitled and loaded but not subscribed still gives
  // false.
  c.shipPathReady = es.entitlementPresent && es.systemExtensionLoaded && es.authExecSubscribed;
  // Positions matter to readers: the tests take entries 0, 4 and 5 by index and expect seven in
  // total.
  c.checklist = {
      "entitlement_present=" + std::string(word(es.entitlementPresent)),
      "system_extension_loaded=" + std::string(word(es.systemExtensionLoaded)),
      "auth_exec_subscribed=" + std::string(word(es.authExecSubscribed)),
      "ship_gate: Apple Developer ID + ES entitlement + notarized system extension",
      "extension_bundle=" + std::string(protection::es_extension_bundle_id()),
      "production_es_entitlement=" + std::string(protection::es_developer_team_id()) + "-under-review",
      "honesty: without all three, AUTH_EXEC deny is unavailable; not LIVE_DEVICE_PROOF",
  };
  c.statement = es.statement;
  return c;
}

MacosEsExtensionStatus macos_es_extension_status_build() {
  const protection::ExtensionStatus es = protection::es_extension_status();
  const std::optional<GateDaemonHealth> gate = known_gate_daemon();
  MacosEsExtensionStatus s;
  s.bundleId = std::string(protection::es_extension_bundle_id());
  s.entitlementPresent = es.entitlementPresent;
  s.systemExtensionLoaded = es.systemExtensionLoaded;
  s.authExecSubscribed = es.authExecSubscribed;
  s.preExecAvailable = es.entitlementPresent && es.systemExtensionLoaded && es.authExecSubscribed;
  s.statement = es.statement;
  s.gateDaemonKnown = gate.has_value();
  // Testing gate first guards the dereference, so an unknown daemon leaves both flags false. A
  // running daemon outranks a pending request: running=true with restart_requested=true gives
  // restarting=false.
  s.gateDaemonRunning = gate && gate->running;
  s.gateDaemonRestarting = gate && !gate->running && gate->restart_requested;
  // The suffixes extend the extension's own statement, and an unknown daemon adds nothing to it.
  if (gate && !gate->running) {
    s.statement += " Gate daemon is stopped.";
    if (gate->restart_requested) s.statement += " Restart requested.";
  }
  return s;
}

EsExtensionRequestResult macos_es_extension_request(SessionLog& log, std::string_view action) {
  // Matching uses the trimmed view, while the log entry below keeps the action as received.
  const std::string_view trimmed = trim_white_space(action);
  EsExtensionRequestResult r;
  if (trimmed == "status") {
    const MacosEsExtensionStatus s = macos_es_extension_status_build();
    r.ok = true;
    r.detail = s.statement;
    if (s.preExecAvailable) {
      r.summary = "Endpoint Security System Extension reports AUTH_EXEC available";
      r.state = "available";
    } else {
      r.summary = "Endpoint Security System Extension not loaded \u2014 AUTH_EXEC absent";
      r.state = "absent";
    }
  } else if (trimmed == "activate" || trimmed == "deactivate") {
    r.ok = false;
    r.summary = "Cannot " + std::string(trimmed) + " the System Extension on this host";
    r.detail = "OSSystemExtensionRequest is macOS-only. Bundle " + std::string(protection::es_extension_bundle_id()) +
               " is not loaded here.";
    r.state = "unavailable";
  } else {
    r.ok = false;
    r.summary = "System Extension action refused";
    r.detail = "action not on allowlist (activate|deactivate|status)";
    r.state = "refused";
  }
  // Stays empty for all actions but "activate", so their log entries carry no undo hint.
  std::optional<std::string> undo;
  if (trimmed == "activate") {
    undo = "If you approved advanced protection in System Settings, you can turn it off with Turn off advanced "
           "protection in Harmful software scan.";
  }
  // Has to follow the branches, since the entry repeats the summary, ok and state they set.
  append_session_log_entry(log, "endpoint-security", "action", r.summary,
                           "macos_es_extension_request " + std::string(action),
                           "ok=" + std::string(word(r.ok)) + " state=" + r.state, std::move(undo));
  return r;
}

}  // namespace velk::bridge

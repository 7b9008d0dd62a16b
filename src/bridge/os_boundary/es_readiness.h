// Release prerequisites that lie outside the software: code-signing
// readiness of the host, the endpoint-security extension's shipping
// checklist, its status with its gate daemon, and requests to activate,
// deactivate or query it. Every answer states what is absent; only the
// request changes anything, and that only by one session-log entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fleet/session_log/session_log.h"
#include "protection/resident/services/helper_status.h"
#include "velk/base/json/codec.h"

namespace velk::bridge {

struct OwnerSigningReadiness {
  std::string platform = "windows";
  bool developerIdEnvPresent = false;
  bool codesignIdentityHint = false;
  bool notarizeToolsHint = false;
  bool claimsReleaseSigned = false;
  std::string statement;
};

struct EsShipChecklist {
  bool entitlementPresent = false;
  bool systemExtensionLoaded = false;
  bool authExecSubscribed = false;
  bool shipPathReady = false;
  std::vector<std::string> checklist;
  std::string statement;
};

struct MacosEsExtensionStatus {
  std::string bundleId;
  bool entitlementPresent = false;
  bool systemExtensionLoaded = false;
  bool authExecSubscribed = false;
  bool preExecAvailable = false;
  std::uint64_t deadlineMs = 80;
  std::string statement;
  bool liveDeviceProof = false;
  bool gateDaemonKnown = false;
  bool gateDaemonRunning = false;
  bool gateDaemonRestarting = false;
};

struct EsExtensionRequestResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command = "macos_es_extension_request";
  std::string state;
};

// The gate daemon's health from the bytes of es-gate-health.json: known
// only when they parse with all six members and say they were recorded.
std::optional<GateDaemonHealth> gate_daemon_from_text(std::string_view text);

// Whether something exists at a path (its metadata can be read).
using PathExists = std::function<bool(const std::filesystem::path&)>;

// The signing hints of this host: environment variables by presence, tool
// paths by `exists` (the file system when not given).
OwnerSigningReadiness owner_signing_readiness(const PathExists& exists = {});

EsShipChecklist es_entitlement_ship_checklist();

// The extension status with the gate daemon's health file of the resident
// runtime folder.
MacosEsExtensionStatus macos_es_extension_status_build();

// Answers `action` (trimmed, case-sensitive: activate, deactivate, status)
// and appends one entry to `log` for every call, refused ones included.
EsExtensionRequestResult macos_es_extension_request(SessionLog& log, std::string_view action);

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::OwnerSigningReadiness> {
  using T = velk::bridge::OwnerSigningReadiness;
  static constexpr std::string_view name = "OwnerSigningReadiness";
  static constexpr auto fields = std::tuple{field("platform", &T::platform),
                                            field("developerIdEnvPresent", &T::developerIdEnvPresent),
                                            field("codesignIdentityHint", &T::codesignIdentityHint),
                                            field("notarizeToolsHint", &T::notarizeToolsHint),
                                            field("claimsReleaseSigned", &T::claimsReleaseSigned),
                                            field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::EsShipChecklist> {
  using T = velk::bridge::EsShipChecklist;
  static constexpr std::string_view name = "EsShipChecklist";
  static constexpr auto fields = std::tuple{field("entitlementPresent", &T::entitlementPresent),
                                            field("systemExtensionLoaded", &T::systemExtensionLoaded),
                                            field("authExecSubscribed", &T::authExecSubscribed),
                                            field("shipPathReady", &T::shipPathReady),
                                            field("checklist", &T::checklist),
                                            field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::MacosEsExtensionStatus> {
  using T = velk::bridge::MacosEsExtensionStatus;
  static constexpr std::string_view name = "MacosEsExtensionStatus";
  static constexpr auto fields = std::tuple{field("bundleId", &T::bundleId),
                                            field("entitlementPresent", &T::entitlementPresent),
                                            field("systemExtensionLoaded", &T::systemExtensionLoaded),
                                            field("authExecSubscribed", &T::authExecSubscribed),
                                            field("preExecAvailable", &T::preExecAvailable),
                                            field("deadlineMs", &T::deadlineMs),
                                            field("statement", &T::statement),
                                            field("liveDeviceProof", &T::liveDeviceProof),
                                            field("gateDaemonKnown", &T::gateDaemonKnown),
                                            field("gateDaemonRunning", &T::gateDaemonRunning),
                                            field("gateDaemonRestarting", &T::gateDaemonRestarting)};
};

template <>
struct velk::json::RecordShape<velk::bridge::EsExtensionRequestResult> {
  using T = velk::bridge::EsExtensionRequestResult;
  static constexpr std::string_view name = "EsExtensionRequestResult";
  static constexpr auto fields = std::tuple{field("ok", &T::ok), field("summary", &T::summary),
                                            field("detail", &T::detail), field("command", &T::command),
                                            field("state", &T::state)};
};

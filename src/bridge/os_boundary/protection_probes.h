// Four honest probes of protective areas: how far this process is guarded
// against being stopped, whether a process's network can be cut, whether the
// host can be isolated and whether a program can be held back before it
// runs. Each goes through the real decision path with a back-end that states
// its privileges truthfully; none of them changes a process, a firewall rule
// or a filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"

namespace velk::bridge {

inline constexpr std::string_view kServiceRecoveryVariable = "VELK_WINDOWS_SERVICE_RECOVERY";
inline constexpr std::string_view kSelfProtectionStatement =
    "Windows: SCM restart recovery + protected DACL are user-mode. ELAM then PPL requires a Microsoft-signed ELAM "
    "driver (Partner Center Hardware). Honest-absent until that ceremony. Not anti-kill against Administrators.";
inline constexpr std::string_view kPreExecProbeDefaultPath = "/tmp/velk-preexec-probe";
inline constexpr std::uint32_t kPreExecForeignOffset = 9001;

struct ProcessProtectStatus {
  std::string platform = "windows";
  bool dumpableDisabled = false;
  bool systemdRestart = false;
  bool systemdWatchdog = false;
  bool windowsServiceRecovery = false;
  bool windowsProtectedDacl = false;
  bool elamPpl = false;
  bool macosAuthSignal = false;
  bool antiKill = false;
  std::string statement;
};

struct KillswitchProbe {
  bool attempted = true;
  bool applied = false;
  bool privileged = false;
  std::string detail;
  std::string statement;
};

struct IsolationHonesty {
  bool applied = false;
  bool unavailable = true;
  std::string detail;
  std::string statement;
};

struct PreExecContractProbe {
  std::string backend;
  bool preExecAvailable = false;
  bool selfBypassAllows = false;
  bool foreignMayExecute = false;
  std::string foreignVerdict;
  std::string statement;
};

// The self-protection row: only the service-recovery flag follows the
// environment (the variable's presence); the process's own security is not
// inspected.
ProcessProtectStatus windows_self_protection_row();

// The network kill switch asked for `pid` (the own process when absent),
// without privilege. The process is neither opened nor signalled.
KillswitchProbe killswitch_probe(std::optional<std::uint32_t> pid);

// A dry isolation request on a throw-away context whose executor refuses.
IsolationHonesty fleet_isolation_honesty();

// Asks this platform's pre-execution interceptor for the own process and a
// foreign one. The path is never opened.
PreExecContractProbe pre_exec_contract_probe(const std::optional<std::string>& path);

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::ProcessProtectStatus> {
  using T = velk::bridge::ProcessProtectStatus;
  static constexpr std::string_view name = "ProcessProtectStatus";
  static constexpr auto fields = std::tuple{
      field("platform", &T::platform),
      field("dumpableDisabled", &T::dumpableDisabled),
      field("systemdRestart", &T::systemdRestart),
      field("systemdWatchdog", &T::systemdWatchdog),
      field("windowsServiceRecovery", &T::windowsServiceRecovery),
      field("windowsProtectedDacl", &T::windowsProtectedDacl),
      field("elamPpl", &T::elamPpl),
      field("macosAuthSignal", &T::macosAuthSignal),
      field("antiKill", &T::antiKill),
      field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::KillswitchProbe> {
  using T = velk::bridge::KillswitchProbe;
  static constexpr std::string_view name = "KillswitchProbe";
  static constexpr auto fields =
      std::tuple{field("attempted", &T::attempted), field("applied", &T::applied),
                 field("privileged", &T::privileged), field("detail", &T::detail), field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::IsolationHonesty> {
  using T = velk::bridge::IsolationHonesty;
  static constexpr std::string_view name = "IsolationHonesty";
  static constexpr auto fields = std::tuple{field("applied", &T::applied), field("unavailable", &T::unavailable),
                                            field("detail", &T::detail), field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::PreExecContractProbe> {
  using T = velk::bridge::PreExecContractProbe;
  static constexpr std::string_view name = "PreExecContractProbe";
  static constexpr auto fields =
      std::tuple{field("backend", &T::backend), field("preExecAvailable", &T::preExecAvailable),
                 field("selfBypassAllows", &T::selfBypassAllows), field("foreignMayExecute", &T::foreignMayExecute),
                 field("foreignVerdict", &T::foreignVerdict), field("statement", &T::statement)};
};

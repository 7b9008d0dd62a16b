/*
 * Builds one constant record that says how far the programme is closed and lists what stays open
 * beside it. It takes no input and checks nothing on the host, so a change in the real state shows
 * here only once these literals are edited.
 */
#include "bridge/os_boundary/close_attestation.h"

namespace velk::bridge {

ProgrammeCloseAttestation programme_close_attestation() {
  // Designated initializers must follow the member order of the struct, so moving a member there
  // means moving it here too.
  return ProgrammeCloseAttestation{
      .programme = "VELK-OS-EPP-boundary",
      .phasesClosedThrough = 73,
      .releaseReady = false,
      .honestResiduals =
          {
              "Live CAP_SYS_ADMIN fanotify FAN_DENY not proven on this host (helper unit + CAP required; fail-open "
              "without privilege)",
              "macOS Endpoint Security entitlement / AUTH_SIGNAL is owned by the ES agent \u2014 not claimed here",
              "Windows minifilter / ELAM / PPL not present (Microsoft signing required)",
              "Owner code-signing / notarization ceremony is out-of-band",
              "No default outbound definition CDN (MUST-4)",
          },
      .zeroDilution = true,
      .statement = "VELK OS-boundary EPP programme closed for software that can ship without privileged CAP/ES/WHQL; "
                   "residuals listed honestly \u2014 RELEASE_READY=false until owner signing + privileged host soak.",
  };
}

}  // namespace velk::bridge

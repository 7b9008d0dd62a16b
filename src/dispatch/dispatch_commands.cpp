/*
 * Answers three commands directly: the main page's ready signal, the build's platform record and a
 * fixed reset reply. All are registered as sync, so they run on the delivering thread. The
 * platform values are chosen by the preprocessor and so describe the build target.
 */
#include "dispatch/dispatch_commands.h"

#include <string>

#include "shell/startup_log/startup_log.h"

namespace velk::dispatch {

void main_ready(App app, State<"gate", StartupGate> gate) {
  startup_log_write("main_ready");
  gate->main_page_ready.store(true);
  // The flag is stored before the claim, and the window is revealed only if the claim returns
  // true.
  if (gate->claim_reveal()) reveal_main_window(*app);
}

PlatformHost build_platform_host() {
#if defined(__x86_64__) || defined(_M_X64)
  const std::string arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const std::string arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  const std::string arch = "x86";
#elif defined(__arm__)
  const std::string arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  const std::string arch = "riscv64";
#else
  // A 32-bit RISC-V build also ends here, since the branch above requires a 64-bit xlen.
  const std::string arch = "unknown";
#endif

#if defined(_WIN32) && (defined(__x86_64__) || defined(_M_X64))
  const std::string os = "windows";
  // Tested before the general Windows branch, which would otherwise label this build "Windows
  // x86_64".
  const std::string label = "Windows Intel";
#elif defined(_WIN32)
  const std::string os = "windows";
  const std::string label = "Windows " + arch;
#elif defined(__linux__)
  const std::string os = "linux";
  const std::string label = "Linux " + arch;
#elif defined(__APPLE__)
  const std::string os = "macos";
  const std::string label = "macOS " + arch;
#else
  const std::string os = "unknown";
  const std::string label = "Unknown " + arch;
#endif
  PlatformHost host;
  host.label = label;
  host.os = os;
  host.arch = arch;
  host.detail = "arch=" + arch + "; lipo=NotApplicable";
  return host;
}

PlatformHost platform_host() { return build_platform_host(); }

ActionResult ostel_reset_run() {
  ActionResult r;
  // The call is still resolved, not rejected, so a page must read ok to see the refusal.
  r.ok = false;
  r.summary = "VELK Reset unavailable";
  r.detail =
      "Unavailable: VELK Reset engine is not implemented yet. Display copy is reserved as "
      "\u201cRestore Peak Performance\u201d; no time claim until measured on-device after Phase 2.5 and "
      "the shared measurement service.";
  r.command = "ostel_reset_run";
  return r;
}

void register_dispatch_commands(CommandTable& t) {
  // Names must be new to the table: add throws std::logic_error on a repeat.
  t.sync("main_ready", Subsystem::ApplicationShell, &main_ready);
  t.sync("platform_host", Subsystem::CommandDispatch, &platform_host);
  t.sync("ostel_reset_run", Subsystem::SystemCare, &ostel_reset_run);
}

}  // namespace velk::dispatch

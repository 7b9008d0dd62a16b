// Fatal signals: SIGSEGV, SIGBUS, SIGFPE and SIGILL, handled on an alternate
// stack (sigaltstack) for the thread that installs them.
#include "velk/platform/fatal_faults.h"

#include <signal.h>

#include <atomic>

namespace velk::platform {
namespace {

std::atomic<FatalFaultReport> current_report{nullptr};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
  }
}

void on_fatal_signal(int sig) {
  // The default action comes back first, so that a second fault while
  // reporting ends the process at once.
  ::signal(sig, SIG_DFL);
  if (FatalFaultReport report = current_report.load()) report(signal_name(sig));
  ::raise(sig);
}

}  // namespace

void route_fatal_faults(FatalFaultReport report) {
  current_report.store(report);
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction action {};
  action.sa_handler = &on_fatal_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &action, nullptr);
}

}  // namespace velk::platform

// Fatal faults on Windows: the process's unhandled-exception filter
// (SetUnhandledExceptionFilter), with stack kept back for it by
// SetThreadStackGuarantee so that a stack overflow still reaches it.
#include "win_text.h"

#include <atomic>

#include "velk/platform/fatal_faults.h"

namespace velk::platform {
namespace {

std::atomic<FatalFaultReport> current_report{nullptr};

// The signal each fatal structured exception stands for; nullptr for the
// exceptions that are not faults of this kind.
const char* fault_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
      return "SIGSEGV";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "SIGBUS";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
      return "SIGFPE";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return "SIGILL";
    default:
      return nullptr;
  }
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* info) {
  static std::atomic<bool> reporting{false};
  const char* name = info != nullptr && info->ExceptionRecord != nullptr
                         ? fault_name(info->ExceptionRecord->ExceptionCode)
                         : nullptr;
  // A second fault while reporting takes the default course at once.
  if (name != nullptr && !reporting.exchange(true)) {
    if (FatalFaultReport report = current_report.load()) report(name);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void route_fatal_faults(FatalFaultReport report) {
  current_report.store(report);
  ULONG reserve = 64 * 1024;
  (void)::SetThreadStackGuarantee(&reserve);
  ::SetUnhandledExceptionFilter(&on_unhandled);
}

}  // namespace velk::platform

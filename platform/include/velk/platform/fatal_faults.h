// The process's fatal faults: an invalid memory access, a bus error, an
// arithmetic fault or an illegal instruction, which end the process.
#pragma once

#include <string_view>

namespace velk::platform {

// Called with the fault's name: "SIGSEGV", "SIGBUS", "SIGFPE" or "SIGILL"
// (on Windows the structured exception is named after the signal it stands
// for: an access violation or a stack overflow is "SIGSEGV", a misaligned
// access "SIGBUS", a division by zero or a floating-point fault "SIGFPE", an
// illegal or privileged instruction "SIGILL"). It runs on the faulting
// thread, in the fault's context: it should report and end the process.
using FatalFaultReport = void (*)(std::string_view fault_name);

// Routes every later fatal fault to `report`. When `report` returns, the
// fault takes its default course and the process ends as it would have
// (a second fault while reporting does so too). The calling thread gets
// stack space of its own for the report, so that a stack overflow still
// reaches it. Later calls replace the report.
void route_fatal_faults(FatalFaultReport report);

}  // namespace velk::platform

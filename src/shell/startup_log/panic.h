#pragma once
// Panics: unrecoverable internal errors. A panic carries a message (or none
// when the failure carried no text) and, where known, the source location; it
// runs the one process-wide panic hook and then aborts the process at once,
// without unwinding.

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace velk {

struct PanicLocation {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
};

struct PanicReport {
  std::optional<std::string> message;  // nullopt: the panic carried no text
  std::optional<PanicLocation> location;
};

using PanicHook = std::function<void(const PanicReport&)>;

// Installs `hook` and returns the hook it replaces (at first the default one,
// which prints the report on standard error).
PanicHook take_and_set_panic_hook(PanicHook hook);

// The default hook: "panic at <location>: <message>\n" on standard error.
void default_panic_hook(const PanicReport& report);

// "file:line:column", or "(unknown)".
std::string panic_location_text(const PanicReport& report);
// The message, or "(non-string panic)".
std::string panic_message_text(const PanicReport& report);

// Runs the current hook with `report`, then aborts.
[[noreturn]] void panic_with_report(const PanicReport& report);

[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Routes std::terminate (an escaped exception) and the fatal signals (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL) into the panic hook. Idempotent.
void route_fatal_errors_to_panic_hook();

}  // namespace velk

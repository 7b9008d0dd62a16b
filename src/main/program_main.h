#pragma once
// Entry of `ostel`: start-up log initialisation, panic hook, first log line
// and the command-line dispatch.

#include <string>
#include <string_view>
#include <vector>

#include "lib/selftest_request.h"
#include "shell/startup_log/panic.h"

namespace velk {

// Runs the program for the whole argument list (program name first) and
// returns the exit code. Modes other than the window application end here too.
int program_main(const std::vector<std::string>& args);

// What the command line (without the program name) asks for.
struct CommandLineChoice {
  enum class Mode { Window, Skarn, Removal, Resident, Selftest, SelftestUsageError };
  Mode mode = Mode::Window;
  std::vector<std::string> skarn_args;  // Skarn
  SelftestRequest selftest;             // Selftest
  std::string usage_error;              // SelftestUsageError, without the line feed
};
CommandLineChoice choose_mode(const std::vector<std::string>& args);

// The argument list as the first log line shows it:
// ["a", "b\\c", "tab\there"], each argument escaped.
std::string format_argument_list(const std::vector<std::string>& args);

// "startup begin version=… exe=… args=[…] os=windows webview2=…".
std::string first_log_line(const std::vector<std::string>& args);

// The installed web-view runtime's version from the registry, or
// "(unavailable)".
std::string webview2_runtime_version();

// Once per process: stores the log path, installs log_panic_hook (keeping the
// previous hook inside it), routes fatal errors to it, rotates the log and
// writes the first line.
void startup_log_init(const std::vector<std::string>& args);

// Writes "PANIC at <location>: <message>" to the start-up log and runs
// `previous`.
void log_panic_hook(const PanicReport& report, const PanicHook& previous);

}  // namespace velk

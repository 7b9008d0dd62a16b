#pragma once
// Entry of `ostel`: start-up log initialisation, panic hook, first log line
// and the command-line dispatch.

#include <string>
#include <string_view>
#include <vector>

#include "lib/selftest_request.h"
#include "shell/startup_log/startup_log.h"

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

// startup_begin_text followed by " os=windows webview2=…".
std::string first_log_line(const std::vector<std::string>& args);

// The installed web-view runtime's version from the registry, or
// "(unavailable)".
std::string webview2_runtime_version();

// Once per process: begins the start-up log (startup_log_begin) with the
// first line, and sends the action journal's write failures to it.
void startup_log_init(const std::vector<std::string>& args);

}  // namespace velk

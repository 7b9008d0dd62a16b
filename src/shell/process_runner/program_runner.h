// The program runner: the only way outside programs are started. It admits
// only system programs, stops a program that overruns its time-out together
// with everything it started, and returns its output as text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support/service.h"
#include "velk/base/result.h"

namespace velk {

class ProgramRunner;
template <>
ProgramRunner& default_service<ProgramRunner>();

// One finished run.
struct ProgramOutput {
  std::string stdout_text;  // decoded and trimmed standard output
  std::string stderr_text;  // decoded and trimmed standard error, then the time-out note if any
  std::int32_t code = -1;   // exit code; -1 after a time-out
  bool success = false;     // ended by itself with code 0
};

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // Runs `program` (full path) with `args`, each passed as one argument, for
  // at most `timeout_secs` whole seconds. A failure text comes only from the
  // allow-list or from the start; every started run gives a ProgramOutput.
  virtual Result<ProgramOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    std::uint64_t timeout_secs) = 0;
};

// The runner in use: this machine's, or a test double installed with
// velk::ScopedOverride<velk::ProgramRunner>.
inline ProgramRunner& program_runner() { return service<ProgramRunner>(); }

inline Result<ProgramOutput> run_allowlisted_program(std::string_view program, const std::vector<std::string>& args,
                                                     std::uint64_t timeout_secs) {
  return program_runner().run(program, args, timeout_secs);
}

// The Windows folder as Windows text, from the platform (never from the
// environment); "C:\Windows" when the platform gives nothing.
std::string windows_root();

// Joins Windows path parts with "\", adding none after a part that already
// ends in one.
std::string join_windows_path(std::initializer_list<std::string_view> parts);

// The Windows root, "System32" and `name`.
std::string system32_dir(std::string_view name);

// --- The allow-list ---------------------------------------------------------

// "refused to execute non-whitelisted binary: " + program.
std::string refusal_text(std::string_view program);

// Lower case (full Unicode mapping) with every "/" turned into "\".
std::string normalise_windows_path(std::string_view path);

// The Windows rule as pure text: no "..", no NUL, and the normalised path
// begins with root\system32\, root\syswow64\, the Defender folders in
// c:\program files or c:\programdata\microsoft.
bool windows_allowlist_admits(std::string_view program, std::string_view windows_root);

// This machine's rule: an absolute path without "..", whose canonical form
// (links resolved) lies inside one of the canonical `folders`.
bool host_allowlist_admits(std::string_view program, const std::vector<std::filesystem::path>& folders);

// Both rules, with the platform's Windows root and system program folders.
Status check_allowlisted(std::string_view program);

// --- Pure helpers shared with the test doubles ------------------------------

// The command line a Windows program is started with: the program in double
// quotes, then each argument after one blank, quoted and escaped by the
// Microsoft C run-time rules so that it arrives unchanged.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

// The text of one output stream: byte-order marks and UTF-16 sniffed,
// malformed sequences as U+FFFD, white space trimmed, leading U+FEFF removed.
std::string decode_program_output(std::string_view bytes);

// "(timed out after " + secs + "s — process stopped)".
std::string timeout_note(std::uint64_t timeout_secs);

// Builds the ProgramOutput of a started run from its raw streams.
ProgramOutput make_program_output(std::string_view stdout_bytes, std::string_view stderr_bytes,
                                  std::int32_t exit_code, bool timed_out, std::uint64_t timeout_secs);

}  // namespace velk

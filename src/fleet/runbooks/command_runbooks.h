// The eight command runbooks: fixed repairs that each start one or two system
// programs. Their programs are macOS tools; every program is judged by the
// Windows allow-list first, on every build, so a program that the Windows
// runner refuses is never started here either and each run reports exactly
// what it reports on Windows.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shell/process_runner/program_runner.h"
#include "support/records/results.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::fleet {

struct CommandRunbook {
  std::string id;
  std::string name;
  std::string changes;
  std::string undo;
  bool needsAdmin = false;
  bool operator==(const CommandRunbook&) const = default;
};

// The catalogue of runbooks_list, in its fixed order.
std::vector<CommandRunbook> command_runbook_catalogue();

// Runs the runbook `id` (compared exactly) and reports it.
ActionResult run_command_runbook(std::string_view id);

// An ActionResult with the detail trimmed of white space at both ends.
ActionResult command_action_result(bool ok, std::string summary, std::string_view detail, std::string command);

// One program run as an ActionResult: a refused or failed start is "Command
// failed to run." with the runner's text; a run is its success text or
// "Command did not complete — admin may be required.", with its standard
// output and error output as the detail.
ActionResult program_run_result(const Result<ProgramOutput>& run, std::string success_text, std::string command);

// Two program runs as one ActionResult: the first decides `ok` and the
// summary; the detail is both error outputs, a program that could not start
// giving an empty text.
ActionResult two_program_result(const Result<ProgramOutput>& first, const Result<ProgramOutput>& second,
                                std::string success_text, std::string command);

// The interface named by the first "interface:" line of a route report
// (leading white space allowed); "en0" when there is none.
std::string route_interface(std::string_view route_output);

}  // namespace velk::fleet

template <>
struct velk::json::RecordShape<velk::fleet::CommandRunbook> {
  using T = velk::fleet::CommandRunbook;
  static constexpr std::string_view name = "CommandRunbook";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name), field("changes", &T::changes),
                                            field("undo", &T::undo), field("needsAdmin", &T::needsAdmin)};
};

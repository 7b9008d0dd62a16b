// A scripted PowerShell runner for tests. It builds the real envelope (so a
// bad parameter name fails as in production), answers canned standard output,
// standard error and exit code per script, and interprets them exactly as the
// real runner does, failure texts included. Every call is recorded.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"

namespace velk::testing {

// A script's answer as the runner hands it on: the parsed JSON of `text`, or
// a failure naming the text when it is not JSON (a fault of the test).
Result<JsonValue> script_answer_of(std::string_view text);

// A stable identifier of a script's text: the first 16 hex digits of its SHA-256.
std::string powershell_script_id(std::string_view script);

struct PowerShellCall {
  std::string script;       // the caller's script
  std::string script_id;    // powershell_script_id(script)
  std::vector<ScriptArg> args;
  std::uint64_t timeout_secs = 0;
  std::string full_script;  // the envelope with the assignments (empty when a name was refused)
};

class FakePowerShellRunner final : public PowerShellRunner {
 public:
  // Answer for the script with this id (see powershell_script_id).
  void on_script_id(std::string id, CannedRun reply);
  // Answer for exactly this script text.
  void on_script(std::string_view script, CannedRun reply) { on_script_id(powershell_script_id(script), std::move(reply)); }
  // Answer for scripts whose text contains `marker`; checked after the ids,
  // in the order given.
  void on_script_containing(std::string marker, CannedRun reply);
  // Answer when nothing else matches. Without one, an unmatched run fails as
  // this machine does: powershell.exe cannot be started.
  void otherwise(CannedRun reply);

  Result<JsonValue> run(std::string_view script, const std::vector<ScriptArg>& args,
                        std::uint64_t timeout_secs) override;

  std::vector<PowerShellCall> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, CannedRun>> by_id_;
  std::vector<std::pair<std::string, CannedRun>> by_marker_;
  std::optional<CannedRun> fallback_;
  std::vector<PowerShellCall> calls_;
};

}  // namespace velk::testing

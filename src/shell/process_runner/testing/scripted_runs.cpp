/*
 * Reads reply rules from a JSON document and puts two runners in place that answer from them.
 * install_scripted_runs reads and parses the file, and ScriptedRuns builds both runners and then
 * the overrides that install them. A run takes the first matching rule that still has turns left;
 * failing that, a PowerShell script fails as unstartable, while a program goes on to the earlier
 * runner. Use counts sit beside the rules, at the same index, under each runner's mutex.
 */
#include "shell/process_runner/testing/scripted_runs.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/files.h"
#include "velk/base/json/parse.h"
#include "velk/base/strings.h"

namespace velk::testing {

namespace {

constexpr std::uint64_t kMaxScriptedRunsBytes = 16u << 20;

CannedRun canned(const ScriptedReply& r) {
  CannedRun c = CannedRun::output(r.stdout_text, r.stderr_text, r.code);
  c.timed_out = r.timed_out;
  c.failure = r.failure;
  return c;
}

// True when the rule may answer once more; counts the answer.
bool take_turn(const ScriptedReply& reply, std::uint64_t& used) {
  // With times 2, the calls at used 0 and 1 pass and the third is refused; with times 0 the rule
  // never answers.
  if (reply.times && used >= *reply.times) return false;
  ++used;
  return true;
}

}  // namespace

Result<ScriptedRunsFile> parse_scripted_runs(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return err(value.error());
  return json::decode<ScriptedRunsFile>(*value);
}

// used_ is sized from the member rules_, which is declared before it; the parameter has been moved
// from by then.
ScriptedPowerShellRunner::ScriptedPowerShellRunner(std::vector<ScriptedPowerShellRule> rules)
    : rules_(std::move(rules)), used_(rules_.size(), 0) {}

Result<JsonValue> ScriptedPowerShellRunner::run(std::string_view script, const std::vector<ScriptArg>& args,
                                                std::uint64_t timeout_secs) {
  // A bad parameter name fails before anything would run.
  if (auto full = powershell_full_script(script, args); !full) return Err{std::move(full).error()};
  std::optional<CannedRun> reply;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < rules_.size() && !reply; ++i) {
      const ScriptedPowerShellRule& rule = rules_[i];
      if (!contains_ignore_ascii_case(script, rule.contains)) continue;
      if (rule.arg_contains &&
          std::none_of(args.begin(), args.end(), [&](const ScriptArg& a) {
            return a.value.find(*rule.arg_contains) != std::string::npos;
          }))
        continue;
      // A spent rule leaves reply empty and the loop goes on, so several rules for one script can
      // give successive answers.
      if (take_turn(rule.reply, used_[i])) reply = canned(rule.reply);
    }
  }
  if (!reply) {
    return err(fmt::format("failed to execute {}: No such file or directory (os error 2)", powershell_exe_path()));
  }
  auto output = canned_result(*reply, timeout_secs);
  if (!output) return Err{std::move(output).error()};
  return interpret_powershell_output(*output);
}

ScriptedProgramRunner::ScriptedProgramRunner(std::vector<ScriptedProgramRule> rules, ProgramRunner& next)
    : rules_(std::move(rules)), used_(rules_.size(), 0), next_(next) {}

Result<ProgramOutput> ScriptedProgramRunner::run(std::string_view program, const std::vector<std::string>& args,
                                                 std::uint64_t timeout_secs) {
  std::optional<CannedRun> reply;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < rules_.size() && !reply; ++i) {
      const ScriptedProgramRule& rule = rules_[i];
      if (rule.program != program || (rule.args && *rule.args != args)) continue;
      if (take_turn(rule.reply, used_[i])) reply = canned(rule.reply);
    }
  }
  if (!reply) return next_.run(program, args, timeout_secs);
  return canned_result(*reply, timeout_secs);
}

// The order of the members matters: program_runner() is read before the overrides exist, so
// programs_ gets the runner in use until then and not itself. On destruction the overrides go
// first, while both runners are still alive.
ScriptedRuns::ScriptedRuns(ScriptedRunsFile file)
    : powershell_(std::move(file.powershell)),
      programs_(std::move(file.programs), program_runner()),
      powershell_override_(powershell_),
      programs_override_(programs_) {}

Result<std::unique_ptr<ScriptedRuns>> install_scripted_runs(const std::string& path) {
  auto text = read_file_bounded(path, kMaxScriptedRunsBytes);
  if (!text) return err(path + ": " + text.error());
  auto file = parse_scripted_runs(*text);
  if (!file) return err(path + ": " + file.error());
  return std::make_unique<ScriptedRuns>(std::move(*file));
}

}  // namespace velk::testing

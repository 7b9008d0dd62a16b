// Scripted runs for developer tools: a PowerShell runner and a program runner
// that answer from rules read out of one JSON document,
//
//   {"powershell": [{"contains": text, "argContains": text, REPLY...}, ...],
//    "programs":   [{"program": full path, "args": [text, ...], REPLY...}, ...]}
//
// where REPLY is any of "stdout", "stderr" (texts, default ""), "code"
// (integer, default 0), "timedOut" (default false), "failure" (a runner
// failure text, default null) and "times" (how many runs the rule answers;
// without it, every run). Rules are tried in document order.
//
// A PowerShell rule answers a script whose text contains "contains" (ASCII
// letter case ignored) and, when "argContains" is given, one of whose
// argument values contains it (letter case kept). The answer goes through the
// real envelope and the real output reading; a script no rule answers fails
// as on a machine without PowerShell. A program rule answers runs of that
// program (and of exactly those arguments when "args" is given); any other
// run goes to the runner that was in use before.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "shell/process_runner/program_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/scoped_override.h"

namespace velk::testing {

// What a rule answers, and how often.
struct ScriptedReply {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t code = 0;
  bool timed_out = false;
  std::optional<std::string> failure;
  std::optional<std::uint64_t> times;
};

struct ScriptedPowerShellRule {
  std::string contains;
  std::optional<std::string> arg_contains;
  ScriptedReply reply;
};

struct ScriptedProgramRule {
  std::string program;
  std::optional<std::vector<std::string>> args;
  ScriptedReply reply;
};

struct ScriptedRunsFile {
  std::vector<ScriptedPowerShellRule> powershell;
  std::vector<ScriptedProgramRule> programs;
};

// The rules of one document, or the reason it cannot be read.
Result<ScriptedRunsFile> parse_scripted_runs(std::string_view text);

class ScriptedRuns;

class ScriptedPowerShellRunner final : public PowerShellRunner {
 public:
  explicit ScriptedPowerShellRunner(std::vector<ScriptedPowerShellRule> rules);
  Result<JsonValue> run(std::string_view script, const std::vector<ScriptArg>& args,
                        std::uint64_t timeout_secs) override;

 private:
  std::mutex mutex_;
  std::vector<ScriptedPowerShellRule> rules_;
  std::vector<std::uint64_t> used_;
};

class ScriptedProgramRunner final : public ProgramRunner {
 public:
  // `next` answers the runs that no rule matches.
  ScriptedProgramRunner(std::vector<ScriptedProgramRule> rules, ProgramRunner& next);
  Result<ProgramOutput> run(std::string_view program, const std::vector<std::string>& args,
                            std::uint64_t timeout_secs) override;

 private:
  std::mutex mutex_;
  std::vector<ScriptedProgramRule> rules_;
  std::vector<std::uint64_t> used_;
  ProgramRunner& next_;
};

// Both runners of one document, installed in place of the runners in use for
// the lifetime of this object.
class ScriptedRuns {
 public:
  explicit ScriptedRuns(ScriptedRunsFile file);
  ScriptedRuns(const ScriptedRuns&) = delete;
  ScriptedRuns& operator=(const ScriptedRuns&) = delete;

 private:
  ScriptedPowerShellRunner powershell_;
  ScriptedProgramRunner programs_;
  ScopedOverride<PowerShellRunner> powershell_override_;
  ScopedOverride<ProgramRunner> programs_override_;
};

// Reads the document at `path` (at most 16 MiB) and installs its runners.
Result<std::unique_ptr<ScriptedRuns>> install_scripted_runs(const std::string& path);

}  // namespace velk::testing

template <>
struct velk::json::RecordShape<velk::testing::ScriptedReply> {
  using T = velk::testing::ScriptedReply;
  static constexpr std::string_view name = "ScriptedReply";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::tuple{default_field("stdout", &T::stdout_text), default_field("stderr", &T::stderr_text),
                 default_field("code", &T::code),          default_field("timedOut", &T::timed_out),
                 nullable_field("failure", &T::failure),   optional_field("times", &T::times)};
};

template <>
struct velk::json::RecordShape<velk::testing::ScriptedPowerShellRule> {
  using T = velk::testing::ScriptedPowerShellRule;
  static constexpr std::string_view name = "ScriptedPowerShellRule";
  static constexpr auto fields = std::tuple{field("contains", &T::contains),
                                            optional_field("argContains", &T::arg_contains),
                                            flatten_field(&T::reply)};
};

template <>
struct velk::json::RecordShape<velk::testing::ScriptedProgramRule> {
  using T = velk::testing::ScriptedProgramRule;
  static constexpr std::string_view name = "ScriptedProgramRule";
  static constexpr auto fields =
      std::tuple{field("program", &T::program), optional_field("args", &T::args), flatten_field(&T::reply)};
};

template <>
struct velk::json::RecordShape<velk::testing::ScriptedRunsFile> {
  using T = velk::testing::ScriptedRunsFile;
  static constexpr std::string_view name = "ScriptedRunsFile";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::tuple{default_field("powershell", &T::powershell), default_field("programs", &T::programs)};
};

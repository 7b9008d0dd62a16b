/*
 * Answers program runs from a list of rules and records each call, refused ones included. A run
 * passes the allow-list check first, then looks for a rule with equal arguments, then for one
 * without arguments, then the fallback; the chosen reply becomes output in canned_result. The
 * mutex covers rules, switch and record alike.
 */
#include "shell/process_runner/testing/fake_program_runner.h"

#include <fmt/format.h>

namespace velk::testing {

Result<ProgramOutput> canned_result(const CannedRun& reply, std::uint64_t timeout_secs) {
  // A failure text wins over any output, exit code or time-out set in the same reply.
  if (reply.failure) return err(*reply.failure);
  return make_program_output(reply.stdout_bytes, reply.stderr_bytes, reply.code, reply.timed_out, timeout_secs);
}

void FakeProgramRunner::on_program(std::string program, CannedRun reply) {
  std::lock_guard lock(mutex_);
  // The empty optional stands for any arguments, whereas an empty vector in on_command matches
  // only a run without arguments.
  rules_.push_back(Rule{std::move(program), std::nullopt, std::move(reply)});
}

void FakeProgramRunner::on_command(std::string program, std::vector<std::string> args, CannedRun reply) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{std::move(program), std::move(args), std::move(reply)});
}

void FakeProgramRunner::otherwise(CannedRun reply) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(reply);
}

void FakeProgramRunner::set_check_allowlist(bool on) {
  std::lock_guard lock(mutex_);
  check_allowlist_ = on;
}

Result<ProgramOutput> FakeProgramRunner::run(std::string_view program, const std::vector<std::string>& args,
                                             std::uint64_t timeout_secs) {
  std::lock_guard lock(mutex_);
  calls_.push_back(ProgramCall{std::string(program), args, timeout_secs});
  if (check_allowlist_ && !windows_allowlist_admits(program, "C:\\Windows")) return err(refusal_text(program));
  const CannedRun* match = nullptr;
  for (const auto& rule : rules_) {
    if (rule.program == program && rule.args && *rule.args == args) {
      match = &rule.reply;
      break;
    }
  }
  // A second pass, so that an exact rule wins even when the general one was registered earlier.
  if (!match) {
    for (const auto& rule : rules_) {
      if (rule.program == program && !rule.args) {
        match = &rule.reply;
        break;
      }
    }
  }
  if (!match && fallback_) match = &*fallback_;
  if (!match) return err(fmt::format("failed to execute {}: No such file or directory (os error 2)", program));
  return canned_result(*match, timeout_secs);
}

std::vector<ProgramCall> FakeProgramRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace velk::testing

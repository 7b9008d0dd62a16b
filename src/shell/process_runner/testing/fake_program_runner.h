// A scripted program runner for tests: canned output per program (or per
// program and exact arguments), time-outs and start failures, and a record
// of every call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/process_runner/program_runner.h"

namespace velk::testing {

// What a scripted run answers.
struct CannedRun {
  std::string stdout_bytes;  // raw bytes, decoded as the real runner decodes them
  std::string stderr_bytes;
  std::int32_t code = 0;
  bool timed_out = false;             // adds the time-out note, code -1
  std::optional<std::string> failure;  // a failure text instead of any output

  static CannedRun output(std::string out, std::string err = {}, std::int32_t code = 0) {
    CannedRun r;
    r.stdout_bytes = std::move(out);
    r.stderr_bytes = std::move(err);
    r.code = code;
    return r;
  }
  static CannedRun timeout(std::string out = {}, std::string err = {}) {
    CannedRun r = output(std::move(out), std::move(err));
    r.timed_out = true;
    return r;
  }
  static CannedRun fail(std::string text) {
    CannedRun r;
    r.failure = std::move(text);
    return r;
  }
};

struct ProgramCall {
  std::string program;
  std::vector<std::string> args;
  std::uint64_t timeout_secs = 0;
};

class FakeProgramRunner final : public ProgramRunner {
 public:
  // Answer for every run of `program` (compared exactly).
  void on_program(std::string program, CannedRun reply);
  // Answer for `program` with exactly these arguments; takes precedence.
  void on_command(std::string program, std::vector<std::string> args, CannedRun reply);
  // Answer when nothing else matches. Without one, an unmatched run fails as
  // a missing program does: "failed to execute <program>: No such file or
  // directory (os error 2)".
  void otherwise(CannedRun reply);
  // The Windows allow-list (with root C:\Windows) is applied by default, so a
  // bare or climbing path is refused as the real runner refuses it.
  void set_check_allowlist(bool on);

  Result<ProgramOutput> run(std::string_view program, const std::vector<std::string>& args,
                            std::uint64_t timeout_secs) override;

  std::vector<ProgramCall> calls() const;

 private:
  struct Rule {
    std::string program;
    std::optional<std::vector<std::string>> args;
    CannedRun reply;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::optional<CannedRun> fallback_;
  bool check_allowlist_ = true;
  std::vector<ProgramCall> calls_;
};

// The answer a scripted run gives, as the real runner would give it.
Result<ProgramOutput> canned_result(const CannedRun& reply, std::uint64_t timeout_secs);

}  // namespace velk::testing

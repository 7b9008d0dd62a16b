// Sign-in start double: the entries a test's calls made, a scripted answer
// per operation, and every call in order ("create NAME EXE ARG", "delete NAME",
// "set NAME COMMAND", "unset NAME"). Unscripted calls succeed, and removing an
// entry that is not there answers "not found".
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <velk/platform/signin_start.h>

namespace velk::platform::testing {

// Stands in for the two ways of starting at sign-in, tasks and run values, with one map for each.
// Each operation records its call first, then returns the scripted outcome if there is one, or
// else changes its map and reports exit code 0. Tests read the results back through the accessors,
// and one mutex guards everything.
class FakeSigninStart : public SigninStart {
 public:
  enum class Op { CreateTask, DeleteTask, SetRun, DeleteRun };

  // A script applies to the operation whatever the entry name, and stays in force for later calls
  // until another outcome replaces it.
  void script(Op op, LaunchOutcome outcome) {
    std::lock_guard g(mu_);
    scripted_[op] = std::move(outcome);
  }
  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  std::optional<std::string> task(const std::string& name) const {
    std::lock_guard g(mu_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> run_value(const std::string& name) const {
    std::lock_guard g(mu_);
    auto it = run_values_.find(name);
    if (it == run_values_.end()) return std::nullopt;
    return it->second;
  }
  // The task file's bytes at the moment of the create call.
  std::string task_file_bytes() const {
    std::lock_guard g(mu_);
    return task_file_bytes_;
  }

  LaunchOutcome create_logon_task(std::string_view name, const std::filesystem::path& task_file,
                                  std::string_view executable, std::string_view argument) override {
    std::lock_guard g(mu_);
    calls_.push_back("create " + std::string(name) + " " + std::string(executable) + " " + std::string(argument));
    // Read before the answer is chosen, so the bytes are captured even when the create is scripted
    // to fail, and a test can still check them if the caller deletes the file afterwards.
    task_file_bytes_ = read_all(task_file);
    // Only the executable is stored under the name, so task() returns that; the argument can be
    // seen only in calls().
    return answer(Op::CreateTask, [&] { tasks_[std::string(name)] = std::string(executable); });
  }
  LaunchOutcome delete_logon_task(std::string_view name) override {
    std::lock_guard g(mu_);
    calls_.push_back("delete " + std::string(name));
    // A scripted outcome takes precedence over this check, so a test can choose the answer for
    // deleting an entry that does not exist.
    if (!scripted_.count(Op::DeleteTask) && !tasks_.count(std::string(name))) return not_found();
    return answer(Op::DeleteTask, [&] { tasks_.erase(std::string(name)); });
  }
  LaunchOutcome set_run_value(std::string_view name, std::string_view command) override {
    std::lock_guard g(mu_);
    calls_.push_back("set " + std::string(name) + " " + std::string(command));
    return answer(Op::SetRun, [&] { run_values_[std::string(name)] = std::string(command); });
  }
  LaunchOutcome delete_run_value(std::string_view name) override {
    std::lock_guard g(mu_);
    calls_.push_back("unset " + std::string(name));
    if (!scripted_.count(Op::DeleteRun) && !run_values_.count(std::string(name))) return not_found();
    return answer(Op::DeleteRun, [&] { run_values_.erase(std::string(name)); });
  }

 private:
  // Callers already hold mu_, so apply runs under the lock and must not take it again. A scripted
  // outcome skips apply even if its exit code is 0: after scripting a successful create, task()
  // still finds nothing new.
  template <class F>
  LaunchOutcome answer(Op op, F apply) {
    if (auto it = scripted_.find(op); it != scripted_.end()) return it->second;
    apply();
    LaunchOutcome ok;
    ok.exit_code = 0;
    return ok;
  }
  static LaunchOutcome not_found() {
    LaunchOutcome out;
    out.exit_code = 1;
    out.stderr_bytes = "ERROR: The system cannot find the file specified.";
    return out;
  }
  // A file that cannot be opened gives an empty string, the same as an empty file. Binary mode
  // keeps line endings and any byte order mark exactly as written.
  static std::string read_all(const std::filesystem::path& path) {
    std::string out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }

  mutable std::mutex mu_;
  std::map<Op, LaunchOutcome> scripted_;
  std::map<std::string, std::string> tasks_;
  std::map<std::string, std::string> run_values_;
  std::vector<std::string> calls_;
  std::string task_file_bytes_;
};

}  // namespace velk::platform::testing

// Runs our programs as child processes for end-to-end tests: to the end with
// the per-user folders pointed into a test's own folder, or in the background
// with an environment and standard streams of the test's choosing. This
// machine's build only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::testing {

struct ChildOutcome {
  int status = -1;  // exit code, or 128 + signal; -1 when it could not start
  std::string out;  // standard output
};

// LOCALAPPDATA, APPDATA and HOME of the child lie under `home` ("local",
// "roaming" and `home` itself); the rest of the environment is inherited.
ChildOutcome run_with_home(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& home);

// This process's environment without the entries that begin with one of
// `drop` ("HOME=" for one variable, "XDG_" for a family).
std::vector<std::string> environment_without(const std::vector<std::string>& drop);

struct ChildStart {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program itself
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  // Where standard input, output and error go: empty keeps this process's,
  // else the named file (an output file is created or emptied, 0600).
  std::filesystem::path in, out, err;
};

// Starts the child in the background: its process id, or -1 when it could
// not be started.
pid_t start_child(const ChildStart& start);

// Starts a copy of /usr/bin/sleep made in `dir` (so no system image) for
// `seconds`, with this process's environment, in the background: its
// process id, or -1.
pid_t start_copied_sleep(const std::filesystem::path& dir, int seconds);

// The child's exit code, or 128 + the signal that ended it; nothing when it
// has not ended within `limit` (it is left running) or was never started.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds::max());

// Kills the child and collects it.
void stop_child(pid_t pid);

// Runs the child to its end (killed when it runs past `limit`) and answers
// what it wrote to start.out, which must name a file; nothing when it could
// not be started.
std::optional<std::string> run_child_output(const ChildStart& start, std::chrono::milliseconds limit);

// Runs `program -` (velk-invoke reading "NAME JSON" lines) with `lines` on
// standard input, HOME at `home` and the rest of the environment inherited:
// the lines it wrote, in order; none when it could not start. A child that
// runs past `limit` is killed. Its standard error goes to `*err` when given.
// The input and output files lie in `home`.
std::vector<std::string> run_invoke_session(const std::filesystem::path& program, const std::vector<std::string>& lines,
                                            const std::filesystem::path& home, std::chrono::milliseconds limit,
                                            std::string* err = nullptr);

// `program -` (velk-invoke reading "NAME JSON" lines) kept running, so that
// a call can use what an earlier answer gave (a confirmation token), with
// HOME at `home` and the rest of the environment inherited. Ended (its input
// closed, then killed if it lingers) when the object ends.
class InvokeSession {
 public:
  InvokeSession(const std::filesystem::path& program, const std::filesystem::path& home);
  ~InvokeSession();
  InvokeSession(const InvokeSession&) = delete;
  InvokeSession& operator=(const InvokeSession&) = delete;
  // Sends one line and answers the line the program wrote back; empty when
  // it has ended.
  std::string call(const std::string& line);
  // The child's process id (-1 when it could not start), for looking at it
  // from outside: its threads, its open files.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
};

// One answer line of velk-invoke with its {"resolved": …} or {"rejected": …}
// wrapping replaced by the word "ok " or "err " before the JSON; any other
// line as it stands.
std::string invoke_answer_word(const std::string& line);

// run_invoke_session with each answer put through invoke_answer_word.
std::vector<std::string> run_invoke_worded(const std::filesystem::path& program, const std::vector<std::string>& lines,
                                           const std::filesystem::path& home,
                                           std::chrono::milliseconds limit = std::chrono::minutes(3));

}  // namespace velk::testing

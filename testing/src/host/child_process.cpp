/*
 * Starts child programs with a chosen environment and redirected standard streams, then collects
 * their output and exit status. Everything is launched through spawn(), whose callback adds the
 * file actions for pipes or files. One-shot runs either read a pipe to its end or send output to
 * files and wait with a time limit, while InvokeSession keeps a child alive and trades single
 * lines with it over two pipes. A pid that was started must be reaped once, by wait_child or
 * stop_child.
 */
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <utility>
#include <thread>

extern char** environ;

namespace velk::testing {

namespace {

// Builds the null-terminated pointer array that posix_spawn expects. The pointers lead into the
// caller's strings, so `texts` must outlive this object and stay unchanged meanwhile.
struct CharPointers {
  explicit CharPointers(std::vector<std::string>& texts) {
    for (auto& s : texts) list.push_back(s.data());
    list.push_back(nullptr);
  }
  std::vector<char*> list;
};

// Starts `program` with `args` and `env` after the file actions `setup`
// added; -1 when it could not be started.
template <class Setup>
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args, std::vector<std::string> env,
            Setup setup) {
  // The program path becomes argv[0], ahead of the caller's arguments. posix_spawn takes it as a
  // path and does not search PATH.
  std::vector<std::string> argv_store{program.string()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  CharPointers argv(argv_store), envp(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  setup(actions);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv.list[0], &actions, nullptr, argv.list.data(), envp.list.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Follows the shell convention: an exit with 3 gives 3, and an end by SIGKILL (9) gives 128 + 9 =
// 137.
int status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

// Entries are matched by prefix against the whole "NAME=value" text, so a name in `drop` needs its
// "=": "HOME=" drops only HOME, while "HOME" would also drop HOMEDRIVE.
std::vector<std::string> environment_without(const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    bool dropped = false;
    for (const auto& d : drop) dropped = dropped || kv.starts_with(d);
    if (!dropped) out.emplace_back(kv);
  }
  return out;
}

ChildOutcome run_with_home(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& home) {
  // The old values are dropped before the new ones are added, since a name listed twice would
  // leave it to the child which one counts.
  std::vector<std::string> env = environment_without({"LOCALAPPDATA=", "APPDATA=", "HOME="});
  env.push_back("LOCALAPPDATA=" + (home / "local").string());
  env.push_back("APPDATA=" + (home / "roaming").string());
  env.push_back("HOME=" + home.string());

  ChildOutcome run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  const pid_t pid = spawn(program, args, std::move(env), [&](posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The child keeps only the copy on its standard output. The read loop below ends when the last
    // write end is closed, which is also why the parent closes its own.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
  });
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return run;
  }
  // The pipe is emptied before waitpid: a child with more output than the pipe holds would block
  // in its write and never exit. There is no time limit here.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = status_of(status);
  return run;
}

// An empty path leaves that stream as inherited from this process. Output files are emptied if
// they exist and are otherwise created for the owner alone.
pid_t start_child(const ChildStart& start) {
  return spawn(start.program, start.args, start.env, [&](posix_spawn_file_actions_t& actions) {
    if (!start.in.empty()) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, start.in.c_str(), O_RDONLY, 0);
    const int write_flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (!start.out.empty())
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, start.out.c_str(), write_flags, 0600);
    if (!start.err.empty())
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, start.err.c_str(), write_flags, 0600);
  });
}

pid_t start_copied_sleep(const std::filesystem::path& dir, int seconds) {
  const std::filesystem::path copy = dir / "sleep";
  std::error_code ec;
  std::filesystem::copy_file("/usr/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing, ec);
  // Runs only after a good copy, and shares `ec` with it, so one check below covers both steps.
  if (!ec) std::filesystem::permissions(copy, std::filesystem::perms::owner_all, ec);
  if (ec) return -1;
  return start_child({.program = copy, .args = {std::to_string(seconds)}, .env = environment_without({}), .in = {},
                      .out = {}, .err = {}});
}

// Gives the status once the child has ended, or nothing at the time limit or on a waitpid error. A
// result means the child is reaped, so its pid must not be used again.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  int status = 0;
  // The maximum needs its own blocking path, because adding it to the current time would overflow.
  if (limit == std::chrono::milliseconds::max()) {
    if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
    return status_of(status);
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status_of(status);
    if (got < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::optional<std::string> run_child_output(const ChildStart& start, std::chrono::milliseconds limit) {
  const pid_t pid = start_child(start);
  if (pid < 0) return std::nullopt;
  // A child that overruns the limit is killed and reaped first; what it wrote until then is still
  // read and returned.
  if (!wait_child(pid, limit)) stop_child(pid);
  return read_file(start.out);
}

std::vector<std::string> run_invoke_session(const std::filesystem::path& program, const std::vector<std::string>& lines,
                                            const std::filesystem::path& home, std::chrono::milliseconds limit,
                                            std::string* err) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  write_file(home / "in.txt", input);
  ChildStart start;
  start.program = program;
  start.args = {"-"};
  start.env = environment_without({"HOME="});
  start.env.push_back("HOME=" + home.string());
  start.in = home / "in.txt";
  start.out = home / "out.txt";
  start.err = home / "err.txt";
  auto out = run_child_output(start, limit);
  if (err != nullptr) *err = read_file(start.err);
  std::vector<std::string> answers;
  if (!out) return answers;
  std::size_t at = 0;
  while (at < out->size()) {
    const auto end = out->find('\n', at);
    // For the last line without a newline `end` is npos, and substr cuts the huge length down to
    // what is left. "a\nb" gives "a" and "b"; "a\n" gives just "a", as `at` then equals the size.
    answers.push_back(out->substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return answers;
}

InvokeSession::InvokeSession(const std::filesystem::path& program, const std::filesystem::path& home) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps the parent's ends out of the child; if it held a write end of its own input,
  // closing to_child_ would never show it the end. The copies made by dup2 do not carry the flag
  // and survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<std::string> env = environment_without({"HOME="});
  env.push_back("HOME=" + home.string());
  pid_ = spawn(program, {"-"}, std::move(env), [&](posix_spawn_file_actions_t& a) {
    posix_spawn_file_actions_adddup2(&a, in[0], 0);
    posix_spawn_file_actions_adddup2(&a, out[1], 1);
  });
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

InvokeSession::~InvokeSession() {
  // Closing the child's input comes first, as the end of input is its cue to finish. It then has
  // 20 seconds before it is killed.
  if (to_child_ >= 0) ::close(to_child_);
  if (pid_ > 0 && !wait_child(pid_, std::chrono::seconds(20))) stop_child(pid_);
  if (from_child_ >= 0) ::close(from_child_);
}

// Sends one line and blocks until one line comes back, so the child must answer each line with
// exactly one to stay in step. An empty result can be an empty answer, a failed start or a closed
// pipe.
std::string InvokeSession::call(const std::string& line) {
  if (pid_ <= 0) return {};
  const std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(to_child_, text.data() + sent, text.size() - sent);
    if (n <= 0) return {};
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string answer = pending_.substr(0, end);
      // Bytes after the newline stay in pending_ for the next call, since one read may bring more
      // than one line.
      pending_.erase(0, end + 1);
      return answer;
    }
    char buf[4096];
    const ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string invoke_answer_word(const std::string& line) {
  for (const auto& [lead, word] : {std::pair{"{\"resolved\": ", "ok "}, std::pair{"{\"rejected\": ", "err "}}) {
    const std::string l(lead);
    // `{"resolved": 42}` has 16 characters and the lead 13, so 16 - 13 - 1 = 2 are kept and the
    // result is "ok 42". Lines of another shape are returned unchanged.
    if (line.starts_with(l) && line.ends_with("}")) return word + line.substr(l.size(), line.size() - l.size() - 1);
  }
  return line;
}

std::vector<std::string> run_invoke_words(const std::filesystem::path& program, const std::vector<std::string>& lines,
                                          const std::filesystem::path& home, std::chrono::milliseconds limit) {
  std::vector<std::string> answers = run_invoke_session(program, lines, home, limit);
  for (std::string& a : answers) a = invoke_answer_word(a);
  return answers;
}

}  // namespace velk::testing

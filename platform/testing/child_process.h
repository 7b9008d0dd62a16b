// Runs one of our programs as a child process for end-to-end tests, with the
// per-user folder variables pointed into a test's own folder.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace velk::platform::testing {

struct ChildOutcome {
  int status = -1;  // exit code, or 128 + signal; -1 when it could not start
  std::string out;  // standard output
};

// LOCALAPPDATA, APPDATA and HOME of the child lie under `home`; the rest of
// the environment is inherited.
inline ChildOutcome run_with_home(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const std::filesystem::path& home) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("LOCALAPPDATA=") || kv.starts_with("APPDATA=") || kv.starts_with("HOME=")) continue;
    env_store.emplace_back(kv);
  }
  env_store.push_back("LOCALAPPDATA=" + (home / "local").string());
  env_store.push_back("APPDATA=" + (home / "roaming").string());
  env_store.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store{program.string()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  ChildOutcome run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return run;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace velk::platform::testing

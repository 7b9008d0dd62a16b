// av_evaluate_file end to end through velk-invoke, one call per child process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs velk-invoke with `args`, its per-user folders under `home`.
Outcome invoke(const std::filesystem::path& home, const std::vector<std::string>& args) {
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

  std::vector<std::string> argv_store{VELK_INVOKE_PATH};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  Outcome run;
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

}  // namespace

class AvEvaluateFile : public ::testing::Test {
 protected:
  std::string call(const std::string& path_json) {
    Outcome r = invoke(home.path(), {"av_evaluate_file", "{\"path\": " + path_json + "}"});
    return r.out;
  }
  static std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }
  void write(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
  }
  velk::platform::testing::TempDir home;
  velk::platform::testing::TempDir data;
};

TEST_F(AvEvaluateFile, SelfTestFileIsBlockedByItsDigest) {
  const auto p = data / "eicar.com";
  write(p, std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-") + "STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
  const auto canonical = std::filesystem::canonical(p).string();
  EXPECT_EQ(call(quoted(p)),
            "{\"resolved\": {\"path\":\"" + canonical +
                "\",\"decision\":\"block\",\"reason\":\"KnownMaliciousHash\",\"score\":1.0,\"evidence\":[\"sha256:"
                "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\"],\"mayExecute\":false,"
                "\"detector\":\"vantrel-service-core\",\"engineVersion\":\"velk-av-service\"}}\n");
}

TEST_F(AvEvaluateFile, DecisionsThroughTheFront) {
  const auto inside = data / "note.txt";
  write(inside, std::string("a note X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-") + "STANDARD-ANTIVIRUS-TEST-FILE!$H+H* end");
  EXPECT_NE(call(quoted(inside)).find("\"decision\":\"block\",\"reason\":\"deterministic rules prevention\","
                                      "\"score\":1.0,\"evidence\":[\"hit:eicar-test\"],\"mayExecute\":false"),
            std::string::npos);
  // Surrounding blanks are trimmed; the answer shows the canonical path.
  const auto clean = data / "calm.txt";
  write(clean, "nothing to see");
  EXPECT_EQ(call("\"  " + clean.string() + "\\t \""),
            "{\"resolved\": {\"path\":\"" + std::filesystem::canonical(clean).string() +
                "\",\"decision\":\"allow\",\"reason\":\"explicit allow under current policy\",\"score\":null,"
                "\"evidence\":[],\"mayExecute\":true,\"detector\":\"vantrel-service-core\","
                "\"engineVersion\":\"velk-av-service\"}}\n");
  const auto missing = data / "missing.exe";
  EXPECT_EQ(call(quoted(missing)),
            "{\"resolved\": {\"path\":\"" + missing.string() +
                "\",\"decision\":\"unknown\",\"reason\":\"path does not exist\",\"score\":null,\"evidence\":[],"
                "\"mayExecute\":false,\"detector\":\"vantrel-service-core\",\"engineVersion\":\"velk-av-service\"}}\n");
}

TEST_F(AvEvaluateFile, PathGuardRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"\"", "empty"},
      {"\"   \\u3000\"", "empty"},
      {"\"C:\\\\data\\\\..\\\\x.exe\"", "traversal"},
      {"\"C:\\\\data\\\\a..b.txt\"", "traversal"},
      {quoted(data / ".." / "x"), "traversal"},
  };
  for (const auto& [arg, why] : cases) {
    EXPECT_EQ(call(arg), "{\"rejected\": \"path refused by AV path guard: " + why + "\"}\n") << arg;
  }
}

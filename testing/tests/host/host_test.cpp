// The testing library's checks that hold on this machine's build: the test
// file's digest, child processes, the process table and the link-swap race.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/link_swap.h"
#include "velk/testing/loopback_http.h"
#include "velk/testing/process_probe.h"
#include "velk/testing/samples.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::testing {
namespace {

// Gives lowercase hex, two digits for each byte; the third character of the buffer holds the
// closing zero.
std::string sha256_hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

TEST(Samples, TestFileIsTheIndustrysOne) {
  // The digest pins every byte of the sample: even an added newline would change it.
  EXPECT_EQ(sha256_hex(eicar()), "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
}

// With sh -c, the first argument after the script becomes $0, so "arg one" arrives as $1. Its
// space shows that arguments are passed on without being split.
TEST(ChildProcess, RunsWithItsFoldersUnderHome) {
  TempDir home;
  const ChildOutcome r = run_with_home(
      "/bin/sh",
      {"-c", "printf '%s|%s|%s|%s' \"$HOME\" \"$LOCALAPPDATA\" \"$APPDATA\" \"$1\"; exit 3", "sh", "arg one"},
      home.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out,
            home.path().string() + "|" + (home / "local").string() + "|" + (home / "roaming").string() + "|arg one");
}

TEST(ChildProcess, SignalAndStartFailure) {
  TempDir home;
  // The shell kills itself. A death by signal is reported as 128 plus the signal number, here 128
  // + 9 = 137, while a program that cannot start gives -1 and no output.
  EXPECT_EQ(run_with_home("/bin/sh", {"-c", "kill -9 $$"}, home.path()).status, 128 + SIGKILL);
  const ChildOutcome missing = run_with_home(home / "no-such-program", {}, home.path());
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.out, "");
}

TEST(ChildProcess, EnvironmentWithoutDropsByPrefix) {
  ScopedEnv env;
  env.set("VELK_TESTING_CHILD_A", "1");
  env.set("VELK_TESTING_CHILD_B", "2");
  auto has = [](const std::vector<std::string>& v, const char* entry) {
    return std::find(v.begin(), v.end(), entry) != v.end();
  };
  // Prefixes are compared with whole NAME=value entries. With the equals sign one variable is
  // dropped; without it, all whose names begin that way.
  const auto one = environment_without({"VELK_TESTING_CHILD_A="});
  EXPECT_FALSE(has(one, "VELK_TESTING_CHILD_A=1"));
  EXPECT_TRUE(has(one, "VELK_TESTING_CHILD_B=2"));
  const auto family = environment_without({"VELK_TESTING_CHILD_"});
  EXPECT_FALSE(has(family, "VELK_TESTING_CHILD_B=2"));
  // The two variables set above are the whole family, so the full environment is larger by exactly
  // 2. Another variable with this prefix in the caller's environment would break the count.
  EXPECT_EQ(family.size() + 2, environment_without({}).size());
}

TEST(ChildProcess, BackgroundChildWithItsStreamsInFiles) {
  TempDir dir;
  // The fields are program, arguments, environment, then the files for input, output and errors.
  // Reading from /dev/null meets the end at once, so read fails and the shell exits with 4.
  const pid_t pid = start_child({"/bin/sh",
                                 {"-c", "printf \"$GREETING\"; printf err >&2; read x || exit 4"},
                                 {"GREETING=hello"},
                                 "/dev/null",
                                 dir / "out",
                                 dir / "err"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_child(pid), 4);
  EXPECT_EQ(read_file(dir / "out"), "hello");
  EXPECT_EQ(read_file(dir / "err"), "err");
  // The child's output file is readable and writable for its owner alone.
  EXPECT_EQ(mode_of(dir / "out"), 0600u);
}

TEST(ChildProcess, WaitingIsBoundedAndAStoppedChildIsCollected) {
  const pid_t pid = start_child({"/bin/sleep", {"30"}, environment_without({}), "", "", ""});
  ASSERT_GT(pid, 0);
  // A wait of zero only looks. Running out of time gives no value and leaves the child running, so
  // the same pid can be waited for again and then stopped.
  EXPECT_EQ(wait_child(pid, std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(wait_child(pid, std::chrono::milliseconds(120)), std::nullopt);
  stop_child(pid);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(start_child({"/nonexistent/program", {}, {}, "", "", ""}), -1);
  // The -1 of a failed start can be handed to wait_child, which answers with no value.
  EXPECT_EQ(wait_child(-1), std::nullopt);
  const pid_t quick = start_child({"/bin/sh", {"-c", "kill -9 $$"}, {}, "", "", ""});
  EXPECT_EQ(wait_child(quick, std::chrono::seconds(30)), 128 + SIGKILL);
}

TEST(ProcessProbe, GroupMembersAndGoneProcesses) {
  EXPECT_FALSE(process_gone(::getpid()));
  // Parent and child both call setpgid, so the group exists whichever of them runs first.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(child, child);
  // Up to 500 rounds of 2 ms give the group about a second to show its member, and the loop ends
  // as soon as it does.
  for (int i = 0; i < 500 && live_group_members(child) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(live_group_members(child), 1);
  EXPECT_FALSE(process_gone(child));
  ::kill(child, SIGKILL);
  // The wait comes before waitpid on purpose: it shows that a killed but uncollected child already
  // counts as gone and is no live group member.
  for (int i = 0; i < 500 && !process_gone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(process_gone(child));  // a zombie until collected
  EXPECT_EQ(live_group_members(child), 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(process_gone(child));
}

TEST(ProcessProbe, ResidentPeakFollowsTouchedMemory) {
  const auto before = resident_peak_bytes(::getpid());
  ASSERT_TRUE(before);
  // Filling 64 MiB with a character writes to its pages, so they become resident; merely reserved
  // memory would not raise the peak.
  std::string touched(64u << 20, 'x');
  const auto after = resident_peak_bytes(::getpid());
  ASSERT_TRUE(after);
  EXPECT_GE(*after, std::max(*before, touched.size()));
  EXPECT_FALSE(resident_peak_bytes(-1));
}

// One connection carries four replies sent in one go, so the reader must find each end by itself:
// no body after 100, three bytes by length, chunks of 2 and 1 joined to "def", and the rest up to
// the close.
TEST(LoopbackHttp, RepliesByLengthChunkedOrUpToTheClose) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  std::string request;
  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    // Waits for the body as well as the headers, so that the comparison below sees the complete
    // request.
    while (request.find("\r\n\r\nbody") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answers =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc"
        "HTTP/1.1 413 Payload Too Large\r\nTransfer-Encoding: chunked\r\nX-A:  b \r\n\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n"
        "HTTP/1.1 403 Forbidden\r\n\r\nto the end";
    ::send(fd, answers.data(), answers.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  LoopbackSocket s(port);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.send(http_request("POST", "/x", port, {"A: 1"}, "body")));
  std::vector<std::pair<int, std::string>> got;
  std::vector<std::string> x_a;
  // The loop ends when read_reply has no further reply, which comes after the server's close.
  while (auto reply = s.read_reply()) {
    got.emplace_back(reply->status, reply->body);
    x_a.push_back(reply->header("x-a"));
  }
  // The server thread writes into request, so it must be joined before the test reads it.
  server.join();
  ::close(listener);
  EXPECT_EQ(request, "POST /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nA: 1\r\n\r\nbody");
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{100, ""}, {200, "abc"}, {413, "def"}, {403, "to the end"}}));
  // "X-A:  b " is found under the lowercase name and without the blanks around its value; a
  // missing header reads as empty.
  EXPECT_EQ(x_a, (std::vector<std::string>{"", "", "b", ""}));
  EXPECT_TRUE(s.closed_by_peer());
}

TEST(LinkSwapRace, TheNameTradesPlacesWithTheLinkAndPutsLandInTheRealFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "target");
  std::filesystem::path real_then;
  {
    // The inner scope ends the race before the final checks, so the names stand still when they
    // are looked at.
    LinkSwapRace race(dir.path(), dir / "target");
    ASSERT_TRUE(race.put("f", "in the real folder"));
    bool saw_link = false, saw_folder = false;
    // Looks until the name was seen as a link and as a folder and at least one swap was counted;
    // the limit keeps a stuck race from hanging the test.
    for (int i = 0; i < 1000000 && !(saw_link && saw_folder && race.swaps() > 0); ++i) {
      std::error_code ec;
      // With an error code a failed look does not throw; that round counts as neither link nor
      // folder.
      const auto st = std::filesystem::symlink_status(race.path(), ec);
      saw_link = saw_link || std::filesystem::is_symlink(st);
      saw_folder = saw_folder || std::filesystem::is_directory(st);
    }
    EXPECT_TRUE(saw_link && saw_folder);
    EXPECT_GT(race.swaps(), 0);
  }
  // Stopped: the real folder is under one of the two names, with the file.
  const bool at_dir = std::filesystem::is_directory(std::filesystem::symlink_status(dir / "dir"));
  EXPECT_EQ(read_file(dir / (at_dir ? "dir" : "swap") / "f"), "in the real folder");
  // The put must not have followed the link, so the target has no such file.
  EXPECT_FALSE(std::filesystem::exists(dir / "target" / "f"));
}

}  // namespace
}  // namespace velk::testing

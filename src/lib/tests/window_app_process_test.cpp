// The window application as real `ostel` processes: the start-up self-test
// under headless chromium, the second-instance handshake between two
// processes, and the window shell's server under hostile local clients. Each
// test has its own per-user folders and runtime folder.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/version.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/loopback_http.h"
#include "velk/testing/process_probe.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velk::testing::http_request;
using velk::testing::HttpReply;
using velk::testing::LoopbackSocket;
using velk::testing::read_file;

// The window shell of a running ostel, as the main page holds it.
struct Shell {
  int port = 0;
  std::string key;
};

class WindowAppProcessTest : public ::testing::Test {
 protected:
  WindowAppProcessTest() {
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // Realtime scanning switched off, as a user can: the window would otherwise
    // watch the shared temporary folders, where other tests write their samples.
    fs::create_directories(root_ / "resident");
    velk::testing::write_file(root_ / "resident" / "realtime-protection.json", "{\n  \"enabled\": false\n}");
  }
  ~WindowAppProcessTest() override {
    for (pid_t pid : running_) velk::testing::stop_child(pid);
  }

  fs::path log() const { return root_ / "local" / "VELK" / "logs" / "startup.log"; }

  // Starts ostel; `print_urls` keeps the browser out (the pages are not loaded).
  pid_t start(std::vector<std::string> args, bool print_urls, const std::string& tag) {
    std::vector<std::string> env = velk::testing::environment_without(
        {"LOCALAPPDATA=", "APPDATA=", "HOME=", "XDG_", "DISPLAY=", "WAYLAND_DISPLAY=", "VELK_"});
    env.push_back("LOCALAPPDATA=" + (root_ / "local").string());
    env.push_back("APPDATA=" + (root_ / "appdata").string());
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    env.push_back("VELK_RESIDENT_RUNTIME=" + (root_ / "resident").string());
    env.push_back("VELK_SHELL_HEADLESS=1");
    if (print_urls) env.push_back("VELK_SHELL_PRINT_URLS=1");
    const pid_t pid = velk::testing::start_child(
        {VELK_OSTEL_PATH, std::move(args), std::move(env), "/dev/null", "/dev/null", root_ / (tag + ".err")});
    running_.push_back(pid);
    return pid;
  }

  // The exit code, or -1 when it did not end within `limit`.
  int wait_exit(pid_t pid, std::chrono::seconds limit) {
    const std::optional<int> code = velk::testing::wait_child(pid, limit);
    if (!code) return -1;
    std::erase(running_, pid);
    return *code;
  }

  bool wait_for_log(const std::string& needle, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (read_file(log()).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Starts ostel without a browser and takes the main page's session from
  // the launch URL it prints.
  Shell start_shell(pid_t& pid) {
    pid = start({}, true, "shell");
    const std::string prefix = "VELK: open the window \"main\" at ";
    const std::string origin = "http://127.0.0.1:";
    std::string url;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (url.empty() && std::chrono::steady_clock::now() < end) {
      const std::string err = read_file(root_ / "shell.err");
      const auto at = err.find(prefix);
      const auto eol = at == std::string::npos ? at : err.find('\n', at);
      if (eol != std::string::npos) {
        url = err.substr(at + prefix.size(), eol - at - prefix.size());
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    Shell shell;
    if (url.rfind(origin, 0) != 0) return shell;
    shell.port = std::stoi(url.substr(origin.size()));
    const std::string token = url.substr(url.find("#velk-launch=") + 13);
    LoopbackSocket s(shell.port);
    s.send(http_request("POST", "/__velk/session", shell.port, {"X-Velk-Launch: " + token, "Content-Length: 0"}));
    if (auto reply = s.read_reply(60s); reply && reply->status == 200)
      shell.key = nlohmann::json::parse(reply->body).at("key").get<std::string>();
    return shell;
  }

  // A keyed call from the main page (`name` percent-encoded), answered within `limit`.
  static std::optional<HttpReply> call(const Shell& shell, const std::string& name, std::string_view json,
                                       std::chrono::milliseconds limit = 60s) {
    LoopbackSocket s(shell.port);
    const std::string text =
        http_request("POST", "/__velk/invoke/" + name, shell.port,
                     {"X-Velk-Key: " + shell.key, "X-Velk-Window: main", "Content-Type: application/json",
                      "Content-Length: " + std::to_string(json.size())},
                     json);
    if (!s.send(text)) return std::nullopt;
    return s.read_reply(limit);
  }

  // Short: the named objects' Unix sockets live under the runtime folder.
  velk::testing::TempDir dir_{"/tmp"};
  const fs::path root_ = dir_.path();
  std::vector<pid_t> running_;
};

TEST_F(WindowAppProcessTest, SelftestUnderHeadlessChromiumSeesMainVisible) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  const fs::path out = root_ / "out" / "nested" / "result.json";
  pid_t pid = start({"--startup-selftest", out.string()}, false, "selftest");
  ASSERT_EQ(wait_exit(pid, 120s), 0) << read_file(log());
  const std::string record = read_file(out);
  // Exact shape; only the milliseconds vary.
  const std::string head = "{\n  \"ok\": true,\n  \"msToVisible\": ";
  ASSERT_EQ(record.substr(0, head.size()), head) << record;
  std::size_t digits = record.find_first_not_of("0123456789", head.size());
  ASSERT_GT(digits, head.size()) << record;
  EXPECT_EQ(record.substr(digits),
            ",\n  \"usedFallback\": false,\n  \"webview2\": \"(unavailable)\",\n  \"version\": \"" +
                std::string(velk::kProductVersion) + "\",\n  \"contract\": \"velk-startup-contract-v1\"\n}");
  const std::string lines = read_file(log());
  for (const char* expected : {"] contract=velk-startup-contract-v1\n", "] mutex acquired (first instance)\n",
                               "] setup start\n", "] setup end\n", "] main_ready\n", "] main window revealed\n",
                               "] selftest visible ms=", "] selftest exiting code=0\n"}) {
    EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\n" << lines;
  }
  EXPECT_LT(lines.find("] contract="), lines.find("] mutex acquired"));
  EXPECT_LT(lines.find("] mutex acquired"), lines.find("] setup start"));
  EXPECT_LT(lines.find("] setup start"), lines.find("] setup end"));
}

// The window's browser processes end with ostel, however it ends: stopped
// (SIGTERM, as when its terminal closes) or killed outright (as in a crash).
TEST_F(WindowAppProcessTest, TheWindowsBrowserProcessesEndWithOstel) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // Every browser of this run has its profile folder under the runtime folder.
  const std::string profiles = (root_ / "run" / "velk-shell-").string();
  const auto eventually = [](auto done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return done();
  };
  for (const int sig : {SIGTERM, SIGKILL}) {
    const pid_t pid = start({}, false, "browser-" + std::to_string(sig));
    ASSERT_TRUE(eventually([&] { return !velk::testing::live_processes_mentioning(profiles).empty(); }, 60s))
        << read_file(log());
    ASSERT_TRUE(wait_for_log("] setup end\n", 60s)) << read_file(log());
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_NE(wait_exit(pid, 30s), -1);
    const bool ended = eventually([&] { return velk::testing::live_processes_mentioning(profiles).empty(); }, 20s);
    EXPECT_TRUE(ended) << "signal " << sig << ": " << velk::testing::live_processes_mentioning(profiles).size()
                       << " browser processes outlived ostel";
    for (const pid_t left : velk::testing::live_processes_mentioning(profiles)) ::kill(left, SIGKILL);
  }
}

TEST_F(WindowAppProcessTest, SecondInstanceRevealsTheFirstAndReportsTheAck) {
  pid_t first = start({}, true, "first");
  ASSERT_TRUE(wait_for_log("] setup end\n", 60s)) << read_file(log());

  const fs::path out = root_ / "ack.json";
  pid_t second = start({"--startup-selftest-second", out.string()}, true, "second");
  ASSERT_EQ(wait_exit(second, 60s), 0) << read_file(log());
  EXPECT_EQ(read_file(out),
            "{\n  \"ok\": true,\n  \"acknowledged\": true,\n  \"dialogPath\": false,\n  \"dialogSuppressed\": true,\n"
            "  \"version\": \"" + std::string(velk::kProductVersion) + "\",\n  \"contract\": \"velk-startup-contract-v1\"\n}");
  ASSERT_TRUE(wait_for_log("] reveal signalled\n", 30s)) << read_file(log());
  ASSERT_TRUE(wait_for_log("] main window revealed\n", 30s)) << read_file(log());

  // A plain second start exits 0 without a box; the first is still running.
  pid_t third = start({}, true, "third");
  EXPECT_EQ(wait_exit(third, 60s), 0);
  EXPECT_EQ(read_file(root_ / "third.err"), "");
  const std::string lines = read_file(log());
  EXPECT_LT(lines.find("] second_instance detected\n"), lines.find("] second_instance reveal acknowledged\n"));
  EXPECT_EQ(lines.find("dialog suppressed"), std::string::npos) << lines;

  // A first-instance self-test that finds an instance running fails with a record.
  const fs::path failed = root_ / "failed.json";
  pid_t fourth = start({"--startup-selftest", failed.string()}, true, "fourth");
  EXPECT_EQ(wait_exit(fourth, 60s), 1);
  const std::string record = read_file(failed);
  EXPECT_NE(record.find("\"ok\": false"), std::string::npos) << record;
  EXPECT_NE(record.find("\"msToVisible\": null"), std::string::npos) << record;
  EXPECT_NE(record.find("\"error\": \"VELK is already running"), std::string::npos) << record;
  EXPECT_EQ(wait_exit(first, 0s), -1) << "the first instance ended";
}

TEST_F(WindowAppProcessTest, SelftestWithoutAnyPageTimesOutWithTheErrorRecord) {
  // No page ever connects (the URLs are only printed): "main" never becomes
  // visible, even after the splash fallback has shown it.
  const fs::path out = root_ / "timeout.json";
  pid_t pid = start({"--startup-selftest", out.string()}, true, "timeout");
  ASSERT_EQ(wait_exit(pid, 90s), 1) << read_file(log());
  EXPECT_EQ(read_file(out),
            "{\n  \"ok\": false,\n  \"msToVisible\": null,\n  \"usedFallback\": true,\n"
            "  \"webview2\": \"(unavailable)\",\n  \"version\": \"" + std::string(velk::kProductVersion) + "\",\n"
            "  \"contract\": \"velk-startup-contract-v1\",\n  \"error\": \"main window not visible within 15s\"\n}");
  const std::string lines = read_file(log());
  EXPECT_NE(lines.find("] fallback fired\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("] selftest timeout waiting for visible main\n"), std::string::npos) << lines;
  EXPECT_NE(read_file(root_ / "timeout.err").find("VELK: main window still hidden at startup fallback; revealing\n"),
            std::string::npos);
}

TEST_F(WindowAppProcessTest, DeepOrRepeatedJsonThroughTheShellIsAnsweredAsVelkInvokeAnswersIt) {
  pid_t pid = -1;
  const Shell shell = start_shell(pid);
  ASSERT_FALSE(shell.key.empty()) << read_file(root_ / "shell.err");

  // Nested 10,000 deep: rejected by the parser's depth bound, on the
  // program's commands and the shell's own alike, and ostel lives on.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string deep_argument = R"({"path":)" + deep + "}";
  struct Deep {
    std::string name, shown;
  } deep_cases[] = {{"platform_host", "platform_host"},
                    {"vantrel_controlled_scan", "vantrel_controlled_scan"},
                    {"plugin%3Aapp%7Cversion", "plugin:app|version"}};
  for (const Deep& c : deep_cases) {
    for (const std::string* body : {&deep, &deep_argument}) {
      auto reply = call(shell, c.name, *body);
      ASSERT_TRUE(reply) << c.shown << "\n" << read_file(log());
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->header("X-Velk-Outcome"), "rejected") << c.shown;
      EXPECT_EQ(reply->body.rfind("\"invalid arguments for command " + c.shown + ": recursion limit exceeded", 0), 0u)
          << reply->body;
    }
  }
  EXPECT_EQ(velk::testing::wait_child(pid, 0ms), std::nullopt) << "ostel ended";

  // A key given twice counts with its last value, through the shell as
  // through velk-invoke.
  struct Repeated {
    std::string name, body, outcome;
  } repeated[] = {
      {"vantrel_controlled_scan", R"({"path":5,"path":"/nonexistent/velk"})", "rejected"},
      {"vantrel_controlled_scan", R"({"path":"/nonexistent/velk","path":5})", "rejected"},
      {"platform_host", R"({"x":1,"x":[2]})", "resolved"},
  };
  for (const Repeated& c : repeated) {
    auto reply = call(shell, c.name, c.body);
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->header("X-Velk-Outcome"), c.outcome) << c.body;
    const auto invoked = velk::testing::run_with_home(VELK_INVOKE_PATH, {c.name, c.body}, root_ / "invoke");
    EXPECT_EQ(invoked.out, "{\"" + c.outcome + "\": " + reply->body + "}\n") << c.body;
  }
  // The last value decides: the first call's integer is not what was read.
  EXPECT_EQ(call(shell, repeated[0].name, repeated[0].body)->body.find("invalid args"), std::string::npos);
  EXPECT_NE(call(shell, repeated[1].name, repeated[1].body)->body.find("invalid args"), std::string::npos);
}

TEST_F(WindowAppProcessTest, KeylessEndlessUploadsLeaveOstelSmallAndKeyedBodiesStopAtTheCap) {
  pid_t pid = -1;
  const Shell shell = start_shell(pid);
  ASSERT_FALSE(shell.key.empty()) << read_file(root_ / "shell.err");
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string block(kMiB, 'x');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", block.size());
  const std::string chunk = size_line + block + "\r\n";

  // What ostel holds before the uploads: its own image and start-up state,
  // which grow with the program (more so under the sanitizers).
  const auto before = velk::testing::resident_peak_bytes(pid);
  ASSERT_TRUE(before);

  // Four keyless uploads of 1 GiB, chunked and not: each pushes until ostel
  // stops taking its bytes (a few seconds without room) or all are sent.
  std::vector<LoopbackSocket> uploads;
  for (int i = 0; i < 4; ++i) uploads.emplace_back(shell.port);
  std::vector<std::thread> pushers;
  std::atomic<std::size_t> pushed{0};
  for (int i = 0; i < 4; ++i) {
    pushers.emplace_back([&, i] {
      LoopbackSocket& s = uploads[i];
      const bool chunked = i % 2 == 0;
      if (!s.send(http_request("POST", "/__velk/invoke/main_ready", shell.port,
                               {"X-Velk-Window: main", "Content-Type: application/json",
                                chunked ? "Transfer-Encoding: chunked" : "Content-Length: 1073741824"})))
        return;
      for (std::size_t sent = 0; sent < 1024 * kMiB; sent += kMiB) {
        if (!s.send(chunked ? chunk : block, 3s)) break;
        pushed += kMiB;
      }
    });
  }
  for (auto& t : pushers) t.join();
  EXPECT_LT(pushed.load(), 4 * 1024 * kMiB) << "every upload was read to its end";
  const auto peak = velk::testing::resident_peak_bytes(pid);
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak - *before, 100 * kMiB) << "peak " << *peak << " after " << *before << " at start";
  for (auto& s : uploads) EXPECT_FALSE(s.read_reply(0ms));  // held, unanswered

  // A keyed body past 16 MiB is refused at the cap, chunked or announced;
  // one of a few MiB is read and answered.
  {
    LoopbackSocket s(shell.port);
    ASSERT_TRUE(s.send(http_request("POST", "/__velk/invoke/platform_host", shell.port,
                                    {"X-Velk-Key: " + shell.key, "X-Velk-Window: main",
                                     "Content-Type: application/json", "Transfer-Encoding: chunked"})));
    for (int i = 0; i < 17 && s.send(chunk, 10s); ++i) {
    }
    auto reply = s.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
  }
  {
    LoopbackSocket s(shell.port);
    ASSERT_TRUE(s.send(http_request("POST", "/__velk/invoke/platform_host", shell.port,
                                    {"X-Velk-Key: " + shell.key, "X-Velk-Window: main",
                                     "Content-Type: application/json", "Content-Length: 16777217"})));
    auto reply = s.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
  }
  auto reply = call(shell, "platform_host", "\"" + std::string(4 * kMiB, 'a') + "\"");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("X-Velk-Outcome"), "resolved");
  EXPECT_EQ(velk::testing::wait_child(pid, 0ms), std::nullopt) << "ostel ended";
}

TEST_F(WindowAppProcessTest, SlowClientsLeaveKeyedCallsAndPagesAnswered) {
  pid_t pid = -1;
  const Shell shell = start_shell(pid);
  ASSERT_FALSE(shell.key.empty()) << read_file(root_ / "shell.err");

  // 200 connections that each send one header line every 2 s and never end
  // their header; one the shell closes is opened again at once.
  constexpr int kSlow = 200;
  std::atomic<int> closed_by_shell{0};
  std::atomic<int> open{0};
  std::jthread feeder([&](std::stop_token stop) {
    const std::string first = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell.port) + "\r\n";
    std::vector<LoopbackSocket> slow;
    for (int i = 0; i < kSlow; ++i) {
      slow.emplace_back(shell.port);
      slow.back().send(first);
    }
    open = kSlow;
    for (int line = 0; !stop.stop_requested(); ++line) {
      for (auto& s : slow) {
        if (s.closed_by_peer() || !s.send("X-Slow-" + std::to_string(line) + ": x\r\n", 0ms)) {
          ++closed_by_shell;
          s = LoopbackSocket(shell.port);
          s.send(first);
        }
      }
      for (int i = 0; i < 40 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(50ms);
    }
  });
  const auto opened = std::chrono::steady_clock::now() + 60s;
  while (open < kSlow && std::chrono::steady_clock::now() < opened) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(open.load(), kSlow);

  // For ten seconds, past the header deadline, keyed calls and the page are
  // answered within 2 s each.
  for (int i = 0; i < 10; ++i) {
    auto reply = call(shell, "platform_host", "{}", 2s);
    ASSERT_TRUE(reply) << "keyed call " << i << " not answered within 2 s";
    EXPECT_EQ(reply->header("X-Velk-Outcome"), "resolved");
    LoopbackSocket page(shell.port);
    ASSERT_TRUE(page.send(http_request("GET", "/index.html", shell.port, {})));
    auto served = page.read_reply(2s);
    ASSERT_TRUE(served) << "page " << i << " not served within 2 s";
    EXPECT_EQ(served->status, 200);
    std::this_thread::sleep_for(1s);
  }
  feeder.request_stop();
  feeder.join();
  EXPECT_GE(closed_by_shell.load(), kSlow) << "headers that never end are not cut off";
}

}  // namespace

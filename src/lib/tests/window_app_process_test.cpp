// The window application as real `ostel` processes: the start-up self-test
// under headless chromium, and the second-instance handshake between two
// processes. Each test has its own per-user folders and runtime folder.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velk::testing::read_file;

class WindowAppProcessTest : public ::testing::Test {
 protected:
  WindowAppProcessTest() {
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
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
            ",\n  \"usedFallback\": false,\n  \"webview2\": \"(unavailable)\",\n  \"version\": \"3.1.0\",\n"
            "  \"contract\": \"velk-startup-contract-v1\"\n}");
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

TEST_F(WindowAppProcessTest, SecondInstanceRevealsTheFirstAndReportsTheAck) {
  pid_t first = start({}, true, "first");
  ASSERT_TRUE(wait_for_log("] setup end\n", 60s)) << read_file(log());

  const fs::path out = root_ / "ack.json";
  pid_t second = start({"--startup-selftest-second", out.string()}, true, "second");
  ASSERT_EQ(wait_exit(second, 60s), 0) << read_file(log());
  EXPECT_EQ(read_file(out),
            "{\n  \"ok\": true,\n  \"acknowledged\": true,\n  \"dialogPath\": false,\n  \"dialogSuppressed\": true,\n"
            "  \"version\": \"3.1.0\",\n  \"contract\": \"velk-startup-contract-v1\"\n}");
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
            "  \"webview2\": \"(unavailable)\",\n  \"version\": \"3.1.0\",\n"
            "  \"contract\": \"velk-startup-contract-v1\",\n  \"error\": \"main window not visible within 15s\"\n}");
  const std::string lines = read_file(log());
  EXPECT_NE(lines.find("] fallback fired\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("] selftest timeout waiting for visible main\n"), std::string::npos) << lines;
  EXPECT_NE(read_file(root_ / "timeout.err").find("VELK: main window still hidden at startup fallback; revealing\n"),
            std::string::npos);
}

}  // namespace

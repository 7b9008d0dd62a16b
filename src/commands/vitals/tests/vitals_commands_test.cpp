// The Vitals page's commands end to end through velk-invoke on this
// machine: the memory and disk figures against /proc/meminfo and statvfs, a
// busy child among the busiest processes, the offline answer inside a
// network namespace of its own, and the battery and thermal texts of a
// machine that has neither.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/base/text.h"
#include "velk/testing/child_process.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

constexpr std::string_view kSpinVariable = "VELK_VITALS_TEST_SPIN";

// Started with kSpinVariable set, this program keeps four threads busy
// until it is killed, before any test runs.
[[maybe_unused]] const bool kSpinner = [] {
  // An ordinary test run leaves here. This runs while the program's globals are being initialised,
  // before main, and kSpinVariable is constexpr, so it is already usable.
  if (std::getenv(std::string(kSpinVariable).c_str()) == nullptr) return false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      // The volatile counter makes each step an observable effect, so the compiler may not drop
      // the endless loop.
      for (volatile unsigned long n = 0;; n = n + 1) {
      }
    });
  }
  // The threads never finish, so this join blocks for good and the spinning copy never reaches
  // main.
  for (auto& t : threads) t.join();
  return true;
}();

// Expects lines of name, number and unit, such as "MemTotal: 16384 kB". The first lines without a
// unit, the HugePages counts, throw the reading out of step and end the loop, so only keys above
// them are found; any other key gives 0.
std::uint64_t meminfo_kb(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> name >> kb >> unit) {
    if (name == key + ":") return kb;
  }
  return 0;
}

class VitalsCommands : public ::testing::Test {
 protected:
  // Runs one command in a velk-invoke process of its own and returns the JSON after "ok ". A
  // failure is recorded without ending the test, as ASSERT cannot be used in a function that
  // returns a value; callers must therefore check the kind of value they get.
  json::Value answer(const std::string& line) {
    const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, {line}, home_.path());
    EXPECT_EQ(a.size(), 1u);
    if (a.empty()) return {};
    EXPECT_THAT(a[0], StartsWith("ok "));
    // substr throws when its start lies past the end, so the start is limited to the length and a
    // too short answer becomes a parse failure instead.
    auto v = json::parse(a[0].substr(std::min<std::size_t>(3, a[0].size())));
    EXPECT_TRUE(v.ok()) << a[0];
    return v.ok() ? *v : json::Value{};
  }
  velk::testing::TempDir home_;
};

TEST_F(VitalsCommands, ReadingMatchesTheSystemAndListsABusyChild) {
  // This program started again only to spin, on several threads so that it
  // stays busy on a machine that others load too.
  velk::testing::ChildStart spin;
  spin.program = fs::read_symlink("/proc/self/exe");
  spin.env = velk::testing::environment_without({});
  spin.env.push_back(std::string(kSpinVariable) + "=1");
  const pid_t busy = velk::testing::start_child(spin);
  ASSERT_GT(busy, 0);
  // Gives the child time to start its threads before the reading is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const json::Value v = answer("vitals_read");
  // Stopped before the first assertion on the answer, because a failing ASSERT returns at once and
  // would leave the child spinning.
  velk::testing::stop_child(busy);

  ASSERT_TRUE(v.is_object());
  // /proc/meminfo counts in kB and 1048576 of them make one unit here, so 16777216 kB must read as
  // 16.
  EXPECT_DOUBLE_EQ(v.find("memTotalGb")->as_float(), static_cast<double>(meminfo_kb("MemTotal")) / 1048576.0);
  // f_blocks counts units of f_frsize, not of f_bsize, so the product below uses f_frsize.
  struct statvfs root {};
  ASSERT_EQ(statvfs("/", &root), 0);
  EXPECT_DOUBLE_EQ(v.find("diskTotalGb")->as_float(),
                   static_cast<double>(root.f_blocks) * static_cast<double>(root.f_frsize) / 1073741824.0);
  const json::Array& top = v.find("topProcesses")->as_array();
  ASSERT_FALSE(top.empty());
  ASSERT_LE(top.size(), 5u);
  double previous = 1e9;
  bool seen = false;
  for (const json::Value& p : top) {
    const json::Value* cpu = p.find("cpu");
    // A whole number may come back from the parser as an integer, so both kinds are accepted.
    const double c = cpu->is_float() ? cpu->as_float() : static_cast<double>(cpu->as_uint());
    EXPECT_LE(c, previous);
    previous = c;
    if (p.find("pid")->as_uint() == static_cast<std::uint64_t>(busy)) {
      seen = true;
      EXPECT_GT(c, 50.0) << json::encode(v);
    }
  }
  EXPECT_TRUE(seen) << "the busy child " << busy << " is not among the busiest: " << json::encode(v);
}

TEST_F(VitalsCommands, OfflineInsideANamespaceWithOnlyItsLoopback) {
  velk::testing::ChildStart probe;
  probe.program = "/usr/bin/unshare";
  probe.args = {"-n", "true"};
  probe.env = velk::testing::environment_without({});
  // Creating a network namespace needs privileges that many machines and containers withhold, so a
  // harmless "true" tries it first and the test is skipped if that fails.
  if (velk::testing::wait_child(velk::testing::start_child(probe)) != 0) {
    GTEST_SKIP() << "unshare -n is not permitted here";
  }
  velk::testing::ChildStart start;
  start.program = "/usr/bin/unshare";
  // A new namespace starts with its loopback down, so it is brought up first. The word after the
  // -c text becomes $0, which passes the program's path without quoting it inside the script.
  start.args = {"-n", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" network_status", VELK_INVOKE_PATH};
  start.env = velk::testing::environment_without({"VELK_INVOKE_SCRIPTED_RUNS="});
  start.out = home_.path() / "out";
  const auto out = velk::testing::run_child_output(start, std::chrono::minutes(1));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(velk::testing::invoke_answer_word(std::string(velk::trim_white_space(*out))),
            "ok {\"online\":false,\"interface\":\"\xE2\x80\x94\",\"detail\":\"No default IPv4 route "
            "\xE2\x80\x94 likely offline or interface down.\"}");
}

// The first two answers are compared whole and so hold only on a host without battery and thermal
// zones. The identity varies by host, so only its member names are checked.
TEST_F(VitalsCommands, NoBatteryNoThermalZonesAndTheIdentityRecord) {
  const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, {"battery_report", "thermal_read", "machine_identity"},
                                                  home_.path());
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], "ok {\"present\":false,\"percent\":\"\xE2\x80\x94\",\"condition\":\"No battery reported (desktop / "
                  "Boot Camp without Win32_Battery).\",\"cycleCount\":\"\xE2\x80\x94\",\"maxCapacity\":\"\xE2\x80\x94\"}");
  EXPECT_EQ(a[1], "ok {\"thermalLevel\":null,\"detail\":\"Unavailable: MSAcpi_ThermalZoneTemperature not exposed "
                  "(common on Boot Camp / many laptops).\"}");
  EXPECT_THAT(a[2], StartsWith("ok {\"model\":"));
  EXPECT_THAT(a[2], ::testing::HasSubstr("\"uptimeSecs\":"));
}

}  // namespace
}  // namespace velk::commands

// The resident's self-defence controller end to end: velk-daemon with
// controller settings that enable the core publishes its status, and an
// emergency stop written by another process halts it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "skarn/enigma/enigma_status.h"
#include "skarn/enigma/settings.h"
#include "skarn/enigma/stop_latch.h"
#include "daemon_env.h"
#include "velk/testing/child_process.h"
#include "velk/testing/eventually.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::testing::eventually;
using namespace std::chrono_literals;
using namespace velk::skarn;

class DaemonSkarnTest : public ::testing::Test {
 protected:
  DaemonSkarnTest() {
    fs::create_directories(dir_ / "home");
    env_.set("VELK_RESIDENT_RUNTIME", runtime().string());
  }
  ~DaemonSkarnTest() override {
    if (resident_ > 0) velk::testing::stop_child(resident_);
  }

  std::vector<std::string> env() const {
    return velk::testing::daemon_environment(dir_.path(), runtime(), dir_ / "velk-resident-watched");
  }

  fs::path runtime() const { return dir_ / "resident-runtime"; }

  velk::testing::TempDir dir_;
  velk::testing::ScopedEnv env_;
  pid_t resident_ = -1;
};

TEST_F(DaemonSkarnTest, EnableCoreStartsTheControllerAndAnEmergencyStopHaltsIt) {
  EnigmaSettings settings;
  settings.enable_core = true;
  settings.enable_executioner = true;
  ASSERT_TRUE(save_enigma_settings(settings_path(), settings));
  fs::create_directories(dir_ / "velk-resident-watched");

  velk::testing::ChildStart start{VELK_DAEMON_PATH, {"run"}, env(), {}, dir_ / "resident.out", dir_ / "resident.err"};
  resident_ = velk::testing::start_child(start);
  ASSERT_GT(resident_, 0);
  std::optional<EnigmaStatus> status;
  ASSERT_TRUE(eventually([&] {
    status = read_enigma_status(enigma_status_path());
    return status && status->running;
  }, 30s)) << velk::testing::read_file(dir_ / "resident.err");
  EXPECT_TRUE(status->updated_ms);
  EXPECT_TRUE(status->executioner_enabled);
  EXPECT_FALSE(status->halted);
  EXPECT_EQ(status->sandbox_backend, "platform_stub");

  // The stop latch is the only way in: the resident reads it at its next
  // morph-loop tick (3 s) and the writer reports it at its next period.
  ASSERT_TRUE(write_stop_latch(true));
  EXPECT_TRUE(eventually([&] {
    status = read_enigma_status(enigma_status_path());
    return status && status->halted && !status->running;
  }, 30s)) << velk::testing::read_file(enigma_status_path());
  EXPECT_FALSE(status->executioner_enabled);

  velk::testing::ChildStart off{VELK_DAEMON_PATH, {"atavism-off"}, env(), {}, dir_ / "off.out", dir_ / "off.err"};
  EXPECT_EQ(velk::testing::run_child_output(off, 60s), "Extra checks are off.\n");
}

}  // namespace

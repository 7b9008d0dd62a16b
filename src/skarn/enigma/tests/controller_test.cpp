// The controller threads: started only by settings that enable the core,
// once, and stopped with a final status. The threads tick every 3 seconds,
// so the waits below poll generously.
#include "skarn/enigma/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "skarn/enigma/enigma_status.h"
#include "skarn/enigma/stop_latch.h"

namespace velk::skarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::optional<EnigmaStatus> status_file() { return read_enigma_status(enigma_status_path()); }

std::uint64_t instance() {
  SkarnStateHandle h = shared_skarn_state();
  std::lock_guard lock(h->mu);
  return h->state.instance_id;
}

TEST(SkarnThreads, OffWithoutEnableCore) {
  EXPECT_FALSE(start_skarn_threads());
  EXPECT_FALSE(skarn_threads_running());
  EXPECT_FALSE(fs::exists(enigma_status_path()));
  EXPECT_FALSE(enigma_status_snapshot().running);
}

TEST(SkarnThreads, StartOnceHaltOnALatchAndStopWithAFinalStatus) {
  EnigmaSettings settings;
  settings.enable_core = true;
  settings.enable_executioner = true;
  ASSERT_TRUE(save_enigma_settings(settings_path(), settings));
  ASSERT_TRUE(start_skarn_threads());
  const std::uint64_t first = instance();
  std::optional<EnigmaStatus> s = status_file();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->running);
  EXPECT_TRUE(s->updated_ms);
  EXPECT_TRUE(s->executioner_enabled);
  EXPECT_TRUE(enigma_status_snapshot().running);

  // Already running: nothing is rebuilt.
  ASSERT_TRUE(start_skarn_threads());
  EXPECT_EQ(instance(), first);
  // Settings that no longer enable the core leave the running threads alone.
  settings.enable_core = false;
  ASSERT_TRUE(save_enigma_settings(settings_path(), settings));
  EXPECT_FALSE(start_skarn_threads());
  EXPECT_TRUE(skarn_threads_running());

  // An emergency stop written while they run halts the state at a tick.
  ASSERT_TRUE(write_stop_latch(true));
  EXPECT_TRUE(eventually([] {
    auto f = status_file();
    return f && f->halted && !f->running;
  }));
  EXPECT_FALSE(enigma_status_snapshot().running);
  EXPECT_FALSE(status_file()->executioner_enabled);

  stop_skarn_threads();
  EXPECT_FALSE(skarn_threads_running());
  s = status_file();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->running);
  EXPECT_FALSE(s->updated_ms);
  EXPECT_TRUE(s->halted);
}

TEST(SkarnThreads, AStartWithTheStopAlreadySetRunsHalted) {
  EnigmaSettings settings;
  settings.enable_core = true;
  ASSERT_TRUE(save_enigma_settings(settings_path(), settings));
  ASSERT_TRUE(write_stop_latch(true));
  const std::uint64_t before = instance();
  ASSERT_TRUE(start_skarn_threads());
  EXPECT_GT(instance(), before) << "a start builds a fresh state";
  EXPECT_TRUE(eventually([] {
    auto f = status_file();
    return f && f->halted && !f->running && f->updated_ms;
  }));
  stop_skarn_threads();
}

}  // namespace
}  // namespace velk::skarn

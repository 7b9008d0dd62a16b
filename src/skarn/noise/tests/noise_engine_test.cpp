// The decoy engine: its configuration, the rotation and caps of
// plant_decoys, the byte budget, the lifetimes, and what dropping an engine
// leaves behind.
#include "skarn/noise/noise_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fake_loopback_listener.h"
#include "fake_random.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "skarn/noise/noise_marker.h"
#include "skarn/noise/tests/noise_test_support.h"
#include "velk/testing/product_folders.h"
#include "velk/testing/scoped_env.h"
#include "velk/platform/process_identity.h"

namespace velk::skarn::noise {
namespace {

namespace fs = std::filesystem;
using testing::private_config;
using testing::reg_path;
using velk::testing::CannedRun;
using velk::testing::FakeProgramRunner;

// reg.exe and the loopback listeners answer as if every plant may succeed.
struct Everything {
  // The order of the members matters: each override refers to the fake declared just above it, and
  // as members are destroyed in reverse, an override goes before its fake does.
  testing::FakeRegExe runner;
  ScopedOverride<ProgramRunner> use_runner{runner};
  platform::testing::FakeLoopbackListeners listeners;
  ScopedOverride<platform::LoopbackListeners> use_listeners{listeners};
};

// Gives the kinds in row order, so that a test can compare a whole rotation in one step.
std::vector<NoiseKindTag> tags(const NoiseEngine& e) {
  std::vector<NoiseKindTag> out;
  for (const Row& r : e.rows) out.push_back(r.object.kind.tag());
  return out;
}

TEST(NoiseConfig, BaseFolderIsAPrivateRuntimeFolderElseTheTemporaryFolder) {
  const fs::path runtime = velk::testing::product_folder_tree() / "rt";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  velk::testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
  const NoiseConfig config = noise_runtime_dirs("/state");
  EXPECT_EQ(config.base_dirs, std::vector<fs::path>{fs::canonical(runtime)});
  EXPECT_EQ(config.state_dir, fs::path("/state"));
  EXPECT_EQ(config.ttl_base, (NoiseTtl{600, 0}));
  EXPECT_EQ(config.max_active, 48u);
  EXPECT_EQ(config.byte_budget, 262144u);

  const fs::path temp = fs::canonical(fs::temp_directory_path());
  // Mode 0777 opens the folder to others, so it no longer counts as private and the temporary
  // folder takes its place.
  fs::permissions(runtime, fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ(noise_runtime_dirs("/s").base_dirs, std::vector<fs::path>{temp});
  // A relative path is passed over, not resolved against the working directory.
  env.set("XDG_RUNTIME_DIR", "relative/dir");
  EXPECT_EQ(noise_runtime_dirs("/s").base_dirs, std::vector<fs::path>{temp});
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(noise_runtime_dirs("/s").base_dirs, std::vector<fs::path>{temp});
}

TEST(PlantDecoys, RotatesThreeFilesARegistryKeyAndAnEndpoint) {
  Everything all;
  auto engine = noise_kind_support(private_config());
  EXPECT_EQ(engine->intensity, NoiseIntensity::Low);
  // 2 + 2 + 1 plants make one full round of five. The engine keeps its position in the round, so
  // splitting the round over three calls must not disturb the order checked below.
  PlantOutcome first = plant_decoys(*engine, 2);
  EXPECT_EQ(first.planted.size(), 2u);
  EXPECT_EQ(first.skipped, 0u);
  (void)plant_decoys(*engine, 2);
  (void)plant_decoys(*engine, 1);
  EXPECT_EQ(tags(*engine), (std::vector<NoiseKindTag>{NoiseKindTag::TempFile, NoiseKindTag::TempFile,
                                                       NoiseKindTag::TempFile, NoiseKindTag::RegistryKey,
                                                       NoiseKindTag::LocalEndpoint}));
  std::set<std::string> canaries;
  for (const Row& r : engine->rows) {
    EXPECT_TRUE(is_lower_hex(r.object.id, 12)) << r.object.id;
    EXPECT_TRUE(is_lower_hex(r.object.canary_token, 64));
    canaries.insert(r.object.canary_token);
    EXPECT_FALSE(r.object.target_pid);
    EXPECT_EQ(r.object.ttl.nanos, 0u);
    // The range is the base of 600 s plus or minus 25 %, which is 150 s. A step is 1 % of the
    // base, hence the multiple of 6 s checked below.
    EXPECT_GE(r.object.ttl.secs, 450u);
    EXPECT_LE(r.object.ttl.secs, 750u);
    EXPECT_EQ(r.object.ttl.secs % 6, 0u);
  }
  // The set drops repeats, so equal sizes mean that no two decoys share a canary.
  EXPECT_EQ(canaries.size(), engine->rows.size());
  EXPECT_EQ(plant_decoys(*engine, 0).skipped, 0u);
}

TEST(PlantDecoys, KindCapsSkipAndEveryAttemptAdvancesTheRotation) {
  Everything all;
  NoiseConfig config = private_config();
  config.max_temp_files = 0;  // only registry keys and endpoints are planted
  auto engine = noise_kind_support(config);
  // Fifty attempts are ten rounds: 30 for files, 10 for registry keys and 10 for endpoints. With
  // caps of 0, 8 and 2 this plants 10 and skips 30 + 2 + 8 = 40.
  PlantOutcome out = plant_decoys(*engine, 50);
  EXPECT_EQ(engine->active_of(NoiseKindTag::RegistryKey), 8u);
  EXPECT_EQ(engine->active_of(NoiseKindTag::LocalEndpoint), 2u);
  EXPECT_EQ(out.planted.size(), 10u);
  EXPECT_EQ(out.skipped, 40u);
  // The counter holds the number of attempts and is not reduced to a slot of the round.
  EXPECT_EQ(engine->next_kind, 50u);
  EXPECT_EQ(all.listeners.open_count(), 2u);

  // A failed plant counts as skipped and the rotation moves on.
  auto second = noise_kind_support(private_config());
  FakeProgramRunner broken;  // reg.exe cannot start
  ScopedOverride<ProgramRunner> use(broken);
  // Slot 3, counted from 0, is the registry key, the kind that needs reg.exe.
  second->next_kind = 3;
  PlantOutcome failed = plant_decoys(*second, 1);
  EXPECT_EQ(failed.skipped, 1u);
  EXPECT_EQ(second->next_kind, 4u);
  EXPECT_TRUE(second->rows.empty());
}

TEST(PlantDecoys, ByteBudgetSkipsBeforeAndRemovesAfterAFileThatWouldExceedIt) {
  Everything all;
  NoiseConfig config = private_config();
  // A plant starts only with 1024 bytes free, so this budget just lets it begin. The finished file
  // is then measured, and its 1057 bytes are too many.
  config.byte_budget = 1024;  // room before a plant
  // Repeatable draws: the id, the canary, the name, then 15 random lines,
  // so the file is 82 + 65 * 15 = 1057 bytes, over the budget.
  platform::testing::FakeRandom random(2);
  ScopedOverride<platform::Random> use_random(random);
  auto engine = noise_kind_support(config);
  PlantOutcome out = plant_decoys(*engine, 1);
  EXPECT_TRUE(out.planted.empty());
  EXPECT_EQ(out.skipped, 1u);
  // The cache folder exists but is empty: the attempt got past the first check and took its file
  // away again.
  EXPECT_TRUE(fs::is_empty(config.base_dirs[0] / ".lsync-cache"));
  EXPECT_TRUE(engine->rows.empty());

  config.byte_budget = 1023;  // not even the reserve fits: nothing is made
  auto tight = noise_kind_support(config);
  // The folder left by the first engine has to go, or the check below could not tell whether the
  // second one made it anew.
  fs::remove(config.base_dirs[0] / ".lsync-cache");
  EXPECT_EQ(plant_decoys(*tight, 1).skipped, 1u);
  EXPECT_FALSE(fs::exists(config.base_dirs[0] / ".lsync-cache"));
  EXPECT_EQ(tight->next_kind, 1u);
}

TEST(NoiseEngineDrop, RetiresItsDecoysAndItsMarkerFile) {
  Everything all;
  const NoiseConfig config = private_config();
  // The count is shared by the whole process, so the test compares it with its earlier value and
  // not with zero.
  const std::int64_t before = live_decoy_engines().load();
  std::vector<std::string> files;
  {
    auto engine = noise_kind_support(config);
    EXPECT_EQ(live_decoy_engines().load(), before + 1);
    (void)plant_decoys(*engine, 5);
    ASSERT_EQ(engine->rows.size(), 5u);
    // The paths are copied out because the rows end with the engine, while the files are looked
    // for after that.
    for (const Row& r : engine->rows) {
      if (r.object.kind.tag() == NoiseKindTag::TempFile) files.push_back(r.locator);
    }
    EXPECT_TRUE(fs::exists(noise_marker_path(config.state_dir, platform::process_identity().pid())));
    EXPECT_EQ(all.listeners.open_count(), 1u);
  }
  EXPECT_EQ(live_decoy_engines().load(), before);
  for (const std::string& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(noise_marker_path(config.state_dir, platform::process_identity().pid())));
  EXPECT_EQ(all.listeners.open_count(), 0u);
  EXPECT_TRUE(all.runner.keys().empty());
  // Removing the last subkey takes the parent key along, so the registry is as it was before the
  // plant.
  EXPECT_FALSE(all.runner.parent_exists());
}

TEST(NoiseTtlDraw, EveryValueIsOneOfTheFiftyOneSteps) {
  const NoiseConfig config;
  std::set<std::uint64_t> seen;
  // With 51 equally likely values, the chance that 2000 draws miss one is far below one in a
  // million, so the exact count below is stable.
  for (int i = 0; i < 2000; ++i) {
    std::optional<NoiseTtl> ttl = draw_ttl(config);
    ASSERT_TRUE(ttl);
    ASSERT_EQ(ttl->nanos, 0u);
    ASSERT_EQ((ttl->secs - 450) % 6, 0u) << ttl->secs;
    seen.insert(ttl->secs);
  }
  EXPECT_EQ(*seen.begin(), 450u);
  EXPECT_EQ(*seen.rbegin(), 750u);
  EXPECT_EQ(seen.size(), 51u);

  NoiseConfig wide;
  // A jitter above 90 % is cut to 90 %, which keeps the lifetime above zero. For a base of 10.5 s
  // the limits are 1.05 s and 19.95 s.
  wide.ttl_jitter_pct = 400;  // at most 90 %
  wide.ttl_base = {10, 500'000'000};
  for (int i = 0; i < 200; ++i) {
    const NoiseTtl t = *draw_ttl(wide);
    EXPECT_GE(t.millis(), 1050u);
    EXPECT_LE(t.millis(), 19950u);
  }
  platform::testing::FakeRandom failing;
  failing.set_failing(true);
  ScopedOverride<platform::Random> use(failing);
  // Without random bytes there is no lifetime at all; the draw does not fall back to the base
  // value.
  EXPECT_FALSE(draw_ttl(config));
}

}  // namespace
}  // namespace velk::skarn::noise

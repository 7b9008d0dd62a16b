// The controller state: its bootstrap from the settings, the latch and the
// audit, the suspicion, the emergency stop, the tear-down and the status.
#include "skarn/enigma/skarn_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "fake_clock.h"
#include "noise_layer_on.h"
#include "skarn/enigma/controller_files.h"
#include "skarn/enigma/enigma_status.h"
#include "skarn/enigma/stop_latch.h"
#include "skarn/interrogator/interrogation_table.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"

namespace velk::skarn {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// ASSERT_TRUE needs a function returning void and, on failure, leaves only this helper: the test
// is marked failed but its remaining lines still run.
void save(const EnigmaSettings& s) { ASSERT_TRUE(save_enigma_settings(settings_path(), s)); }

TEST(SkarnBootstrap, AFreshProfileGivesTheDefaultsAndCreatesNoControllerFile) {
  ::testing::internal::CaptureStderr();
  const SkarnState s = skarn_bootstrap();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.atavism_base_ttl_ms, 60000u);
  EXPECT_EQ(s.interrogation_max_secs, 30u);
  EXPECT_EQ(s.max_concurrent_interrogations, 2u);
  EXPECT_FALSE(s.executioner_enabled);
  EXPECT_FALSE(s.last_error);
  EXPECT_FALSE(s.halted);
  EXPECT_FALSE(s.noise) << "no decoy engine without the decoy layer";
  EXPECT_EQ(s.latch_path, stop_latch_path());
  EXPECT_TRUE(s.audit.path);
  EXPECT_EQ(s.sandbox_backend->backend_name(), "platform_stub");
  EXPECT_EQ(s.atavism.morph_backend->backend_name(), "windows_stub");
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_FALSE(fs::exists(enigma_dir() / "settings.key"));
  EXPECT_FALSE(fs::exists(stop_latch_path()));
  // A later bootstrap must get a larger instance_id. Holds are recorded under that number, so a
  // repeated one would let one state release the holds of another.
  EXPECT_GT(skarn_bootstrap().instance_id, s.instance_id);
}

TEST(SkarnBootstrap, SettingsLatchAndTheirFailuresReachTheState) {
  EnigmaSettings settings;
  settings.enable_executioner = true;
  settings.atavism_base_ttl_ms = 1234;
  save(settings);
  SkarnState s = skarn_bootstrap();
  EXPECT_TRUE(s.executioner_enabled);
  EXPECT_EQ(s.atavism_base_ttl_ms, 1234u);

  std::string text = read_file(settings_path());
  // Changing one digit keeps the file well-formed JSON of the same length, so the refusal can only
  // come from the integrity check. Neither the edited 1235 nor the file's enabled executioner may
  // reach the state.
  text.replace(text.find("1234"), 4, "1235");
  write_file(settings_path(), text);
  s = skarn_bootstrap();
  EXPECT_EQ(s.last_error, std::string(kSettingsIntegrityFailed));
  EXPECT_FALSE(s.executioner_enabled);
  EXPECT_EQ(s.atavism_base_ttl_ms, 60000u) << "the fallback values, not the file's";

  // Saving again makes the settings valid, with the executioner enabled. The false expected below
  // therefore comes from the latch: one written as not halted still keeps removal off.
  save(settings);
  ASSERT_TRUE(write_stop_latch(false));
  s = skarn_bootstrap();
  EXPECT_FALSE(s.executioner_enabled);
  EXPECT_FALSE(s.halted);

  ASSERT_TRUE(write_stop_latch(true));
  // With the latch set, bootstrap itself carries out the stop, so the state arrives halted, with
  // Atavism off and the log line already written, without a call to apply_stop_latch().
  s = skarn_bootstrap();
  EXPECT_TRUE(s.halted);
  EXPECT_FALSE(s.atavism.enabled);
  EXPECT_EQ(s.atavism.log.back(), "kill_switch: Atavism off, all morphs restored");

  // A damaged latch: its text replaces the settings failure.
  write_file(settings_path(), "{}");
  // Both files are now bad, and last_error can hold only one text: the latch's wins. The latch
  // last written said halted, but once its key is replaced that value is not believed, so halted
  // stays false.
  write_file(enigma_dir() / "stop-latch.key", "xx");
  s = skarn_bootstrap();
  EXPECT_EQ(s.last_error, std::string(kLatchUntrustedError));
  EXPECT_FALSE(s.halted);
}

TEST(SkarnBootstrap, ADecoyEngineStartsAtTheSettingsIntensity) {
  // Must come before skarn_bootstrap(): the environment it sets decides whether the state gets a
  // decoy engine and which base folder that engine uses.
  testing::ScopedNoiseLayer layer;
  EnigmaSettings settings;
  settings.noise_base_intensity = NoiseIntensity::Medium;
  save(settings);
  SkarnState s = skarn_bootstrap();
  ASSERT_TRUE(s.noise);
  EXPECT_EQ(s.noise->intensity, NoiseIntensity::Medium);
  EXPECT_EQ(s.noise->config.state_dir, enigma_dir());
  EXPECT_EQ(s.noise->config.base_dirs, (std::vector<fs::path>{layer.base()}));
}

TEST(Suspicion, ClampsSetsTheIntensityAndOnlyRaisesEscalation) {
  testing::ScopedNoiseLayer layer;
  SkarnState s = skarn_bootstrap();
  s.suspicion = 0.5;
  // 0.5 + 0.7 = 1.2 is clamped to 1.0, which selects High and raises the escalation flag.
  add_suspicion(s, 0.7);
  EXPECT_EQ(s.suspicion, 1.0);
  EXPECT_EQ(s.suspicion_applied, 1.0);
  EXPECT_EQ(s.noise->intensity, NoiseIntensity::High);
  EXPECT_TRUE(s.escalation_pending);
  // 1.0 - 2.0 = -1.0 is clamped to 0.0. The intensity follows the suspicion down to Low, but the
  // escalation flag stays raised: lowering suspicion does not withdraw it.
  add_suspicion(s, -2.0);
  EXPECT_EQ(s.suspicion, 0.0);
  EXPECT_EQ(s.noise->intensity, NoiseIntensity::Low);
  EXPECT_TRUE(s.escalation_pending);
  add_suspicion(s, 0.45);
  EXPECT_EQ(s.noise->intensity, NoiseIntensity::Medium);
  // Non-finite amounts must be ignored, not clamped. A NaN added once would make every later sum
  // NaN, and an infinity would push the suspicion to its upper limit; instead it stays at 0.45.
  add_suspicion(s, std::nan(""));
  add_suspicion(s, std::numeric_limits<double>::infinity());
  EXPECT_EQ(s.suspicion, 0.45);

  // A default-constructed state has no decoy engine, so this also shows that add_suspicion() copes
  // with an empty noise member.
  SkarnState quiet;
  add_suspicion(quiet, 0.3);
  EXPECT_EQ(quiet.suspicion, 0.3);
  EXPECT_FALSE(quiet.escalation_pending);
}

TEST(LastError, IsCutAtACharacterBoundaryWithin256Bytes) {
  SkarnState s;
  // Bytes 1 to 255 are "a" and the two-byte character takes bytes 256 and 257. A plain cut at 256
  // would leave its first byte alone, which is invalid UTF-8, so the whole character goes and 255
  // bytes remain.
  std::string text(255, 'a');
  text += "\xc3\xa4tail";  // a two-byte character across byte 256
  set_last_error(s, text);
  EXPECT_EQ(*s.last_error, std::string(255, 'a'));
  set_last_error(s, "short");
  EXPECT_EQ(*s.last_error, "short");
}

// Resumes that answer per call, counted.
class SlowBackend final : public ContainmentBackend {
 public:
  std::string backend_name() const override { return "slow"; }
  SandboxSupport support_level() const override { return SandboxSupport::Mock; }
  Status suspend_target(std::uint32_t) override { return {}; }
  // Keeps the pids in call order, so the tests can compare both which processes were released and
  // in what sequence.
  Status resume_target(std::uint32_t pid) override {
    resumed.push_back(pid);
    return {};
  }
  Result<CheckObservation> run_contained_copy(std::uint32_t, const std::vector<Stimulus>&, std::uint64_t) override {
    return err("none");
  }
  std::vector<std::uint32_t> resumed;
};

TEST(EmergencyStop, RetiresDecoysStopsMorphsAndReleasesWithinItsBudget) {
  testing::ScopedNoiseLayer layer;
  SkarnState s = skarn_bootstrap();
  ASSERT_TRUE(s.noise);
  (void)noise::plant_decoys(*s.noise, 3);
  ASSERT_FALSE(s.noise->rows.empty());
  auto backend = std::make_shared<SlowBackend>();
  s.sandbox_backend = backend;
  s.executioner_enabled = true;
  s.soc_override = SocOverride{"x", 1};
  s.atavism.enabled = true;
  s.suspect_pids = {72001, 72002, 72003};
  // A watched process is known in two places, the state's suspect_pids and the hold table, which
  // is keyed by pid and instance. Both are filled here because a release has to clear both.
  for (std::uint32_t pid : s.suspect_pids) record_hold(pid, s.instance_id, 0, false);
  // Written only after the bootstrap, so the state is still running and apply_stop_latch() meets
  // the halt for the first time.
  ASSERT_TRUE(write_stop_latch(true));

  // Every clock reading moves the clock on by a second: the first watched
  // process is released at 1000 ms, the others are past the budget.
  platform::testing::FakeClock clock;
  clock.set_auto_advance(std::chrono::seconds(1));
  {
    // The override covers only the first application. The later calls in this test must not read
    // the advancing clock, or they too would run against a budget that is used up at once.
    ScopedOverride<platform::Clock> use_clock(clock);
    apply_stop_latch(s);
  }
  EXPECT_TRUE(s.halted);
  EXPECT_FALSE(s.executioner_enabled);
  EXPECT_FALSE(s.soc_override);
  EXPECT_FALSE(s.atavism.enabled);
  EXPECT_TRUE(s.noise->rows.empty()) << "every decoy retired";
  EXPECT_EQ(backend->resumed, (std::vector<std::uint32_t>{72001}));
  // Processes not reached within the budget stay on the list, so that a later step can still
  // release them; dropping them here would leave them held with nobody to resume them.
  EXPECT_EQ(s.suspect_pids, (std::vector<std::uint32_t>{72002, 72003}));
  EXPECT_FALSE(interrogation_active(72001));

  // Carried out once: a second application only repeats the removal-off part.
  (void)noise::plant_decoys(*s.noise, 3);
  // Fresh decoys planted after the halt are the probe: if the stop were carried out in full again,
  // they would be retired and the row count would fall to 0.
  const std::size_t planted = s.noise->rows.size();
  ASSERT_GT(planted, 0u);
  apply_stop_latch(s);
  EXPECT_EQ(s.noise->rows.size(), planted);
  // Tear-down finishes what the stop left over: 72002 and 72003 were past the budget and are
  // released only now.
  tear_down_skarn_state(s);
  EXPECT_FALSE(interrogation_active(72002));
  EXPECT_FALSE(interrogation_active(72003));
}

TEST(TearDown, ReleasesWatchedAndHeldProcessesOfItsInstanceAndDropsTheEngine) {
  testing::ScopedNoiseLayer layer;
  SkarnState s = skarn_bootstrap();
  ASSERT_TRUE(s.noise);
  (void)noise::plant_decoys(*s.noise, 1);
  ASSERT_EQ(s.noise->rows.size(), 1u);
  // Copied before the tear-down, because the rows go away with the engine and the path is needed
  // afterwards to check the disk.
  const fs::path decoy = s.noise->rows[0].locator;
  ASSERT_TRUE(fs::exists(decoy));
  auto backend = std::make_shared<SlowBackend>();
  s.sandbox_backend = backend;
  s.suspect_pids = {72011};
  record_hold(72011, s.instance_id, 0, false);
  // 72012 is held but not in suspect_pids, so only a search of the hold table by instance can find
  // it. 72013 belongs to another instance and must be left alone.
  record_hold(72012, s.instance_id, 0, false);
  record_hold(72013, s.instance_id + 1000, 0, false);
  tear_down_skarn_state(s);
  EXPECT_TRUE(s.suspect_pids.empty());
  EXPECT_FALSE(s.noise);
  EXPECT_FALSE(fs::exists(decoy)) << "dropping the engine retires its decoys";
  EXPECT_EQ(backend->resumed, (std::vector<std::uint32_t>{72011, 72012}));
  EXPECT_TRUE(interrogation_active(72013)) << "another instance's hold stays";
  PlatformStubBackend other;
  // The hold table is not part of the state and outlives this test, so the remaining hold is
  // released by hand under the instance that owns it.
  EXPECT_TRUE(release_held_process(other, s.instance_id + 1000, 72013, 0));
}

TEST(EnigmaStatusRecord, AFreshStateInDeclaredOrderAndTheHourBoundary) {
  SkarnState s = skarn_bootstrap();
  EXPECT_EQ(serialize_enigma_status(enigma_status_from_state(s, 5'000'000)),
            R"({"suspicion":0.0,"activeNoise":0,"atavismEnabled":false,"atavismProfile":null,)"
            R"("interrogationsInFlight":0,"interrogationsBlocked":0,"maxConcurrentInterrogations":2,)"
            R"("dissolutionsSucceededLastHour":0,"dissolutionsFallbackLastHour":0,"executionerEnabled":false,)"
            R"("socOverrideSet":false,"halted":false,"running":false,"sandboxBackend":"platform_stub",)"
            R"("sandboxSupport":"stub","lastError":null})");
  const std::uint64_t now = 5'000'000;
  // One hour is 3'600'000 ms. The three times are exactly an hour old, one millisecond younger,
  // and 10 ms ahead of now; two of them count. The fallback time is an hour and one millisecond
  // old and does not.
  s.dissolutions_succeeded_at = {now - 3'600'000, now - 3'599'999, now + 10};
  s.dissolutions_fallback_at = {now - 3'600'001};
  s.atavism.current_profile = VmsEcho{};
  set_last_error(s, "boom");
  const EnigmaStatus status = enigma_status_from_state(s, now);
  EXPECT_EQ(status.dissolutions_succeeded_last_hour, 2u);
  EXPECT_EQ(status.dissolutions_fallback_last_hour, 0u);
  EXPECT_EQ(status.atavism_profile, "vms_echo");
  EXPECT_EQ(status.last_error, "boom");
}

TEST(EnigmaStatusFile, WrittenWholeAndReadBack) {
  EnigmaStatus status;
  status.running = true;
  status.updated_ms = 77;
  status.sandbox_backend = "platform_stub";
  status.last_error = "x";
  write_enigma_status(status);
  const fs::path file = enigma_status_path();
  // The file must hold exactly the serialized text, with nothing added, so the serializer alone
  // defines the format on disk.
  EXPECT_EQ(read_file(file), serialize_enigma_status(status));
  // Owner read and write only; the mask drops the bits above the nine permission bits before
  // comparing.
  EXPECT_EQ(static_cast<unsigned>(fs::status(file).permissions()) & 0777u, 0600u);
  EXPECT_EQ(read_enigma_status(file), status);

  // An absent updated_ms leaves its key out altogether, unlike lastError, which is written as
  // null. Reading the file back must give an absent value again, not 0.
  status.updated_ms.reset();
  write_enigma_status(status);
  EXPECT_EQ(read_file(file).find("updatedMs"), std::string::npos);
  EXPECT_EQ(read_enigma_status(file), status);

  const std::string whole = read_file(file);
  // Half of the text stands for a write that was cut short; the reader must give nothing rather
  // than a partly filled status.
  write_file(file, whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(read_enigma_status(file));
  std::string other = whole;
  // Searching with both quotes finds the sandboxSupport value and not "platform_stub", which has
  // no quote before its "stub". The result is still valid JSON, so it is refused for the unknown
  // word alone.
  other.replace(other.find("\"stub\""), 6, "\"live\"");
  write_file(file, other);
  EXPECT_FALSE(read_enigma_status(file));
}

}  // namespace
}  // namespace velk::skarn

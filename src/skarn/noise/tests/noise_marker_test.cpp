// Marker files, retiring and expiry, the guarded clean-up of file and
// registry decoys, and the sweep of what ended processes left behind.
#include "skarn/noise/noise_marker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fake_loopback_listener.h"
#include "fake_process_table.h"
#include "skarn/atavism/morph.h"
#include "skarn/enigma/settings.h"
#include "skarn/noise/noise_engine.h"
#include "skarn/noise/tests/noise_test_support.h"
#include "support/hash.h"
#include "velk/platform/process_identity.h"
#include "velk/testing/files.h"

namespace velk::skarn::noise {
namespace {

namespace fs = std::filesystem;
using testing::FakeRegExe;
using testing::private_config;
using velk::testing::read_file;
using velk::testing::write_file;

std::uint32_t own_pid() { return platform::process_identity().pid(); }

// A test declares this before its engine, so the engine is dropped first and its decoys are still
// retired through the fakes.
struct Fixture {
  FakeRegExe reg;
  ScopedOverride<ProgramRunner> use_reg{reg};
  platform::testing::FakeLoopbackListeners listeners;
  ScopedOverride<platform::LoopbackListeners> use_listeners{listeners};
  NoiseConfig config = private_config();
  // Worked out anew at each call, so a test that replaces base_dirs gets the folders that belong
  // to the new ones.
  std::vector<fs::path> cache_dirs() const { return noise_cache_dirs(config.base_dirs); }
};

// One file decoy of `engine`, planted now.
Row plant_file(NoiseEngine& engine) {
  // Slots 0 to 2 of the rotation are files, so going back to 0 makes the next plant a file
  // whatever was planted before.
  engine.next_kind = 0;
  const PlantOutcome out = plant_decoys(engine, 1);
  // An EXPECT, since ASSERT returns without a value and cannot be used in a function that returns
  // a Row.
  EXPECT_EQ(out.planted.size(), 1u);
  // New rows go to the end. The caller gets a copy, which stays usable after the engine has
  // retired the row.
  return engine.rows.back();
}

TEST(NoiseMarkerFile, FollowsTheActiveRowsAndGoesWithTheLast) {
  Fixture f;
  auto engine = noise_kind_support(f.config);
  const fs::path marker = noise_marker_path(f.config.state_dir, own_pid());
  retire_all_decoys(*engine);  // no marker yet: nothing happens
  EXPECT_FALSE(fs::exists(marker));

  const Row a = plant_file(*engine);
  const Row b = plant_file(*engine);
  auto parsed = parse_noise_marker(read_file(marker));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->marker, kNoiseMarker);
  EXPECT_EQ(kNoiseMarker.size(), 78u);
  EXPECT_EQ(parsed->pid, own_pid());
  ASSERT_EQ(parsed->rows.size(), 2u);
  // Comparing the encoded text covers all encoded fields at once and also shows that the marker
  // keeps the order of the rows.
  EXPECT_EQ(json::encode(parsed->rows[1]), json::encode(b));
  // The mask leaves the nine permission bits: the state folder is open to its owner alone.
  EXPECT_EQ(static_cast<unsigned>(fs::status(f.config.state_dir).permissions()) & 0777u, 0700u);

  // An id that matches no row is passed over and not counted, so two ids give 1.
  EXPECT_EQ(retire_decoys(*engine, {a.object.id, "not-there"}), 1u);
  parsed = parse_noise_marker(read_file(marker));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->rows.size(), 1u);
  EXPECT_EQ(parsed->rows[0].object.id, b.object.id);
  EXPECT_EQ(retire_all_decoys(*engine), 1u);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ExpireDecoys, AgeAtLeastTheTtlAndAFutureCreationIsAgeZero) {
  Fixture f;
  auto engine = noise_kind_support(f.config);
  Row r = plant_file(*engine);
  // The lifetime and creation time are set in the engine's own row; the copy in r serves only to
  // find the file later.
  engine->rows.back().object.ttl = {600, 0};
  engine->rows.back().object.created = 1'000'000;
  const fs::path marker = noise_marker_path(f.config.state_dir, own_pid());
  // The marker is removed by hand so that its return shows that the next call wrote it.
  fs::remove(marker);
  // Times are in milliseconds: 599,999 is one short of the 600 s lifetime, and the decoy stays.
  EXPECT_EQ(expire_decoys(*engine, 1'000'000 + 599'999), 0u);
  EXPECT_TRUE(fs::exists(marker));  // rewritten although nothing expired
  // Here the clock stands before the creation time. A plain difference would be negative, or huge
  // if unsigned, and the latter would expire the decoy at once.
  EXPECT_EQ(expire_decoys(*engine, 0), 0u);  // created in the future: age 0
  EXPECT_EQ(expire_decoys(*engine, 1'000'000 + 600'000), 1u);
  EXPECT_FALSE(fs::exists(r.locator));
  EXPECT_TRUE(engine->rows.empty());
}

TEST(FileDecoyCleanup, RemovesOnlyAnUnchangedFileAtItsPlace) {
  Fixture f;
  auto engine = noise_kind_support(f.config);
  const Row row = plant_file(*engine);
  const std::string content = read_file(row.locator);
  const auto dirs = f.cache_dirs();

  // A change either alters the copied row it is given or, through the captured path, the file on
  // disk. In both ways the row and the file stop matching.
  struct Case {
    const char* what;
    std::function<void(Row&)> change;
  } refused[] = {
      {"same size, other bytes", [&](Row&) { std::string c = content; c.back() = 'x'; write_file(row.locator, c); }},
      {"grown", [&](Row&) { write_file(row.locator, content + "00\n"); }},
      {"canary line", [&](Row& r) { r.object.canary_token.assign(64, 'e'); std::get<TempFileDecoy>(r.object.kind).canary = r.object.canary_token; }},
      {"digest", [&](Row& r) { r.sha256.assign(64, '0'); }},
      {"moved out of the cache folder", [&](Row& r) { r.locator = (fs::path(r.locator).parent_path().parent_path() / fs::path(r.locator).filename()).string(); }},
      {"another name", [&](Row& r) { r.locator = (fs::path(r.locator).parent_path() / "cache_ffffffffffff.dat").string(); }},
      {"relative", [&](Row& r) { r.locator = ".lsync-cache/" + fs::path(r.locator).filename().string(); }},
      {"a folder now", [&](Row&) { fs::remove(row.locator); fs::create_directory(row.locator); }},
      {"a link now", [&](Row&) { write_file(row.locator + ".real", content); fs::remove(row.locator); fs::create_symlink(row.locator + ".real", row.locator); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    Row r = row;
    c.change(r);
    EXPECT_FALSE(cleanup_noise_artifacts(r, dirs));
    // symlink_status looks at the entry itself, so a link counts as present without being
    // followed. A refused clean-up must leave whatever stands there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(row.locator))) << c.what;
    // The entry may be a folder or a link by now, so it is removed in any form, then the file is
    // rebuilt with its content and mode 0600. Thus the next case is refused for its own change and
    // not for a leftover of the last one.
    fs::remove_all(row.locator);
    fs::remove(row.locator + ".real");
    write_file(row.locator, content);
    fs::permissions(row.locator, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }

  // A cache folder that others may write to is no place of ours.
  fs::permissions(dirs[0], fs::perms::all, fs::perm_options::replace);
  // Row and file are the good ones again, so the mode of the folder is the sole reason for the
  // refusal; with the mode restored the same call succeeds below.
  EXPECT_FALSE(cleanup_noise_artifacts(row, dirs));
  fs::permissions(dirs[0], fs::perms::owner_all, fs::perm_options::replace);

  EXPECT_TRUE(cleanup_noise_artifacts(row, dirs));
  EXPECT_FALSE(fs::exists(row.locator));
  EXPECT_TRUE(cleanup_noise_artifacts(row, dirs));  // already gone
}

TEST(RegistryDecoyCleanup, DeletesOnlyItsOwnKeyAndKeepsAParentWithOtherSubkeys) {
  Fixture f;
  auto engine = noise_kind_support(f.config);
  engine->next_kind = 3;
  ASSERT_EQ(plant_decoys(*engine, 1).planted.size(), 1u);
  // The first plant moved the counter on to 4, the endpoint slot, so it is set back for a second
  // registry key.
  engine->next_kind = 3;
  ASSERT_EQ(plant_decoys(*engine, 1).planted.size(), 1u);
  const Row first = engine->rows[0];
  const Row second = engine->rows[1];
  ASSERT_EQ(first.object.kind.tag(), NoiseKindTag::RegistryKey);
  // A subkey that no row describes. It must outlive the clean-ups below and keep the parent key in
  // place.
  f.reg.set_value("a1b2c3", "someone else's");

  // The listing names the other keys with the long hive name: the parent stays.
  EXPECT_TRUE(cleanup_noise_artifacts(first, {}));
  // What remains is the second decoy and the foreign subkey.
  EXPECT_EQ(f.reg.keys().size(), 2u);
  EXPECT_TRUE(f.reg.parent_exists());

  // A value that no longer holds the canary is refused.
  f.reg.set_value(second.object.id, "changed");
  EXPECT_FALSE(cleanup_noise_artifacts(second, {}));
  EXPECT_EQ(f.reg.keys().size(), 2u);
  Row bad = second;
  bad.object.canary_token = "short";
  EXPECT_FALSE(cleanup_noise_artifacts(bad, {}));
  // A row whose id is not one of ours is refused before reg.exe is asked anything.
  bad = second;
  // The stored value matches the canary again, which leaves the id as the thing that is wrong with
  // this row.
  f.reg.set_value(second.object.id, second.object.canary_token);
  bad.object.id = "0D><U+000A>H";
  const std::size_t asked = f.reg.calls().size();
  EXPECT_FALSE(cleanup_noise_artifacts(bad, {}));
  EXPECT_EQ(f.reg.calls().size(), asked);

  f.reg.set_value(second.object.id, second.object.canary_token);
  f.reg.set_value("a1b2c3", "gone soon");
  EXPECT_TRUE(cleanup_noise_artifacts(second, {}));
  // The foreign subkey is the one left, although its value changed in between.
  EXPECT_EQ(f.reg.keys().size(), 1u);
  // The key is gone already: removed, and nothing else is asked to go.
  const std::size_t calls = f.reg.calls().size();
  EXPECT_TRUE(cleanup_noise_artifacts(second, {}));
  // One further call is allowed: a missing key ends the clean-up with success and without a look
  // at the parent.
  EXPECT_EQ(f.reg.calls().size(), calls + 1);
  // Both rows were cleaned up by direct calls, so they are taken from the engine before its drop
  // would retire them again.
  engine->rows.clear();
}

TEST(ParseNoiseMarker, RefusesUnknownAndRepeatedKeysOfTheMarkerAndItsRows) {
  // The closing brace is left off so that the uses below can add a key inside the object or close
  // it.
  const std::string object =
      R"({"id":"0123456789ab","kind":"RegistryKey","created":1,"ttl":{"secs":600,"nanos":0},"canary_token":"c")";
  const std::string row = R"({"object":)" + object + R"(,"extra":1},"locator":"l","bytes":0,"keys":[],"sha256":""})";
  auto ok = parse_noise_marker(R"({"marker":"m","pid":3,"rows":[)" + row + "]}");
  // The parser checks the form, not the meaning: the marker "m" and the canary "c" pass here. An
  // unknown key inside the object is accepted too, unlike one in the row or at the top level.
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->rows[0].object.target_pid);  // missing: null
  EXPECT_FALSE(parse_noise_marker(R"({"marker":"m","pid":3,"rows":[],"more":1})"));
  // A repeated key is refused even when both values agree.
  EXPECT_FALSE(parse_noise_marker(R"({"marker":"m","pid":3,"pid":3,"rows":[]})"));
  EXPECT_FALSE(parse_noise_marker(R"({"marker":"m","rows":[]})"));
  const std::string row_extra = R"({"object":)" + object + R"(},"locator":"l","bytes":0,"keys":[],"sha256":"","x":0})";
  EXPECT_FALSE(parse_noise_marker(R"({"marker":"m","pid":3,"rows":[)" + row_extra + "]}"));
  const std::string wrong_kind = R"({"object":{"id":"a","kind":"registryKey","created":1,"ttl":{"secs":1,"nanos":0},"canary_token":"c"},"locator":"l","bytes":0,"keys":[],"sha256":""})";
  EXPECT_FALSE(parse_noise_marker(R"({"marker":"m","pid":3,"rows":[)" + wrong_kind + "]}"));
}

TEST(SweepLeftoverDecoys, CleansEndedProcessesAndKeepsWhatChangedOrStillRuns) {
  Fixture f;
  // The resident's own folder, so that the sweep's configuration matches.
  f.config.state_dir = skarn_dir() / "noise";
  f.config.base_dirs = noise_runtime_dirs(f.config.state_dir).base_dirs;
  platform::testing::FakeProcessTable table;
  ScopedOverride<platform::ProcessTable> use_table(table);
  table.set_running(4242, true);

  // Three file decoys of a process that has since ended, one of them changed.
  auto engine = noise_kind_support(f.config);
  const Row a = plant_file(*engine);
  const Row b = plant_file(*engine);
  const Row changed = plant_file(*engine);
  // The text is encoded while the engine still holds its rows, but under the pid 9191, which the
  // process table does not list as running.
  const std::string text = json::encode(NoiseMarker{std::string(kNoiseMarker), 9191, engine->rows});
  // The rows must be cleared before the reset, as dropping an engine that still lists them would
  // delete the files the sweep is to find.
  engine->rows.clear();
  fs::remove(noise_marker_path(f.config.state_dir, own_pid()));
  engine.reset();
  // The size stays as recorded, so it is the content that gives the change away.
  write_file(changed.locator, std::string(changed.bytes, 'x'));
  const fs::path dead = noise_marker_path(f.config.state_dir, 9191);
  write_file(dead, text);

  // The same rows under a process that still runs, and under a wrong marker.
  const fs::path running = noise_marker_path(f.config.state_dir, 4242);
  std::string other = text;
  // The pid inside the text is changed along with the one in the file name, so the two agree and
  // only the running process holds the sweep back.
  other.replace(other.find("9191"), 4, "4242");
  write_file(running, other);
  std::string forged = text;
  // Flipping one bit of one character keeps the length and still makes the marker a wrong one.
  forged[forged.find(kNoiseMarker) + 20] ^= 1;
  const fs::path wrong = noise_marker_path(f.config.state_dir, 1);
  write_file(wrong, forged);
  // Good content under a .txt name is not taken up; its rows would otherwise raise the count
  // below.
  write_file(f.config.state_dir / "noise-8.txt", text);

  // Counted are a and b. The changed file is refused, and the marker of the running process adds
  // nothing though it lists the same rows.
  EXPECT_EQ(sweep_leftover_decoys(), 2u);
  EXPECT_FALSE(fs::exists(a.locator));
  EXPECT_FALSE(fs::exists(b.locator));
  EXPECT_TRUE(fs::exists(changed.locator));
  EXPECT_TRUE(fs::exists(dead));  // it still lists the changed decoy
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(wrong));

  // Once the changed file is gone as well, the marker goes on the next sweep.
  fs::remove(changed.locator);
  // A decoy that is already gone counts as cleaned, so a and b are counted again beside the
  // changed one: 3.
  EXPECT_EQ(sweep_leftover_decoys(), 3u);
  EXPECT_FALSE(fs::exists(dead));

  // Own markers are left alone while an engine of this process is alive.
  auto live = noise_kind_support(f.config);
  const Row mine = plant_file(*live);
  EXPECT_EQ(sweep_noise_state_dir(f.config.state_dir), 0u);
  EXPECT_TRUE(fs::exists(mine.locator));
  // The folder still holds the live engine's file, so it stays until the reset below retires that
  // decoy.
  EXPECT_EQ(remove_empty_cache_dirs(f.cache_dirs()), 0u);
  live.reset();
  EXPECT_EQ(remove_empty_cache_dirs(f.cache_dirs()), 1u);
  EXPECT_FALSE(fs::exists(f.cache_dirs()[0]));
}

}  // namespace
}  // namespace velk::skarn::noise

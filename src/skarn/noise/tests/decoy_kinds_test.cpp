// The decoy kinds: the shared name and key rules, and what each kind's plant
// makes (files in a private ".lsync-cache", reg.exe adds, loopback
// listeners) or refuses.
#include "skarn/noise/decoy_kinds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_loopback_listener.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "skarn/noise/tests/noise_test_support.h"
#include "support/hash.h"
#include "velk/base/strings.h"
#include "velk/testing/files.h"

namespace velk::skarn::noise {
namespace {

namespace fs = std::filesystem;
using testing::private_config;
using testing::reg_path;
using velk::testing::CannedRun;
using velk::testing::FakeProgramRunner;

// Twelve lower-case hex digits, the form is_own_noise_row demands of an id. The expected names and
// keys below are spelled out from it.
constexpr std::string_view kId = "0123456789ab";
// The letter c is a hex digit, so this has the form of a real canary token: 64 lower-case hex
// digits.
const std::string kCanary(64, 'c');

// Uses symlink_status so that a link would be judged itself and not its target. The mask keeps the
// nine permission bits and drops set-id and sticky bits.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::symlink_status(p).permissions()) & 0777u; }

// Throws when the kind is absent, so the test fails with a message instead of using a null
// pointer. The reference stays valid only as long as the vector keeps that kind.
DecoyKind& kind_of(std::vector<std::unique_ptr<DecoyKind>>& kinds, NoiseKindTag tag) {
  for (auto& k : kinds) {
    if (k->kind() == tag) return *k;
  }
  throw std::logic_error("no such kind");
}

TEST(DecoyRules, FileNamesAndRegistryPaths) {
  // Four of the names carry the whole id, while the "~wrl" name takes only its first six
  // characters. Cleanup derives the same list to recognise a file, so a changed pattern would
  // leave files planted under the old one unrecognised.
  const auto names = noise_file_names(kId);
  EXPECT_EQ(names, (std::array<std::string, 5>{"cache_0123456789ab.dat", "tmp0123456789ab.log", "~wrl012345.tmp",
                                               "sessionstore-0123456789ab.bak", "authcache_0123456789ab.tmp"}));
  // An id shorter than six characters is used whole.
  EXPECT_EQ(noise_file_names("abc")[2], "~wrlabc.tmp");

  const std::string p = "HKCU\\Software\\LocalSyncCache\\";
  // The last part must be 1 to 32 hex digits in either case: the second key has exactly 32, the
  // fourth has 33. A further backslash is refused, so a path cannot reach below a decoy's key, and
  // the hive must be spelled exactly "HKCU".
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {{p + "a", true},
               {p + "0123456789abcdefABCDEF0123456789", true},
               {p, false},
               {p + std::string(33, 'a'), false},
               {p + "12g4", false},
               {p + "12\\34", false},
               {"HKEY_CURRENT_USER\\Software\\LocalSyncCache\\ab", false},
               {"hkcu\\Software\\LocalSyncCache\\ab", false}};
  for (const Case& c : cases) EXPECT_EQ(is_registry_decoy_path(c.key), c.ok) << c.key;
  // Backslashes become slashes, letters become lower case and both trailing separators go. Match
  // keys are stored in this form.
  EXPECT_EQ(normalize_slashes("\\LocalSyncCache\\AB\\\\"), "/localsynccache/ab");
}

// The answer decides whether cleanup_registry may delete the shared parent key, so a missed subkey
// would take other decoys with it. The cases cover the parent's own line, indentation, letter
// case, a neighbour that merely begins with the same name, and a value line that holds a subkey's
// path in its data.
TEST(DecoyRules, ParentListingCountsSubkeysInEitherHiveSpelling) {
  struct Case {
    std::string listing;
    bool subkeys;
  } cases[] = {
      {"HKEY_CURRENT_USER\\Software\\LocalSyncCache\r\n", false},
      {"HKEY_CURRENT_USER\\Software\\LocalSyncCache\r\n\r\nHKEY_CURRENT_USER\\Software\\LocalSyncCache\\0a1b\r\n", true},
      {"  HKCU\\Software\\LocalSyncCache\\x\n", true},
      {"hkey_current_user\\SOFTWARE\\localsynccache\\x", true},
      {"HKEY_CURRENT_USER\\Software\\LocalSyncCacheX\\y", false},
      {"    InstallId    REG_SZ    HKCU\\Software\\LocalSyncCache\\x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(registry_parent_has_subkeys(c.listing), c.subkeys) << c.listing;

  // The canary may stand anywhere in the output, but it must be complete: 63 of its 64 characters
  // prove nothing.
  EXPECT_TRUE(registry_output_proves_ownership(kCanary, kCanary));
  EXPECT_TRUE(registry_output_proves_ownership("InstallId REG_SZ " + kCanary, kCanary));
  EXPECT_FALSE(registry_output_proves_ownership(kCanary.substr(1), kCanary));
  EXPECT_FALSE(registry_output_proves_ownership("InstallId REG_SZ " + std::string(64, 'd'), kCanary));
}

// Checks that the returned record describes the file on disk, because cleanup later removes the
// file only if its name, folder, size, digest and header agree with that record.
TEST(FileDecoy, PlantsAnOwnerOnlyFileWhoseSizeAndDigestMatch) {
  const NoiseConfig config = private_config();
  auto kinds = make_decoy_kinds();
  auto planted = kind_of(kinds, NoiseKindTag::TempFile).plant(PlantContext{kId, kCanary, config.base_dirs, nullptr});
  ASSERT_TRUE(planted) << planted.error();
  const fs::path cache = config.base_dirs[0] / ".lsync-cache";
  const fs::path file(planted->locator);
  EXPECT_EQ(file.parent_path(), cache);
  const auto names = noise_file_names(kId);
  // Any of the five names is acceptable, so the test does not depend on which one the plant
  // picked.
  EXPECT_NE(std::find(names.begin(), names.end(), file.filename().string()), names.end());
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  const std::string content = velk::testing::read_file(file);
  EXPECT_EQ(planted->bytes, content.size());
  EXPECT_EQ(planted->sha256, sha256_hex(content));
  // This is the header cleanup_file looks for: the fixed first line, then the canary on a line of
  // its own.
  ASSERT_TRUE(content.starts_with("# cache index v1\n" + kCanary + "\n"));
  // The final newline is cut off first, so that split does not yield an empty last line that would
  // fail the hex check. The 10 to 25 lines include the two header lines, which leaves 8 to 23
  // lines of hex digits.
  const auto lines = split(std::string_view(content).substr(0, content.size() - 1), '\n');
  EXPECT_GE(lines.size(), 10u);
  EXPECT_LE(lines.size(), 25u);
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(is_lower_hex(lines[i], 64)) << lines[i];
  EXPECT_EQ(planted->keys, std::vector<std::string>{normalize_slashes(planted->locator)});
  EXPECT_EQ(planted->kind, NoiseKind(TempFileDecoy{kCanary}));

  // The same id again: whichever name it picks either exists (refused, the
  // file untouched) or is new.
  const std::string before = velk::testing::read_file(file);
  // The results are ignored because either outcome is allowed. Nine plants share five names, so
  // some name must come up twice, though not necessarily that of the first file.
  for (int i = 0; i < 8; ++i) {
    (void)kind_of(kinds, NoiseKindTag::TempFile).plant(PlantContext{kId, kCanary, config.base_dirs, nullptr});
  }
  EXPECT_EQ(velk::testing::read_file(file), before);
}

// Puts three unsuitable things in turn at the one path the decoy needs: a link, a plain file and a
// folder open to everybody. Each is cleared away before the next is made, and each must give the
// same error.
TEST(FileDecoy, RefusesACacheFolderThatIsNotPrivate) {
  const NoiseConfig config = private_config();
  const fs::path cache = config.base_dirs[0] / ".lsync-cache";
  const fs::path elsewhere = config.base_dirs[0] / "elsewhere";
  fs::create_directory(elsewhere);
  auto kinds = make_decoy_kinds();
  DecoyKind& files = kind_of(kinds, NoiseKindTag::TempFile);
  const PlantContext ctx{kId, kCanary, config.base_dirs, nullptr};

  fs::create_directory_symlink(elsewhere, cache);
  auto linked = files.plant(ctx);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), kCacheFolderNotPrivate);
  // An empty target shows that the plant was refused before anything was written through the link,
  // not merely reported as failed afterwards.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(cache);

  ASSERT_TRUE(velk::testing::write_file(cache, "x"));
  auto file = files.plant(ctx);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), kCacheFolderNotPrivate);
  fs::remove(cache);

  // A folder others may write to, as one made by another account in a
  // shared temporary folder would be.
  fs::create_directory(cache);
  // Set explicitly because the umask would normally take write permission for others away from a
  // newly created folder.
  fs::permissions(cache, fs::perms::all, fs::perm_options::replace);
  auto shared = files.plant(ctx);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), kCacheFolderNotPrivate);
  EXPECT_TRUE(fs::is_empty(cache));

  // Without a base folder there is no cache path to judge, so the error is a different one.
  const std::vector<fs::path> none;
  auto no_base = files.plant(PlantContext{kId, kCanary, none, nullptr});
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error(), kNoTempDirectory);
}

// Each runner is installed only for its own scope, so a scripted answer cannot leak into the next
// case. A reg.exe that cannot start and one that runs but fails must both make the plant fail.
TEST(RegistryDecoy, AddsTheValueThroughRegExeAndFailsWhenItCannotRun) {
  const NoiseConfig config = private_config();
  auto kinds = make_decoy_kinds();
  DecoyKind& reg = kind_of(kinds, NoiseKindTag::RegistryKey);
  const PlantContext ctx{kId, kCanary, config.base_dirs, nullptr};
  {
    FakeProgramRunner runner;  // reg.exe cannot start
    ScopedOverride<ProgramRunner> use(runner);
    auto failed = reg.plant(ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kRegistryWriteFailed);
  }
  {
    FakeProgramRunner runner;
    runner.on_program(reg_path(), CannedRun::output("", "denied", 1));
    ScopedOverride<ProgramRunner> use(runner);
    EXPECT_FALSE(reg.plant(ctx));
  }
  FakeProgramRunner runner;
  runner.on_program(reg_path(), CannedRun::output("The operation completed successfully."));
  ScopedOverride<ProgramRunner> use(runner);
  auto planted = reg.plant(ctx);
  ASSERT_TRUE(planted) << planted.error();
  const std::string key = "HKCU\\Software\\LocalSyncCache\\0123456789ab";
  // A single call means that the plant neither queries the key beforehand nor reads the value
  // back.
  ASSERT_EQ(runner.calls().size(), 1u);
  // The canary is stored as the value's data; cleanup_registry later queries the same InstallId
  // value and deletes the key only if it finds that canary. The /f switch keeps reg.exe from
  // asking for confirmation, which nobody could answer here.
  EXPECT_EQ(runner.calls()[0].args,
            (std::vector<std::string>{"add", key, "/v", "InstallId", "/t", "REG_SZ", "/d", kCanary, "/f"}));
  EXPECT_EQ(runner.calls()[0].timeout_secs, 30u);
  EXPECT_EQ(planted->locator, key);
  // The match key leaves out the hive and "Software", so it does not depend on how the hive is
  // spelled.
  EXPECT_EQ(planted->keys, std::vector<std::string>{"/localsynccache/0123456789ab"});
  // There is no file behind this decoy, so it has no digest and adds nothing to the engine's byte
  // budget.
  EXPECT_EQ(planted->bytes, 0u);
  EXPECT_EQ(planted->sha256, "");
}

TEST(EndpointDecoy, QueuesEveryConnectionAndReleasesThePortOnCleanup) {
  // Stands in for the system's listeners, so the test chooses the port numbers and the errors and
  // opens no real socket.
  platform::testing::FakeLoopbackListeners listeners;
  ScopedOverride<platform::LoopbackListeners> use(listeners);
  const NoiseConfig config = private_config();
  auto kinds = make_decoy_kinds();
  DecoyKind& ep = kind_of(kinds, NoiseKindTag::LocalEndpoint);
  auto hits = std::make_shared<EndpointHitQueue>();

  // Port 1023 lies just below the first unprivileged port, 1024. The plant must refuse it and also
  // close the listener it was given, hence the open count of 0.
  listeners.next_port(1023);
  auto low = ep.plant(PlantContext{kId, kCanary, config.base_dirs, hits});
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error(), kNoHighPort);
  EXPECT_EQ(listeners.open_count(), 0u);
  // The system's own error text is handed on unchanged.
  listeners.fail_next_open("Address already in use");
  auto refused = ep.plant(PlantContext{kId, kCanary, config.base_dirs, hits});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Address already in use");

  listeners.next_port(40123);
  auto planted = ep.plant(PlantContext{kId, kCanary, config.base_dirs, hits});
  ASSERT_TRUE(planted) << planted.error();
  EXPECT_EQ(planted->locator, "127.0.0.1:40123");
  // The match key is the port alone, without the address.
  EXPECT_EQ(planted->keys, std::vector<std::string>{"40123"});
  EXPECT_EQ(planted->kind, NoiseKind(LocalEndpointDecoy{40123}));

  // A failed accept comes first in line, so the hits below also show that the accepting loop
  // carries on after an error.
  listeners.fail_accept(40123, "Software caused connection abort");
  listeners.connect(40123, 5555, platform::PeerFamily::Other);  // neither IPv4 nor IPv6: no hit
  // The 130 connections use peer ports 50000 to 50129. The queue keeps the newest 128, so the two
  // oldest, 50000 and 50001, drop out and the front is 50002.
  for (std::uint16_t i = 0; i < 130; ++i) listeners.connect(40123, static_cast<std::uint16_t>(50000 + i));
  // Connections are accepted in the background, so the test polls. The deadline turns a stalled
  // listener into a failure instead of an endless wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (listeners.waiting(40123) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(listeners.waiting(40123), 0u);
  // The waiting count can reach 0 when the last connection has been taken but its hit is not yet
  // queued; the pause gives that hit time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto queued = hits->drain();
  ASSERT_EQ(queued.size(), kEndpointHitsKept);
  EXPECT_EQ(queued.front().peer_port, 50002);
  EXPECT_EQ(queued.back().peer_port, 50129);
  for (const EndpointHit& h : queued) {
    EXPECT_EQ(h.noise_id, kId);
    EXPECT_EQ(h.pid, 0u);
    EXPECT_GT(h.at_ms, 0u);
  }

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(ep.cleanup(kId, planted->kind));
  // Cleanup has to end the waiting listener promptly, because retire_decoys calls it for one decoy
  // after another and a slow stop would add up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_FALSE(listeners.is_open(40123));
  // A second cleanup must succeed as well: a false here would make retire_decoys keep the row
  // active.
  EXPECT_TRUE(ep.cleanup(kId, planted->kind));  // nothing left to stop
}

// Fixes the order of the kinds, which is also the order of the engine's status entries. It differs
// from the order of the tag values, so a kind must be found by its tag and not by position.
TEST(DecoyKinds, SixInOrderAndTheUnplantedOnesReportTheirNotes) {
  auto kinds = make_decoy_kinds();
  std::vector<NoiseKindStatus> statuses;
  for (const auto& k : kinds) statuses.push_back(kind_status(*k, 0));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"temp_file", ""}, {"shared_memory", std::string(kSharedMemoryNote)}, {"registry_key", ""},
      {"local_endpoint", ""}, {"fake_route", std::string(kFakeRouteNote)}, {"env_var", std::string(kEnvVarNote)}};
  ASSERT_EQ(statuses.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(statuses[i].kind, expected[i].first);
    EXPECT_EQ(statuses[i].note, expected[i].second);
    // A kind with a note counts as a stub and one without as real, so the expected word is derived
    // from the note.
    EXPECT_EQ(statuses[i].support, expected[i].second.empty() ? "real" : "stub");
  }
  const NoiseConfig config = private_config();
  // These kinds must refuse on their own, even when called directly and not through the engine's
  // caps. Two of them return their note as the error, while shared memory has a separate text for
  // a failed plant.
  for (auto tag : {NoiseKindTag::FakeRoute, NoiseKindTag::EnvVar, NoiseKindTag::SharedMemory}) {
    auto planted = kind_of(kinds, tag).plant(PlantContext{kId, kCanary, config.base_dirs, nullptr});
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error(), tag == NoiseKindTag::SharedMemory ? std::string(kNoSharedMemory)
                                                                  : std::string(*kind_of(kinds, tag).unsupported_note()));
  }
  // Pins the key names and their order as they appear in the status file, including the empty
  // note, which is written and not left out.
  EXPECT_EQ(json::encode(NoiseKindStatus{"temp_file", 2, "real", ""}),
            R"({"kind":"temp_file","active":2,"support":"real","note":""})");
}

}  // namespace
}  // namespace velk::skarn::noise

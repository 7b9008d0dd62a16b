/*
 * Checks the due rule as a pure function, then the three sync paths against a fixture that serves
 * signed sets. Tests steer the code through environment variables or a stored configuration and
 * judge it by what it leaves behind: stamp and lock files, the generation floor, the evidence log,
 * counters and the verdict on a file. Rules between processes are checked with forked children.
 * Environment-started syncs run on a detached thread, so those tests must wait for it before they
 * look.
 */
#include "bridge/definition_sync/definition_sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "bridge/protection_bridge/bridge_state.h"
#include "bridge/protection_bridge/definition_status.h"
#include "bridge/protection_bridge/tests/definition_fixture.h"
#include "scanning/av_service/file_evaluation.h"
#include "support/hash.h"
#include "velk/platform/file_lock.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "velk/testing/tls_test_server.h"
#include "https_client_testing.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Stamp 1000 gives 21599 elapsed seconds at 22599 and 21600 at 22600, the first due second. Text
// that does not parse counts as no stamp, so -5 is due even at time 10. A stamp ahead of the clock
// is valid and holds the sync back until six hours past it: 50000 is due at 71600.
TEST(DefinitionSyncDue, StampRulesAndTheSixHourEdge) {
  struct Case {
    const char* stamp;  // nullptr: no stamp file
    std::uint64_t now;
    bool due;
  };
  const Case cases[] = {
      {nullptr, 5, true},
      {"1000", 22599, false},
      {"1000", 22600, true},
      {" 1000\r\n", 22599, false},
      {"+1000", 22599, false},
      {"", 22599, true},
      {"+", 22599, true},
      {"abc", 22599, true},
      {"-5", 10, true},
      {"10 00", 22599, true},
      {"123456789012345678901", 22599, true},  // 21 digits: overflow
      {"18446744073709551615", 5, false},       // in the future: elapsed counts as 0
      {"50000", 1000, false},
      {"50000", 71600, true},
  };
  for (const Case& c : cases) {
    auto text = c.stamp ? std::optional<std::string_view>(c.stamp) : std::nullopt;
    EXPECT_EQ(definition_sync_due(text, c.now), c.due) << (c.stamp ? c.stamp : "(none)") << " at " << c.now;
  }
}

platform::FileLockResult hold(const fs::path& p) {
  return platform::file_locks().lock_exclusive(p, platform::LockWait::Try);
}

class DefinitionSyncTest : public bridge::test::DefinitionFixture {
 protected:
  void SetUp() override {
    DefinitionFixture::SetUp();
    // definition_sync_env_start reads these five from the process environment, so values left in
    // the shell that runs the tests would change its course.
    for (const char* v : {"VELK_DEFINITION_SYNC", "VELK_DEFINITION_PUBKEY", "VELK_DEFINITION_BACKUP_PUBKEY",
                          "VELK_DEFINITION_PLATFORM", "VELK_DEFINITION_BASE"})
      env.unset(v);
    testing::reset_definition_sync_slot();
  }
  // Waits first, because the detached thread works on bridge state that the following steps reset.
  void TearDown() override {
    wait_idle();
    testing::reset_definition_sync_slot();
    DefinitionFixture::TearDown();
  }
  static void wait_idle() {
    // Gives up after 1000 rounds of 10 ms, about ten seconds, without failing the test itself.
    for (int i = 0; i < 1000 && testing::definition_sync_in_flight(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::path runtime() const { return dir.path() / "resident"; }
  fs::path stamp() const { return runtime() / "definition-sync-stamp.txt"; }
  fs::path lock() const { return runtime() / "definition-sync.lock"; }
  bridge::DefinitionPipelineStatus status() { return *bridge::definition_pipeline_snapshot(); }
  std::string evidence() const { return fs::exists(evidence_file()) ? read_file(evidence_file()) : ""; }
  // The exclamation mark sets an error Result apart from a refused sync, which is a JSON answer
  // with ok false.
  static std::string text(const Result<bridge::DefinitionSyncResult>& r) {
    return r.ok() ? json::encode(*r) : "!" + r.error();
  }
  // A file whose digest the served set lists as known bad, and that set.
  fs::path bad_file(const std::string& content, std::uint64_t generation) {
    write_file(dir.path() / "bad.bin", content);
    // The digest is that of the very bytes written above, so the served set can turn the verdict
    // on this file to block.
    serve(bridge::test::signed_set(primary, {.generation = generation, .knownBad = {sha256(content)}}));
    return dir.path() / "bad.bin";
  }
};

TEST_F(DefinitionSyncTest, OnRequestSyncAnswersAndSharesTheSetWithTheFileCommands) {
  EXPECT_EQ(text(sync_definitions_now()), "!definition sync not configured (MUST-4)");
  const fs::path bad = bad_file("on request sync content", 11);
  // Allowed beforehand, so the later block is the work of the sync.
  EXPECT_EQ(scanning::evaluate_file(bad.string())->decision, "allow");
  ASSERT_TRUE(*bridge::configure_definition_sync_checked(kBase, "windows", bridge::test::hex_upper(primary.pub),
                                                         bridge::test::hex_upper(backup.pub)));
  EXPECT_EQ(text(sync_definitions_now()),
            R"({"ok":true,"generation":11,"detail":"synced generation 11 via opt-in https"})");
  EXPECT_EQ(read_file(floor_file()), "11\n");
  EXPECT_EQ(scanning::evaluate_file(bad.string())->decision, "block");
  // The server still offers generation 11, which the floor file already records, so the second run
  // is refused. The single bundle request counted below shows that this is decided before the
  // bundle is fetched.
  EXPECT_EQ(text(sync_definitions_now()), R"({"ok":false,"generation":0,"detail":"definition replay refused"})");
  EXPECT_EQ(bundle_requests(), 1);
  EXPECT_EQ(status().applies, 1u);
  EXPECT_EQ(status().rejects, 1u);
  EXPECT_EQ(evidence().find("definition_sync"), std::string::npos);  // no evidence on this path
}

TEST_F(DefinitionSyncTest, ScheduledSyncRunsOnlyWhenADefinitionServerIsNamed) {
  (void)bad_file("scheduled content", 3);
  // Unset, empty and blank must act alike; the missing lock file shows that the call returns
  // before the throttle.
  for (const char* url : {static_cast<const char*>(nullptr), "", "  \t"}) {
    if (url) env.set("VELK_DEFINITION_URL", url);
    definition_sync_scheduled(runtime());
    EXPECT_FALSE(fs::exists(lock()));
    EXPECT_FALSE(fs::exists(stamp()));
  }
  EXPECT_TRUE(https.requests().empty());
  EXPECT_EQ(status().applies, 0u);
}

TEST_F(DefinitionSyncTest, ScheduledSyncStoresTheAnchorsAndStampsBeforeItSyncs) {
  env.set("VELK_DEFINITION_URL", kBase);
  const fs::path bad = bad_file("scheduled sync content", 21);
  // A different configuration is stored first, so the checks on base and platform below prove that
  // the schedule overwrote it.
  ASSERT_TRUE(*bridge::configure_definition_sync_checked("https://other.test", "linux", to_hex(primary.pub),
                                                         to_hex(backup.pub)));
  const std::uint64_t before = now_secs();
  definition_sync_scheduled(runtime());
  const std::string stamped = read_file(stamp());
  EXPECT_GE(std::stoull(stamped), before);
  EXPECT_EQ(stamped.find_first_not_of("0123456789"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(stamp().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(lock()));
  EXPECT_EQ(status().liveGeneration, 21u);
  EXPECT_EQ(scanning::evaluate_file(bad.string())->decision, "block");
  {
    auto b = bridge::lock_bridge();
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE((*b)->syncConfig.has_value());
    EXPECT_EQ((*b)->syncConfig->base, kBase);
    EXPECT_EQ((*b)->syncConfig->platform, "windows");
  }
  // Within six hours nothing more is asked.
  const auto asked = https.requests().size();
  definition_sync_scheduled(runtime());
  EXPECT_EQ(https.requests().size(), asked);
  EXPECT_EQ(read_file(stamp()), stamped);
}

TEST_F(DefinitionSyncTest, AFailedScheduledSyncStillCountsAsTheLastOne) {
  env.set("VELK_DEFINITION_URL", kBase);
  // The sync fails at the server with the stamp already on disk, and a 404 counts as a reject just
  // as a refused set does.
  https.answer(address(kBase, "manifest.json"), "", 404);
  definition_sync_scheduled(runtime());
  EXPECT_TRUE(fs::exists(stamp()));
  EXPECT_EQ(status().rejects, 1u);
}

TEST_F(DefinitionSyncTest, AHeldLockSkipsTheRoundAndAKilledHolderFreesIt) {
  env.set("VELK_DEFINITION_URL", kBase);
  fs::create_directories(runtime());
  {
    // A second attempt fails even inside the process that holds the lock, so one process can play
    // both sides here.
    auto held = hold(lock());
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(definition_sync_throttle(runtime()).has_value());
    definition_sync_scheduled(runtime());
    EXPECT_FALSE(fs::exists(stamp()));
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child keeps this guard until it is killed; no destructor runs then, so the release must
    // come from the operating system.
    auto guard = definition_sync_throttle(runtime());
    const char c = guard ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child has tried the lock. With the parent's write end closed, a child that
  // died early would give 0 bytes and fail here instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(definition_sync_throttle(runtime()).has_value());
  ::kill(child, SIGKILL);
  int wstatus = 0;
  // Reaped before the lock is tried again, so that the child is certainly gone.
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(fs::exists(lock()));
  auto guard = definition_sync_throttle(runtime());
  ASSERT_TRUE(guard.has_value());
  // Still due, as the child took the throttle but wrote no stamp.
  EXPECT_TRUE(guard->due);
}

TEST_F(DefinitionSyncTest, OfTwoProcessesRacingTheScheduleExactlyOneSyncs) {
  env.set("VELK_DEFINITION_URL", kBase);
  (void)bad_file("raced content", 31);
  fs::create_directories(runtime());
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      // The read below returns once the last write end is closed, hence each child closes its own
      // copy first; the parent's close then releases both together.
      char c = 0;
      (void)!::read(go[0], &c, 1);
      definition_sync_scheduled(runtime());
      ::_exit(https.requests().empty() ? 0 : 1);
    }
  }
  ::close(go[0]);
  ::close(go[1]);  // both children start at once
  // A child exits with 1 if it made a request, so the sum counts syncs. The loser finds either the
  // lock held or a fresh stamp and returns without a request in both cases.
  int synced = 0;
  for (pid_t child : children) {
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    synced += WEXITSTATUS(wstatus);
  }
  EXPECT_EQ(synced, 1);
  // Read from disk, since the winner's state in memory ended with its process.
  EXPECT_EQ(read_file(floor_file()), "31\n");
}

TEST_F(DefinitionSyncTest, EnvironmentPathNeedsTheSwitchAndTheCompiledAnchors) {
  const std::string p = to_hex(primary.pub), b = to_hex(backup.pub);
  env.set("VELK_DEFINITION_PUBKEY", p);
  env.set("VELK_DEFINITION_BACKUP_PUBKEY", b);
  env.set("VELK_DEFINITION_BASE", kBase);
  env.set("VELK_DEFINITION_URL", "https://never.test");  // not read here
  (void)bad_file("environment content", 41);
  struct Refused {
    const char* name;
    const char* value;
  };
  // Each row breaks one condition and leaves the others valid: the switch must be exactly 1, the
  // platform name is case-sensitive, plain http is refused, and the primary key given as backup
  // does not match the backup anchor.
  const Refused refused[] = {{"VELK_DEFINITION_SYNC", "true"},
                             {"VELK_DEFINITION_SYNC", "01"},
                             {"VELK_DEFINITION_PLATFORM", "Windows"},
                             {"VELK_DEFINITION_BASE", "http://plain.example/defs"},
                             {"VELK_DEFINITION_PUBKEY", "untrusted comment: minisign"},
                             {"VELK_DEFINITION_BACKUP_PUBKEY", p.c_str()}};  // crosswise / equal keys
  for (const Refused& r : refused) {
    env.set("VELK_DEFINITION_SYNC", "1");
    env.set(r.name, r.value);
    definition_sync_env_start();
    wait_idle();
    // A refused setting must not use up the six hours, so the call has to return before it stamps.
    EXPECT_FALSE(fs::exists(stamp())) << r.name << "=" << r.value;
    env.unset("VELK_DEFINITION_PLATFORM");
    env.set("VELK_DEFINITION_BASE", kBase);
    env.set("VELK_DEFINITION_PUBKEY", p);
    env.set("VELK_DEFINITION_BACKUP_PUBKEY", b);
  }
  EXPECT_TRUE(https.requests().empty());

  env.set("VELK_DEFINITION_SYNC", "1");
  definition_sync_env_start();
  wait_idle();
  EXPECT_TRUE(fs::exists(stamp()));
  EXPECT_EQ(status().liveGeneration, 41u);
  EXPECT_NE(evidence().find(R"("kind":"definition_sync","summary":"generation=41")"), std::string::npos) << evidence();

  // Within six hours of its last start this process starts no second one,
  // even once the stamp is gone.
  fs::remove(stamp());
  // The start time in the bridge state alone holds this call back, and it returns before writing a
  // stamp.
  definition_sync_env_start();
  wait_idle();
  EXPECT_FALSE(fs::exists(stamp()));
  // With stamp and start time both gone the sync runs again, meets generation 41 a second time and
  // logs a reject.
  testing::reset_definition_sync_slot();
  definition_sync_env_start();
  wait_idle();
  EXPECT_NE(evidence().find(R"("kind":"definition_sync_reject","summary":"definition replay refused")"),
            std::string::npos)
      << evidence();
  EXPECT_EQ(status().applies, 1u);
  EXPECT_EQ(status().rejects, 1u);
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// The whole road over real TLS: a loopback server with a certificate made for
// the test, trusted by this client alone.
TEST_F(DefinitionSyncTest, SyncOverLoopbackTls) {
  velk::testing::TlsTestServer server;
  auto client = platform::testing::host_https_client_trusting(server.ca_pem());
  ScopedOverride<platform::HttpsClient> real(*client);
  const std::string content = "served over loopback tls";
  write_file(dir.path() / "tls-bad.bin", content);
  const auto set = bridge::test::signed_set(primary, {.generation = 51, .knownBad = {sha256(content)}});
  server.serve("/v1/windows/manifest.json", set.manifest);
  server.serve("/v1/windows/manifest.sig", set.signature);
  server.serve("/v1/windows/bundle.bin", set.bundle);
  // One byte above the limit of 8388608 named in the expected error.
  server.serve("/v1/big/manifest.json", std::string(8'388'609, 'x'));

  // Surplus slashes around base and platform, and blanks and capitals in the keys, must still lead
  // to requests under /v1/windows/.
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port()) + "///";
  const std::string p = " " + bridge::test::hex_upper(primary.pub) + " ";
  const std::string b = " " + bridge::test::hex_upper(backup.pub) + " ";
  EXPECT_FALSE(*bridge::configure_definition_sync_checked("http://127.0.0.1:1", "/windows/", p, b));
  ASSERT_TRUE(*bridge::configure_definition_sync_checked(base, "/windows/", p, b));
  EXPECT_EQ(text(sync_definitions_now()),
            R"({"ok":true,"generation":51,"detail":"synced generation 51 via opt-in https"})");
  EXPECT_EQ(read_file(floor_file()), "51\n");
  EXPECT_EQ(scanning::evaluate_file((dir.path() / "tls-bad.bin").string())->decision, "block");
  const int asked = server.requests();
  EXPECT_EQ(text(sync_definitions_now()), R"({"ok":false,"generation":0,"detail":"definition replay refused"})");
  EXPECT_EQ(server.requests(), asked + 2);  // manifest and signature, no bundle

  // Unlike the environment path, this one takes platform names beyond macos, linux and windows,
  // which lets the test aim at a server folder with nothing in it.
  ASSERT_TRUE(*bridge::configure_definition_sync_checked(base, "missing", p, b));
  EXPECT_EQ(text(sync_definitions_now()),
            R"({"ok":false,"generation":0,"detail":"http: http status 404 Not Found"})");
  ASSERT_TRUE(*bridge::configure_definition_sync_checked(base, "big", p, b));
  EXPECT_EQ(text(sync_definitions_now()),
            R"({"ok":false,"generation":0,"detail":"http: definition envelope exceeds 8388608 bytes"})");
}

}  // namespace
}  // namespace velk

#include "bridge/definition_sync/definition_sync.h"

#include "bridge/protection_bridge/bridge_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell/startup_log/startup_log.h"
#include "support/lock_file.h"
#include "vantrel/engine/definition_acceptance.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::engine {
// From the test-anchor object linked into this program.
void set_test_trust_anchors(const Ed25519Key& primary, const Ed25519Key& backup);
}  // namespace velk::engine

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;
using velk::testing::write_file;

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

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

TEST(DefinitionSyncKeys, ParsePublicKeyHex) {
  const std::string hex(64, 'A');
  auto k = parse_public_key_hex("  " + hex + "\n");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ((*k)[0], 0xAA);
  EXPECT_EQ(parse_public_key_hex(hex.substr(1)).error(), "public_key_hex must be 64 hex chars (32 bytes)");
  EXPECT_EQ(parse_public_key_hex(hex.substr(1) + "g").error(), "public_key_hex contains non-hex");
}

class DefinitionSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startup_log_store_path(tmp_.path() / "startup.log");
    env_.set("VELK_RESIDENT_RUNTIME", (tmp_.path() / "resident").string());
    env_.set("VELK_AV_BRIDGE_ROOT", (tmp_.path() / "bridge").string());
    bridge::testing::reset_bridge();
    for (const char* v : {"VELK_DEFINITION_SYNC", "VELK_DEFINITION_PUBKEY", "VELK_DEFINITION_BACKUP_PUBKEY",
                          "VELK_DEFINITION_PLATFORM", "VELK_DEFINITION_BASE"})
      env_.unset(v);
    testing::reset_definition_sync_slot();
    testing::forget_unavailable_line();
  }
  void TearDown() override {
    startup_log_store_path(std::nullopt);
    testing::reset_definition_sync_slot();
    bridge::testing::reset_bridge();
  }
  fs::path runtime() const { return tmp_.path() / "resident"; }
  std::string log() const { return read_file(tmp_.path() / "startup.log"); }
  static int count(const std::string& haystack, std::string_view needle) {
    int n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  }

  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(DefinitionSyncTest, FreshStampIsNotDueAndLeavesEverythingAsItWas) {
  fs::create_directories(runtime());
  const std::string stamp = std::to_string(now_secs() - 60);
  write_file(runtime() / "definition-sync-stamp.txt", stamp);
  definition_sync_scheduled(runtime());
  EXPECT_EQ(read_file(runtime() / "definition-sync-stamp.txt"), stamp);
  EXPECT_EQ(count(log(), kDefinitionSyncUnavailable), 0);
  EXPECT_TRUE(LockFile::acquire(runtime() / "definition-sync.lock", "still held", 1).ok());  // released
}

TEST_F(DefinitionSyncTest, DueSyncSaysOnceThatItIsUnavailableAndWritesNoStamp) {
  definition_sync_scheduled(runtime());  // creates the folder
  definition_sync_scheduled(runtime());
  EXPECT_EQ(count(log(), kDefinitionSyncUnavailable), 1);
  EXPECT_FALSE(fs::exists(runtime() / "definition-sync-stamp.txt"));
}

TEST_F(DefinitionSyncTest, HeldLockSkipsTheRound) {
  auto held = LockFile::acquire(runtime() / "definition-sync.lock", "busy");
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(definition_sync_throttle(runtime()).has_value());
  definition_sync_scheduled(runtime());
  EXPECT_EQ(count(log(), kDefinitionSyncUnavailable), 0);
  held->release();
  auto guard = definition_sync_throttle(runtime());
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->due);
}

TEST_F(DefinitionSyncTest, ALockFileLeftByADeadHolderDoesNotSkipTheRound) {
  write_file(runtime() / "definition-sync.lock", "4000000\n");  // its holder's pid, long gone
  auto guard = definition_sync_throttle(runtime());
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->due);
}

TEST_F(DefinitionSyncTest, EnvironmentPathNeedsTheSwitchAndTheCompiledAnchors) {
  engine::Ed25519Key primary{}, backup{};
  primary.fill(0x11);
  backup.fill(0x22);
  engine::set_test_trust_anchors(primary, backup);
  const std::string p(64, '1'), b(64, '2');
  ScopedEnv env;
  env.set("VELK_DEFINITION_PUBKEY", p);
  env.set("VELK_DEFINITION_BACKUP_PUBKEY", b);

  auto wait_idle = [] {
    for (int i = 0; i < 500 && testing::definition_sync_in_flight(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  struct Refused {
    const char* name;
    const char* value;
  };
  const Refused refused[] = {{"VELK_DEFINITION_SYNC", "true"},
                             {"VELK_DEFINITION_SYNC", "01"},
                             {"VELK_DEFINITION_PLATFORM", "Windows"},
                             {"VELK_DEFINITION_BASE", "http://plain.example/defs"},
                             {"VELK_DEFINITION_BACKUP_PUBKEY", p.c_str()}};  // crosswise / equal keys
  for (const Refused& r : refused) {
    env.set("VELK_DEFINITION_SYNC", "1");
    env.set(r.name, r.value);
    definition_sync_env_start();
    wait_idle();
    EXPECT_EQ(count(log(), kDefinitionSyncUnavailable), 0) << r.name << "=" << r.value;
    env.unset("VELK_DEFINITION_PLATFORM");
    env.unset("VELK_DEFINITION_BASE");
    env.set("VELK_DEFINITION_BACKUP_PUBKEY", b);
  }

  env.set("VELK_DEFINITION_SYNC", "1");
  definition_sync_env_start();
  wait_idle();
  EXPECT_FALSE(testing::definition_sync_in_flight());
  EXPECT_EQ(count(log(), kDefinitionSyncUnavailable), 1);
  EXPECT_FALSE(fs::exists(runtime() / "definition-sync-stamp.txt"));

  // Within six hours of the last start this process starts no second one,
  // even though the stamp still says due.
  testing::forget_unavailable_line();
  definition_sync_env_start();
  wait_idle();
  EXPECT_EQ(count(log(), kDefinitionSyncUnavailable), 1);
  testing::reset_definition_sync_slot();
  definition_sync_env_start();
  wait_idle();
  EXPECT_EQ(count(log(), kDefinitionSyncUnavailable), 2);
}

}  // namespace
}  // namespace velk

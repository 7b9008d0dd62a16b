// The disk page's commands end to end through velk-invoke on this machine:
// "/" against statvfs with a fixture home's breakdown, the repairs' failure
// answers without the Windows tools, and the snapshot gate with one token
// across calls of one process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/invoke_answers.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// The variables are cleared in the constructor, before a test starts its session, so the folders
// of the machine running the test do not leak into the results.
class DiskCommands : public ::testing::Test {
 protected:
  DiskCommands() {
    env_.unset("TEMP");
    env_.unset("LOCALAPPDATA");
    env_.unset("USERPROFILE");
  }
  // The check is non-fatal because a fatal one cannot be used in a function that returns a value.
  // The raw answer is printed when it fails.
  json::Value answer(velk::testing::InvokeSession& invoke, const std::string& line) {
    const std::string a = velk::testing::invoke_answer_word(invoke.call(line));
    EXPECT_THAT(a, StartsWith("ok ")) << a;
    return velk::testing::worded_json(a);
  }
  // An absent or non-string member reads as "<missing>", so a comparison fails with a readable
  // text instead of going through a null pointer.
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->is_string() ? m->as_string() : std::string("<missing>");
  }
  velk::testing::ScopedEnv env_;
  velk::testing::TempDir home_;
};

// The fixture holds one folder of 20 MiB and one of 5 MiB, and only the larger may appear in the
// breakdown.
TEST_F(DiskCommands, OverviewListsRootAsStatvfsAndTheFixtureBreakdown) {
  fs::create_directories(home_.path() / "Downloads");
  fs::create_directories(home_.path() / "Desktop");
  // The stream is a temporary that closes at the end of the statement, so the bytes are on file
  // before the session starts.
  std::ofstream(home_.path() / "Downloads" / "big.bin", std::ios::binary) << std::string(20u << 20, 'd');
  std::ofstream(home_.path() / "Desktop" / "small.bin", std::ios::binary) << std::string(5u << 20, 's');
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home_.path());
  const json::Value o = answer(invoke, "disk_overview {}");
  struct statvfs root {};
  ASSERT_EQ(statvfs("/", &root), 0);
  const json::Value* found = nullptr;
  for (const json::Value& v : o.find("volumes")->as_array()) {
    if (text(v, "mountPoint") == "/") found = &v;
  }
  ASSERT_NE(found, nullptr) << json::encode(o);
  // `statvfs` counts blocks in units of `f_frsize`. With 4096-byte units, 26214400 blocks are
  // 107374182400 bytes, and divided by 2^30 that is 100. The free figure uses `f_bavail`, the
  // blocks open to ordinary users, not all free ones.
  const double unit = static_cast<double>(root.f_frsize);
  EXPECT_DOUBLE_EQ(found->find("sizeGb")->as_float(), static_cast<double>(root.f_blocks) * unit / 1073741824.0);
  // Free space moves while the test runs; a few blocks either way.
  EXPECT_NEAR(found->find("freeGb")->as_float(), static_cast<double>(root.f_bavail) * unit / 1073741824.0, 0.05);
  EXPECT_EQ(text(*found, "smartStatus"), "Unavailable");
  EXPECT_EQ(text(*found, "smartDetail"), "Volume HealthStatus=Unavailable for /. No PhysicalDisk objects returned.");
  const json::Array& breakdown = o.find("spaceBreakdown")->as_array();
  // Exactly one entry: "Desktop" with its 5 MiB is left out.
  ASSERT_EQ(breakdown.size(), 1u) << json::encode(o);
  EXPECT_EQ(text(breakdown[0], "label"), "Downloads");
  // 20 MiB / 1024 = 0.01953125, which a double holds exactly, so plain equality works.
  EXPECT_EQ(breakdown[0].find("sizeGb")->as_float(), 0.01953125);
  EXPECT_TRUE(o.find("apfsSnapshots")->as_array().empty());
  EXPECT_TRUE(o.find("localTmSnapshots")->as_array().empty());
}

// Two stages of failure are told apart. "/" has no drive letter and is turned down by the parser,
// while "c:\" parses and fails only when the scan itself cannot run.
TEST_F(DiskCommands, RepairsAnswerTheirFailureTexts) {
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home_.path());
  const json::Value root = answer(invoke, R"(disk_verify_volume {"mountPoint":"/"})");
  EXPECT_EQ(text(root, "summary"), "Could not parse drive letter from mount point.");
  EXPECT_EQ(text(root, "detail"), "mount_point=/");
  EXPECT_EQ(text(answer(invoke, R"(disk_repair_volume {"mountPoint":"/"})"), "command"), "Repair-Volume -SpotFix");
  EXPECT_EQ(text(answer(invoke, R"(disk_verify_volume {"mountPoint":"c:\\"})"), "summary"), "Volume scan failed to run.");
  EXPECT_EQ(text(answer(invoke, "disk_sfc_scannow {}"), "summary"), "sfc failed to start.");
  EXPECT_EQ(text(answer(invoke, "disk_dism_restore_health {}"), "summary"), "DISM failed to start.");
  EXPECT_EQ(text(answer(invoke, R"(disk_create_snapshot {"note":""})"), "summary"),
            "APFS snapshots are not applicable on Windows.");
  // A missing argument is an error of the call, not an action that answers with `ok` false.
  EXPECT_THAT(velk::testing::invoke_answer_word(invoke.call("disk_verify_volume {}")), StartsWith("err "));
}

// The calls build on each other and share one session: the same token must survive a refusal for
// lack of consent, pass the gate once and then be used up.
TEST_F(DiskCommands, PurgeGateKeepsTheTokenWithoutConsentAndUsesItOnce) {
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home_.path());
  // The subject must be the one the purge command asks its gate for, or the token would not match.
  const json::Value issued = answer(invoke, R"(issue_purge_confirmation {"subject":"tm-thin"})");
  ASSERT_TRUE(issued.is_string());
  const std::string token = velk::testing::json_quoted(issued.as_string());
  // A real token for another subject, used below to show that being issued is not enough.
  const json::Value other = answer(invoke, R"(issue_purge_confirmation {"subject":"browser-purge"})");

  const json::Value refused =
      answer(invoke, "disk_purge_local_tm_snapshots {\"consent\":false,\"confirmationToken\":" + token + "}");
  EXPECT_EQ(text(refused, "summary"), "permanent delete refused: explicit consent is required");
  EXPECT_EQ(text(refused, "command"), "disk_purge_local_tm_snapshots");
  // A null token is treated like one that was left out.
  EXPECT_EQ(text(answer(invoke, R"(disk_purge_local_tm_snapshots {"consent":true,"confirmationToken":null})"), "summary"),
            "permanent delete refused: confirmation token is required");
  EXPECT_EQ(text(answer(invoke, "disk_purge_local_tm_snapshots {\"consent\":true,\"confirmationToken\":" +
                                    velk::testing::json_quoted(other.as_string()) + "}"),
                 "summary"),
            "permanent delete refused: confirmation token does not match this item");

  const json::Value done =
      answer(invoke, "disk_purge_local_tm_snapshots {\"consent\":true,\"confirmationToken\":" + token + "}");
  // This text comes from behind the gate, so it shows that the token was accepted. `ok` cannot
  // show that, as it is false here as well as in the refusals.
  EXPECT_EQ(text(done, "summary"), "Time Machine local snapshots are not applicable on Windows.");
  EXPECT_EQ(text(done, "detail"), "NotApplicable: tmutil local snapshots are macOS-only.");
  EXPECT_EQ(done.find("ok")->as_bool(), false);
  // The same call again, word for word: the token has been spent by the one before.
  EXPECT_EQ(text(answer(invoke, "disk_purge_local_tm_snapshots {\"consent\":true,\"confirmationToken\":" + token + "}"),
                 "summary"),
            "permanent delete refused: confirmation token is not valid");
}

}  // namespace
}  // namespace velk::commands

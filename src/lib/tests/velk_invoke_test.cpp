// velk-invoke end to end: one call per child process, as a page would make it.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace {

using Outcome = velk::testing::ChildOutcome;

// Runs velk-invoke with `args`, its per-user folders under `home`.
Outcome invoke(const std::filesystem::path& home, const std::vector<std::string>& args) {
  return velk::testing::run_with_home(VELK_INVOKE_PATH, args, home);
}

// Each test gets a fresh home, since GoogleTest builds a new fixture per test, so a log found
// there comes from that test's own runs. Several runs within one test share it.
class VelkInvoke : public ::testing::Test {
 protected:
  Outcome run(std::vector<std::string> args) { return invoke(home.path(), args); }
  velk::testing::TempDir home;
};

TEST_F(VelkInvoke, NamesAreMatchedExactly) {
  // Near misses of main_ready: another case, a trailing space, a hyphen and a missing last letter.
  // None may be trimmed or corrected into a match, and the message repeats the name as given,
  // space included.
  for (const char* name : {"main_Ready", "main_ready ", "main-ready", "main_read", "plugin:window|show"}) {
    SCOPED_TRACE(name);
    Outcome r = run({name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("{\"rejected\": \"Command ") + name + " not found\"}\n");
  }
}

TEST_F(VelkInvoke, PlatformHostDescribesThisBuild) {
  // The expected text depends on the machine, so it is built from uname rather than written out.
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string arch = u.machine;
  Outcome r = run({"platform_host"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"resolved\": {\"label\":\"Linux " + arch + "\",\"os\":\"linux\",\"arch\":\"" + arch +
                       "\",\"detail\":\"arch=" + arch + "; lipo=NotApplicable\"}}\n");
  // An argument the command does not use changes nothing in its answer.
  EXPECT_EQ(run({"platform_host", R"({"x":1})"}).out, r.out);
}

TEST_F(VelkInvoke, OstelResetRunAnswersItsRecordAndChangesNothing) {
  Outcome r = run({"ostel_reset_run"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"resolved\": {\"ok\":false,\"summary\":\"VELK Reset unavailable\",\"detail\":\"Unavailable: VELK "
            "Reset engine is not implemented yet. Display copy is reserved as \xE2\x80\x9CRestore Peak "
            "Performance\xE2\x80\x9D; no time claim until measured on-device after Phase 2.5 and the shared "
            "measurement service.\",\"command\":\"ostel_reset_run\"}}\n");
  // Nothing but the start-up log was written.
  for (auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
    // Folders may be created; the rule is about files.
    if (!e.is_directory()) {
      EXPECT_EQ(e.path().filename(), "startup.log") << e.path();
    }
  }
}

TEST_F(VelkInvoke, MainReadyWithoutWindowsResolvesNullAndLogs) {
  Outcome r = run({"main_ready"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"resolved\": null}\n");
  // Without this flag the test would pass when no log exists, because the loop would then check
  // nothing.
  bool found = false;
  for (auto& e : std::filesystem::recursive_directory_iterator(home.path() / "local")) {
    if (e.path().filename() != "startup.log") continue;
    std::string log = velk::testing::read_file(e.path());
    EXPECT_NE(log.find("] main_ready\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] reveal_main_window: main webview missing\n"), std::string::npos) << log;
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(VelkInvoke, UsageErrors) {
  // Status 2 marks a malformed command line, apart from the 1 of a rejected command. platform_host
  // with valid JSON succeeds, so the next two failures come from the broken JSON and the surplus
  // argument.
  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({"platform_host", "{not json"}).status, 2);
  EXPECT_EQ(run({"platform_host", "{}", "extra"}).status, 2);
}

}  // namespace

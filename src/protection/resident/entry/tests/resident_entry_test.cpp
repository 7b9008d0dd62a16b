// The resident's command line and the start-up steps that can fail before
// any thread is started.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protection/resident/resident.h"
#include "protection/resident/entry/resident_run.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// What one call of resident_main gave: its return code and the complete text of both streams, so a
// test can also show that the other stream stayed empty.
struct MainRun {
  int code;
  std::string out, err;
};

// Runs the command line inside this process with both streams captured. The captures are ended
// only after resident_main has returned, when its output has been written.
MainRun run_main(const std::vector<std::string>& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = resident_main(args);
  MainRun r{code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return r;
}

// Points the resident at a temporary folder, so no test touches the real home or runtime folder.
// The runtime folder itself is not created here, which lets a test choose what sits at its name.
// Members are destroyed in reverse order, so env_ goes before the folder its values name.
class ResidentEntryTest : public ::testing::Test {
 protected:
  ResidentEntryTest() {
    env_.set("VELK_RESIDENT_RUNTIME", (dir_ / "runtime").string());
    env_.set("HOME", (dir_ / "home").string());
    env_.unset("VELK_RESIDENT_ROOTS");
    env_.unset("VELK_FANOTIFY_KEY");
    env_.unset("VELK_FANOTIFY_SOCKET");
    env_.set("VELK_CANARY_DISABLE", "1");  // no canary thread in this process
  }
  velk::testing::TempDir dir_;
  velk::testing::ScopedEnv env_;
};

// Each row compares the code and both streams in full. The "Status" row shows that case matters,
// and the rows with leading dashes show which spellings are accepted as they stand.
TEST_F(ResidentEntryTest, WordsAreMatchedExactlyAndAnswerWithTheirCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string usage = "usage: velk-daemon run|status|install|remove-persistence|evaluate\n";
  const Case cases[] = {
      {{"Status"}, 2, "", usage},
      {{"--startup-selftest", "out.json"}, 2, "", usage},
      {{"evaluate"}, 2, "", "usage: velk-daemon evaluate PATH\n"},
      {{"atavism-off"}, 0, "Extra checks are off.\n", ""},
      {{"--atavism-off"}, 0, "Extra checks are off.\n", ""},
      // The integrity words go to the integrity engine, which answers on
      // standard output.
      {{"teyo-snapshot", "x"}, 1, "Error: --volume is required\n", ""},
      {{"dravik", "bogus"},
       1,
       "Error: Unknown command 'bogus'.\nCommands:\n  dravik status\n  dravik audit --full\n  teyo-capture-baseline\n"
       "  teyo-snapshot --volume <v>\n  teyo-restore --to <ts> --volume <v> [--dry-run] [--confirm]\n"
       "  dravik-purge --pid <n> [--timeout <s>] [--kill] --confirm\n  grell-trap --path <p> --confirm\n"
       "  equilibrium-report [--json]\n",
       ""},
  };
  for (const Case& c : cases) {
    const MainRun r = run_main(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.front();
    EXPECT_EQ(r.out, c.out) << c.args.front();
    EXPECT_EQ(r.err, c.err) << c.args.front();
  }
}

// Matches raw JSON text rather than decoded fields, so the order of the fields is part of what the
// test holds fixed.
TEST_F(ResidentEntryTest, TheMorphStatusIsTheNotSetUpRecord) {
  for (const char* word : {"atavism-status", "--atavism-status"}) {
    const MainRun r = run_main({word});
    EXPECT_EQ(r.code, 0) << word;
    EXPECT_EQ(r.err, "") << word;
    EXPECT_TRUE(r.out.starts_with(R"({"enabled":false,"sandboxOnly":true,"enforcement":"User-mode view layer )"))
        << r.out;
    EXPECT_NE(r.out.find(R"("backend":"not set up","backendSupport":"stub","currentProfile":"none",)"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
  }
}

TEST_F(ResidentEntryTest, StatusWithoutAStatusFilePrintsTheDefaultRecordAndExitsOne) {
  const MainRun r = run_main({"status"});
  // The fixture's runtime folder has no status file, so the record is the default one, and its
  // false running flag gives code 1.
  EXPECT_EQ(r.code, 1);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.front(), '{');
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_NE(r.out.find("\"running\":false"), std::string::npos) << r.out;
}

TEST_F(ResidentEntryTest, RootEntriesAreTrimmedRebuiltAndChecked) {
  EXPECT_EQ(normalise_root_entry("  /a//b/./c/ "), fs::path("/a/b/c"));
  EXPECT_EQ(normalise_root_entry(" \t "), std::nullopt);
  // A backslash is an ordinary character in a POSIX path, so this entry is one component and comes
  // back unchanged.
  EXPECT_EQ(normalise_root_entry("C:\\Users\\a"), fs::path("C:\\Users\\a"));

  const fs::path watched = dir_ / "watched";
  fs::create_directories(watched);
  // Splits into four entries: the folder, an empty one and two of blanks only. The last three are
  // skipped rather than refused.
  env_.set("VELK_RESIDENT_ROOTS", watched.string() + ";;  ; ");
  auto roots = resident_roots_from_env();
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_EQ(*roots, std::vector<fs::path>{watched});

  velk::testing::write_file(dir_ / "file.txt", "x");
  // The good folder comes first, so the error must name the second entry and not just the start of
  // the list.
  env_.set("VELK_RESIDENT_ROOTS", watched.string() + ";" + (dir_ / "file.txt").string());
  EXPECT_EQ(resident_start_up().error(),
            "VELK_RESIDENT_ROOTS entry is not a directory: " + (dir_ / "file.txt").string());
  // An existing directory, so it gets past the directory check of the previous case and is refused
  // by a later one.
  env_.set("VELK_RESIDENT_ROOTS", "/usr");
  EXPECT_EQ(resident_start_up().error(), "VELK_RESIDENT_ROOTS entry refused: /usr");
}

// Covers creation, reuse and strict reading of one key file. The parent folder "keys" does not
// exist beforehand, so creating the key must make it too.
TEST_F(ResidentEntryTest, TheIpcKeyIsCreatedOwnerOnlyAndReadStrictly) {
  const fs::path key = dir_ / "keys" / "ipc.key";
  auto made = load_or_create_ipc_key(key);
  ASSERT_TRUE(made) << made.error();
  const std::string text = velk::testing::read_file(key);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits and leaves the permissions: read and write for the
  // owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = load_or_create_ipc_key(key);  // read, not made afresh
  ASSERT_TRUE(again);
  // A key made afresh would be 32 new random bytes, so equality shows that the second call read
  // the file.
  EXPECT_EQ(*again, *made);

  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The first text has four white-space characters around 64 upper-case digits: trimming and
  // either letter case are accepted, though created keys are lower case. The second is one
  // character short. The third has 62 + 2 = 64 characters, so it passes the length check and fails
  // on the "g".
  const Case cases[] = {
      {" \n" + std::string(64, 'A') + "\r\n", ""},
      {std::string(63, 'a'), "ipc key must be 32 bytes hex (64 chars)"},
      {std::string(62, 'a') + "g0", "ipc key is not hex"},
  };
  for (const Case& c : cases) {
    velk::testing::write_file(key, c.text);
    auto r = read_ipc_key(key);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // rfind with position 0 tests the prefix only, because the rest of the message depends on the
  // system's error text.
  EXPECT_EQ(read_ipc_key(dir_ / "missing.key").error().rfind("read ipc key: ", 0), 0u);

  // Start-up stops at a bad key with the key's own text.
  velk::testing::write_file(dir_ / "runtime" / "ipc.key", std::string(63, 'a'));
  // VELK_RESIDENT_ROOTS is unset here, so no root entry can be what stops the start-up.
  EXPECT_EQ(resident_start_up().error(), "ipc key must be 32 bytes hex (64 chars)");
}

// The runtime folder holds the key that admits callers and the files every
// window believes: one that is a link, another user's, or open to others'
// writes is refused before anything is started or written into it.
TEST_F(ResidentEntryTest, ARuntimeFolderThatIsNotPrivateIsRefusedBeforeAnythingIsWritten) {
  const fs::path runtime = dir_ / "runtime";
  fs::create_directories(dir_ / "elsewhere");
  velk::testing::write_file(dir_ / "file.txt", "x");
  // Start-up would stop at the roots next; the folder must be judged first.
  env_.set("VELK_RESIDENT_ROOTS", (dir_ / "file.txt").string());
  // make puts the unusable object at the runtime folder's name, and problem is the text expected
  // after the fixed "refused" prefix.
  struct Case {
    const char* label;
    std::function<void()> make;
    std::string problem;
  };
  std::vector<Case> cases = {
      {"link", [&] { fs::create_symlink(dir_ / "elsewhere", runtime); }, runtime.string() + " is not a folder"},
      {"open to all", [&] { fs::create_directory(runtime); fs::permissions(runtime, fs::perms::all); },
       runtime.string() + " can be written by other users"},
  };
  // Giving a folder to another user needs root, so this case joins the table only when the test
  // runs as root.
  if (::geteuid() == 0) {
    cases.push_back({"another user's", [&] {
                       fs::create_directory(runtime);
                       // A failed ASSERT leaves only this lambda, not the test; the loop below
                       // still goes on to its own checks.
                       ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
                     },
                     runtime.string() + " belongs to another user"});
  }
  for (const Case& c : cases) {
    // Clears what the previous case left. For a link this removes the link itself and leaves
    // "elsewhere" in place.
    fs::remove_all(runtime);
    c.make();
    EXPECT_EQ(resident_start_up().error(), "resident runtime folder refused: " + c.problem) << c.label;
    // In the link case a file written through the link would turn up here.
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere")) << c.label;
    std::error_code ec;
    // symlink_status does not follow links, so a link passes the first half, and its target was
    // checked above. A real folder must still be empty.
    EXPECT_TRUE(!fs::is_directory(fs::symlink_status(runtime, ec)) || fs::is_empty(runtime)) << c.label;
  }
  // A private folder passes and start-up goes on to the roots.
  fs::remove_all(runtime);
  EXPECT_EQ(resident_start_up().error(), "VELK_RESIDENT_ROOTS entry is not a directory: " + (dir_ / "file.txt").string());
}

// The last value is the largest 32-bit pass number: 25 × 171798691 = 4294967275 leaves 20, so it
// is not a multiple.
TEST(ResidentTick, DefinitionSyncRunsOnEveryTwentyFifthPass) {
  EXPECT_FALSE(tick_runs_definition_sync(1));
  EXPECT_FALSE(tick_runs_definition_sync(24));
  EXPECT_TRUE(tick_runs_definition_sync(25));
  EXPECT_TRUE(tick_runs_definition_sync(50));
  EXPECT_FALSE(tick_runs_definition_sync(4294967295u));
}

}  // namespace
}  // namespace velk

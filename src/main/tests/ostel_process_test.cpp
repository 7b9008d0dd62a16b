// Runs the built `ostel` as a child process with its per-user folders in a
// temporary folder.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include <velk/platform/registry.h>

#include "fake_folders.h"
#include "support/version.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// The exit code stays -1 when wait_child yields no code, which keeps that case apart from the 0
// and 2 the tests expect.
struct ChildRun {
  int exit_code = -1;
  std::string out, err;
};

// Gives each test its own temporary root and places the child's folders beneath it. Several runs
// within one test share that root, so logs and registry data left by one run are there for the
// next.
class OstelProcessTest : public ::testing::Test {
 protected:
  fs::path local() const { return root_ / "LocalAppData"; }
  fs::path appdata() const { return root_ / "AppData"; }
  fs::path log() const { return local() / "VELK" / "logs" / "startup.log"; }

  ChildRun run(std::vector<std::string> args) {
    // Inherited settings are taken out before the test's own are added, so the child does not pick
    // up the real user's folders.
    std::vector<std::string> env =
        velk::testing::environment_without({"LOCALAPPDATA=", "APPDATA=", "HOME=", "VELK_RESIDENT_RUNTIME=", "XDG_"});
    env.push_back("LOCALAPPDATA=" + local().string());
    env.push_back("APPDATA=" + appdata().string());
    env.push_back("HOME=" + (root_ / "home").string());
    // The default runtime folder, named: a stop then knows residents only by
    // this folder's pid file and never looks for other tests' residents by name.
    env.push_back("VELK_RESIDENT_RUNTIME=" + (local() / "OSTEL" / "resident").string());
    const fs::path out = root_ / "stdout", err = root_ / "stderr";
    const pid_t pid = velk::testing::start_child({VELK_OSTEL_PATH, std::move(args), std::move(env), "", out, err});
    ChildRun r;
    // The output files are read after the child has ended, so they are complete by then.
    r.exit_code = velk::testing::wait_child(pid).value_or(-1);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The log holds exactly one line, the first line for these arguments.
  void expect_only_first_line(const std::string& quoted_args) {
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u) << read_file(log());
    const std::string_view line = lines[0];
    // Guards the substr calls below. The stamp takes 31 characters: 29 up to the end of the zone
    // offset, then "]" and a space.
    ASSERT_GT(line.size(), 31u);
    EXPECT_TRUE(is_log_stamp(line.substr(0, 31))) << line;
    // The program path is the first logged argument, so quoted_args has to bring its own leading
    // comma. The version reads "(unavailable)" because the child's registry lies under the
    // temporary root and holds no such value.
    EXPECT_EQ(line.substr(31), "startup begin version=" + std::string(velk::kProductVersion) + " exe=" + fs::canonical(VELK_OSTEL_PATH).string() +
                                   " args=[\"" VELK_OSTEL_PATH "\"" + quoted_args +
                                   "] os=windows webview2=(unavailable)");
  }

  // "[2025-03-14T09:30:05.123+0100] "
  static bool is_log_stamp(std::string_view s) {
    // In the shape, "d" stands for a digit and "#" for a plus or minus sign; every other character
    // must appear as written.
    constexpr std::string_view shape = "[dddd-dd-ddTdd:dd:dd.ddd#dddd] ";
    if (s.size() != shape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      const bool ok = shape[i] == 'd' ? (c >= '0' && c <= '9') : shape[i] == '#' ? (c == '+' || c == '-') : c == shape[i];
      if (!ok) return false;
    }
    return true;
  }

  // Must be declared before root_, which is initialised from it: members are built in declaration
  // order.
  velk::testing::TempDir dir_;
  const fs::path root_ = dir_.path();
};

TEST_F(OstelProcessTest, SelftestOptionWithoutUsablePath) {
  struct Case {
    std::vector<std::string> args;
    std::string quoted, err;
  };
  const Case cases[] = {
      {{"--startup-selftest"}, R"(, "--startup-selftest")", "--startup-selftest requires a result.json path\n"},
      {{"--startup-selftest", "-o"}, R"(, "--startup-selftest", "-o")",
       "--startup-selftest requires a result.json path, got -o\n"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's log, which would otherwise add a second line and fail the
    // one-line check.
    fs::remove_all(local());
    ChildRun r = run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    expect_only_first_line(c.quoted);
  }
}

TEST_F(OstelProcessTest, SkarnReachesTheSelfDefenceCommandLine) {
  ChildRun r = run({"skarn"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "usage: skarn <status | suspicion | disable-removal --confirm | emergency-stop --confirm | clear-stop "
            "[--confirm]>\n");
  // Checked before the second run, because that run begins the log as well.
  expect_only_first_line(R"(, "skarn")");
  EXPECT_EQ(run({"skarn", "status"}).exit_code, 0);
}

TEST_F(OstelProcessTest, ResidentEntryGetsTheWholeListAndAnswersItsUsage) {
  // The resident option comes last, yet it wins over a complete self-test request. The daemon's
  // usage text and exit code 2 show that resident_main answered.
  ChildRun r = run({"--startup-selftest", "out.json", "--resident"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "usage: velk-daemon run|status|install|remove-persistence|evaluate\n");
  expect_only_first_line(R"(, "--startup-selftest", "out.json", "--resident")");
}

TEST_F(OstelProcessTest, RemovalRunTakesPrecedenceOverResident) {
  // A ChildRun value to delete, and scan-mode data to remove.
  {
    // The override points this process at the same root as the child, so the value set here lands
    // in the registry.json the child will read. It ends with the block, before the child starts.
    velk::platform::testing::FakeFolders folders(root_);
    velk::platform::ScopedOverride<velk::platform::Folders> use(folders);
    ASSERT_TRUE(velk::platform::registry()
                    .set_value(velk::platform::RegistryRoot::CurrentUser,
                               "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "VELK-Antivirus",
                               velk::platform::registry_string_value("ostel --resident"))
                    .ok());
  }
  ASSERT_TRUE(fs::exists(appdata() / "VELK" / "registry.json"));
  fs::create_directories(local() / "VELK" / "scan-modes");
  write_file(local() / "VELK" / "scan-modes" / "scan-mode-schedule.json", "{}");

  // The resident option stands first, so a removal here shows that precedence does not follow
  // position. The second run below swaps the order and uses both the dashed and the plain
  // spelling.
  ChildRun r = run({"--resident", "--remove-persistence"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The order of the two messages follows the order of the steps: autostart entry first, then
  // scan-mode data.
  EXPECT_EQ(r.out, "deleted startup entry VELK-Antivirus\nremoved " + (local() / "VELK" / "scan-modes").string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(local() / "VELK" / "scan-modes"));

  // ChildRun again: nothing left; a recorded resident that no longer runs is
  // forgotten with its pid file.
  fs::create_directories(local() / "OSTEL" / "resident");
  write_file(local() / "OSTEL" / "resident" / "resident.pid", "4000000\n");
  r = run({"remove-persistence", "--resident"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The leading line feed is an empty message: with no entry left to delete, the autostart step
  // succeeds with empty text and print_line still ends the line.
  EXPECT_EQ(r.out, "\nno scan-mode data at " + (local() / "VELK" / "scan-modes").string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(local() / "OSTEL" / "resident" / "resident.pid"));
}

TEST_F(OstelProcessTest, LargeLogIsRotatedBeforeTheFirstLine) {
  fs::create_directories(log().parent_path());
  // 524,288 bytes is 512 * 1024. The filler has no line feed, so without rotation the first log
  // line would be joined to it and the stamp check would fail.
  write_file(log(), std::string(524'288, 'x'));
  ChildRun r = run({"skarn"});
  EXPECT_EQ(r.exit_code, 2);
  expect_only_first_line(R"(, "skarn")");
  int rotated = 0;
  for (const auto& e : fs::directory_iterator(log().parent_path())) {
    if (e.path().filename() != "startup.log") {
      ++rotated;
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.size(), std::string("startup-20250314083005.log").size()) << name;
      EXPECT_EQ(name.substr(0, 8), "startup-");
      // "startup-" fills positions 0 to 7 and 14 digits fill 8 to 21, so the first character that
      // is not a digit must be at 22.
      EXPECT_EQ(name.find_first_not_of("0123456789", 8), 22u) << name;
      // An unchanged size shows that the old log was set aside whole and not cut short.
      EXPECT_EQ(fs::file_size(e.path()), 524'288u);
    }
  }
  EXPECT_EQ(rotated, 1);
}

}  // namespace

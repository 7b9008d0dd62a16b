// The file-access helper: the record its run writes, what status prints for
// every state of the file, the roots that change nothing, and the exit codes.
#include "protection/fanotify_helper/fanotify_helper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "protection/resident/services/helper_status.h"
#include "protection/resident/resident.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::ScopedEnv;
using velk::testing::write_file;

// Compared byte for byte, so the order of the keys counts as well as their values. The file has no
// newline at its end; status adds one when it prints.
constexpr const char* kWindowsRecord =
    "{\"platform\":\"windows\",\"helperName\":\"velk-fanotify-helper\",\"privileged\":false,\"running\":false,"
    "\"liveDeny\":false,\"roots\":[],\"denied\":0,\"allowed\":0,\"timeouts\":0,\"failOpen\":true,\"deadlineMs\":80,"
    "\"statement\":\"velk-fanotify-helper is Linux-only (process_protect platform=windows). FAN_DENY not claimed.\"}";

struct Answer {
  int code;
  std::string out, err;
};

// Calls the entry point in this process with both streams captured, so the environment a test sets
// is the one the helper sees.
Answer helper(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = fanotify_helper_main(args, out, err);
  return {code, out.str(), err.str()};
}

fs::path status_file() { return resident_runtime_dir() / kFanotifyHelperStatusFile; }

// What status prints when it has no usable record: a placeholder that carries the reason as its
// statement.
std::string placeholder_json(std::string_view statement) {
  return json::encode(placeholder_helper_status(statement)) + "\n";
}

TEST(FanotifyHelper, RunWritesTheWindowsRecordAndStatusPrintsIt) {
  // Four command lines that all reach the run: no arguments, the two names for it, and one with a
  // root, which must not show up in the record.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"run"}, {"--helper"}, {"run", "--root", "/tmp"}}) {
    // Removed each round, so that the record read below can't be left from the round before.
    fs::remove(status_file());
    const Answer run = helper(args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "velk-fanotify-helper is Linux-only (process_protect platform=windows). FAN_DENY not claimed.\n");
    EXPECT_EQ(read_file(status_file()), kWindowsRecord);
    // A leftover temporary file would mean that the record was not moved into place.
    EXPECT_FALSE(fs::exists(resident_runtime_dir() / "fanotify-helper-status.json.tmp"));
    const Answer status = helper({"status"});
    // The exit code tells whether live blocking is on, not whether printing worked, so this record
    // gives 1.
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.out, std::string(kWindowsRecord) + "\n");
  }
}

TEST(FanotifyHelper, StatusForEveryStateOfTheFile) {
  // Only the first word is looked at; "extra" changes nothing.
  const Answer none = helper({"status", "extra"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, placeholder_json(kHelperNotRunning));
  struct Case {
    const char* what;
    std::string content;
    std::string printed;
    int code;
  };
  // Position 1 is just after the opening brace. The printed record lacks this key, because status
  // encodes the decoded record again and doesn't copy the file's text.
  const std::string extra_key = std::string(kWindowsRecord).insert(1, "\"later\":[1,2],");
  std::string live = kWindowsRecord;
  // 16 is the length of "liveDeny":false with its quotes: 10 for the key, 1 for the colon, 5 for
  // the value.
  live.replace(live.find("\"liveDeny\":false"), 16, "\"liveDeny\":true");
  // The UTF-16 text needs its length of 6 spelled out, since it holds zero bytes and would
  // otherwise end after three. It is reported as not running, while "{}" counts as unreadable.
  // Only the live record gives exit code 0.
  const Case cases[] = {
      {"empty object", "{}", placeholder_json(kHelperStatusUnreadable), 1},
      {"UTF-16", std::string("\xff\xfe{\0}\0", 6), placeholder_json(kHelperNotRunning), 1},
      {"unknown key", extra_key, std::string(kWindowsRecord) + "\n", 1},
      {"live", live, live + "\n", 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(status_file(), c.content));
    const Answer r = helper({"status"});
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.out, c.printed) << c.what;
  }
}

TEST(FanotifyHelper, RootsAndDeadlineChangeNothingAndCreateNothing) {
  velk::testing::TempDir home;
  // Both variables point at the empty folder, so the default roots can't pick up the real home,
  // whichever variable is used.
  ScopedEnv user("USERPROFILE", home.path().string());
  ScopedEnv h("HOME", home.path().string());
  // An empty list, two entries, and a list whose pieces are all blank.
  for (const char* roots : {"", "C:\\data;D:\\x", " ; "}) {
    ScopedEnv listed("VELK_FANOTIFY_ROOTS", std::string(roots));
    ScopedEnv deadline("VELK_FANOTIFY_DEADLINE_MS", "250");
    EXPECT_EQ(helper({"run"}).code, 0);
    EXPECT_EQ(read_file(status_file()), kWindowsRecord);
  }
  EXPECT_EQ(helper({"run", "--root", home.path().string()}).code, 0);
  EXPECT_EQ(read_file(status_file()), kWindowsRecord);
  // The default roots are looked for, never made.
  for (const char* name : {"Downloads", "Desktop", "Documents"}) EXPECT_FALSE(fs::exists(home / name)) << name;
  fs::create_directory(home / "Desktop");
  const auto roots = resolve_helper_roots({});
  EXPECT_NE(std::find(roots.begin(), roots.end(), home / "Desktop"), roots.end());
  // Each "--root" takes the word after it and "x" is skipped. The last one, at index 5 of 6, has
  // no word after it and is dropped.
  EXPECT_EQ(resolve_helper_roots({"--root", "a", "x", "--root", "b", "--root"}), (std::vector<fs::path>{"a", "b"}));
}

TEST(FanotifyHelper, ARecordThatCannotBeWrittenIsAFailure) {
  fs::remove(status_file());
  // The folder is not empty, so the record can't be renamed over it.
  fs::create_directories(status_file() / "in-the-way");  // a folder where the file goes
  const Answer run = helper({"run"});
  EXPECT_EQ(run.code, 1);
  // The statement comes first even when the write fails; the reason follows on its own line.
  EXPECT_TRUE(run.err.starts_with(
      "velk-fanotify-helper is Linux-only (process_protect platform=windows). FAN_DENY not claimed.\n"
      "velk-fanotify-helper: could not write status: "))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\n"));
  // A plain remove can't delete a folder with something in it, and one left here would break later
  // runs.
  fs::remove_all(status_file());
}

TEST(FanotifyHelper, UsageErrors) {
  // Words must match exactly, including case, and "--root" is only understood after a run word.
  for (const char* first : {"--root", "Answer", "STATUS", "help"}) {
    const Answer r = helper({first});
    EXPECT_EQ(r.code, 2) << first;
    EXPECT_EQ(r.err, "usage: velk-fanotify-helper run|status\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(FanotifyHelperProgram, StatusPrintsExactlyWhatRunWrote) {
  velk::testing::TempDir dir;
  velk::testing::ChildStart start;
  start.program = VELK_FANOTIFY_HELPER_PATH;
  start.env = velk::testing::environment_without({});
  start.out = dir / "out";
  start.err = dir / "err";
  start.args = {"run"};
  const pid_t run = velk::testing::start_child(start);
  // The run must have ended before status starts, or status could read the folder before the
  // record is there.
  ASSERT_EQ(velk::testing::wait_child(run, std::chrono::seconds(60)), 0);
  start.args = {"status"};
  const pid_t status = velk::testing::start_child(start);
  ASSERT_EQ(velk::testing::wait_child(status, std::chrono::seconds(60)), 1);
  // Both children are given the same output file. The run prints nothing there, so it holds just
  // what status printed.
  EXPECT_EQ(read_file(dir / "out"), read_file(status_file()) + "\n");
  EXPECT_EQ(read_file(status_file()), kWindowsRecord);
}

}  // namespace
}  // namespace velk

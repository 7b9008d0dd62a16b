// The declutter commands end to end through velk-invoke, on a tree made by
// the test: the two-level folder tree with its skips and its child cap, the
// large & old boundary, the duplicate boundary with the group's hash, and
// the reclaim into a quarantine set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/base/siphash.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "velk/testing/invoke_answers.h"

namespace velk::commands::declutter {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using velk::testing::write_file;
using velk::testing::write_sized_file;

std::string js(const std::string& s) { return velk::testing::json_quoted(s); }

// Has to be called after the file is written, since writing sets the time again. A negative count
// gives a time in the future: -3 days is 72 hours from now.
void backdate(const fs::path& p, int days) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

// Computes the expected group hash independently of the scan: SipHash-1-3 over the length as eight
// bytes, then the content. The result is padded to 16 hex digits, so a hash with leading zeros
// still matches as text.
std::string group_hash(const std::string& bytes) {
  SipHash13 h;
  std::array<std::uint8_t, 8> le{};
  // Writes the length lowest byte first, whatever the byte order of the machine. 262,144 is
  // 0x40000, so le becomes 00 00 04 00 00 00 00 00. The size is widened to 64 bits first, because
  // the last shift is by 56.
  for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(std::uint64_t{bytes.size()} >> (8 * i));
  h.update(le);
  h.update(bytes);
  return fmt::format("{:016x}", h.finish());
}

class DeclutterCommands : public ::testing::Test {
 protected:
  // Sets the folders before a test opens its session. The scan root is not created here, and the
  // test for a missing root depends on that.
  void SetUp() override {
    env_.set("USERPROFILE", (home() / "profile").string());
    env_.set("OSTEL_QUARANTINE_ROOT", (home() / "quarantine").string());
    env_.set("LOCALAPPDATA", (home() / "local").string());
  }
  fs::path home() const { return fs::canonical(home_.path()); }
  fs::path root() const { return home() / "root"; }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After an error
  // answer the test therefore goes on with whatever was parsed, and text that is not JSON gives a
  // default Value.
  json::Value call(velk::testing::InvokeSession& s, const std::string& line) {
    const std::string answer = velk::testing::invoke_answer_word(s.call(line));
    EXPECT_THAT(answer, StartsWith("ok ")) << line;
    auto v = json::parse(answer.substr(answer.find(' ') + 1));
    return v ? std::move(*v) : json::Value();
  }
  json::Value scan(velk::testing::InvokeSession& s) {
    return call(s, "declutter_scan {\"root\":" + js(root().string()) + "}");
  }

  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

// One child node reduced to what the tree test compares. Grandchildren are kept only as a count,
// so a whole level can be checked with a single ==.
struct Shown {
  std::string name;
  std::uint64_t size;
  bool dir;
  bool truncated;
  std::size_t children;
  bool operator==(const Shown&) const = default;
};
// Keeps the order of the answer, so comparing the result with a list also checks how the scan
// sorts children.
std::vector<Shown> shown_children(const json::Value& node) {
  std::vector<Shown> out;
  for (const json::Value& c : node.find("children")->as_array()) {
    out.push_back({c.find("name")->as_string(), c.find("sizeBytes")->as_uint(), c.find("isDir")->as_bool(),
                   c.find("truncated")->as_bool(), c.find("children")->as_array().size()});
  }
  return out;
}

TEST_F(DeclutterCommands, TheTreeHasTwoLevelsSkipsHiddenAndLibraryFoldersAndCapsChildren) {
  ASSERT_TRUE(write_file(root() / "Projects" / "sub" / "a", std::string(100, 'a')));
  ASSERT_TRUE(write_file(root() / "Projects" / "sub" / "deeper" / "b", std::string(200, 'b')));
  ASSERT_TRUE(write_file(root() / "Projects" / "notes", std::string(50, 'n')));
  ASSERT_TRUE(write_file(root() / "Projects" / "Library" / "x", std::string(7, 'l')));  // kept below the top
  ASSERT_TRUE(write_file(root() / "Projects" / ".dot", std::string(1000, 'd')));
  // Each of these is larger than everything that should be listed, so a single one not skipped
  // would come first in the list and add 5,000 to the total. The mixed spellings show that AppData
  // is matched in any case, unlike Library.
  for (const char* skipped : {"Library/x", "APPDATA/x", "appData/x", ".cache/x", ".profile"}) {
    ASSERT_TRUE(write_file(root() / skipped, std::string(5000, 's')));
  }
  ASSERT_TRUE(write_file(root() / "library", std::string(3, 'k')));  // only "Library" itself is skipped
  // One file more than the cap of 40 children. The folder is marked truncated and its size is 40,
  // not 41, because the file that was cut off is not counted.
  for (int i = 0; i < 41; ++i) ASSERT_TRUE(write_file(root() / "Wide" / fmt::format("f{}", i), "1"));
  // Exactly at the cap: all 40 files of two bytes are kept, which gives 80 bytes and no truncated
  // mark.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(write_file(root() / "Exact" / fmt::format("f{}", i), "22"));

  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home());
  const json::Value r = scan(s);
  const json::Value& tree = *r.find("root");
  EXPECT_EQ(tree.find("path")->as_string(), root().string());
  EXPECT_EQ(tree.find("name")->as_string(), "root");
  EXPECT_TRUE(tree.find("isDir")->as_bool());
  EXPECT_FALSE(tree.find("truncated")->as_bool());
  // Largest first. Projects is 100 + 200 + 50 + 7 = 357, without the 1,000 bytes of the hidden
  // file, and the root's 480 is 357 + 80 + 40 + 3.
  const std::vector<Shown> want = {{"Projects", 357, true, false, 3},
                                   {"Exact", 80, true, false, 40},
                                   {"Wide", 40, true, true, 40},
                                   {"library", 3, false, false, 0}};
  EXPECT_EQ(shown_children(tree), want);
  EXPECT_EQ(tree.find("sizeBytes")->as_uint(), 480u);
  const json::Value& projects = tree.find("children")->as_array()[0];
  // The second level is the last one shown. "sub" has no children here, but its 300 bytes still
  // include the 200 from the folder below it.
  const std::vector<Shown> leaves = {
      {"sub", 300, true, false, 0}, {"notes", 50, false, false, 0}, {"Library", 7, true, false, 0}};
  EXPECT_EQ(shown_children(projects), leaves);
  EXPECT_EQ(projects.find("children")->as_array()[0].find("path")->as_string(),
            (root() / "Projects" / "sub").string());
  EXPECT_EQ(r.find("note")->as_string(),
            "Tree depth capped; Library/AppData skipped at home root. Duplicates: size-group then content hash. "
            "Large & Old uses mtime. Deletes must go through quarantine.");
  EXPECT_THAT(r.find("scannedAt")->as_string(), ::testing::EndsWith("+00:00"));
}

TEST_F(DeclutterCommands, LargeOldStartsAtFiftyMebibytesAndNinetyDays) {
  struct File {
    const char* name;
    std::uint64_t size;
    int days;
  };
  // Both limits are inclusive. "exact" meets them precisely, since 50 x 1,048,576 = 52,428,800,
  // and the next two each miss one limit by a single step. "future" is large enough, but a time
  // ahead of now does not count as old.
  for (const File f : {File{"exact", 52'428'800, 90}, File{"one-byte-less", 52'428'799, 90},
                       File{"one-day-younger", 52'428'800, 89}, File{"future", 60'000'000, -3},
                       File{"larger", 70'000'000, 400}}) {
    ASSERT_TRUE(write_sized_file(root() / f.name, f.size));
    backdate(root() / f.name, f.days);
  }
  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home());
  const json::Value r = scan(s);
  const auto& items = r.find("largeOld")->as_array();
  // "larger" is both bigger and older than "exact", so the order checked below fits sorting by
  // size as well as by age.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].find("path")->as_string(), (root() / "larger").string());
  EXPECT_EQ(items[0].find("mtimeDays")->as_uint(), 400u);
  EXPECT_EQ(items[1].find("path")->as_string(), (root() / "exact").string());
  EXPECT_EQ(items[1].find("sizeBytes")->as_uint(), 52'428'800u);
  EXPECT_EQ(items[1].find("mtimeDays")->as_uint(), 90u);
  EXPECT_EQ(items[1].find("note")->as_string(), "Aged by mtime (atime unreliable on APFS / NTFS).");
}

TEST_F(DeclutterCommands, EqualFilesFromTheRootAndDocumentsGroupFromAQuarterMebibyteAndReclaim) {
  // Both large copies come from this one string, so they are equal byte for byte, and the changed
  // byte keeps the content from being one repeated letter.
  std::string quarter(262'144, 'q');
  quarter[1000] = 'x';
  const std::string smaller(262'143, 's');
  // Documents lies inside the scanned root, so its files could be reached in two ways. The check
  // for exactly two paths shows that no file is listed twice.
  ASSERT_TRUE(write_file(root() / "copy", quarter));
  ASSERT_TRUE(write_file(root() / "Documents" / "original", quarter));
  ASSERT_TRUE(write_file(root() / "small-a", smaller));
  ASSERT_TRUE(write_file(root() / "Documents" / "small-b", smaller));

  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home());
  const json::Value r = scan(s);
  const auto& groups = r.find("duplicates")->as_array();
  ASSERT_EQ(groups.size(), 1u) << "262,143-byte files are never candidates";
  EXPECT_EQ(groups[0].find("sizeBytes")->as_uint(), 262'144u);
  EXPECT_EQ(groups[0].find("hash")->as_string(), group_hash(quarter));
  const auto& paths = groups[0].find("paths")->as_array();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].as_string(), (root() / "copy").string());
  EXPECT_EQ(paths[1].as_string(), (root() / "Documents" / "original").string());

  // Only one of the two copies is given, and the other must still be there afterwards.
  const json::Value reclaim = call(s, "declutter_reclaim {\"paths\":[" + js(paths[0].as_string()) + "]}");
  EXPECT_TRUE(reclaim.find("ok")->as_bool());
  EXPECT_EQ(reclaim.find("bytesMoved")->as_uint(), 262'144u);
  EXPECT_FALSE(fs::exists(root() / "copy"));
  EXPECT_TRUE(fs::exists(root() / "Documents" / "original"));
  const std::string batch = reclaim.find("batchId")->as_string();
  // The batch is looked up through another command, which shows that it was recorded with the
  // module and reason that declutter_reclaim passes on.
  const std::string batches = s.call("quarantine_list_batches");
  EXPECT_THAT(batches, ::testing::HasSubstr("\"module\":\"declutter\""));
  EXPECT_THAT(batches, ::testing::HasSubstr("\"reason\":\"File & Clutter reclaim\""));
  EXPECT_THAT(batches, ::testing::HasSubstr(batch));
}

// The root folder is never created here. The scan still answers "ok", with an empty node that is
// no directory and has the full path as its name, where an existing root has just its last part.
TEST_F(DeclutterCommands, AMissingRootGivesOneNodeAndArgumentsAreRequired) {
  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home());
  const json::Value r = scan(s);
  const json::Value& tree = *r.find("root");
  EXPECT_EQ(tree.find("name")->as_string(), root().string());
  EXPECT_EQ(tree.find("sizeBytes")->as_uint(), 0u);
  EXPECT_FALSE(tree.find("isDir")->as_bool());
  EXPECT_TRUE(tree.find("children")->as_array().empty());
  EXPECT_THAT(velk::testing::invoke_answer_word(s.call("declutter_scan {}")),
              StartsWith("err \"invalid args `root` for command `declutter_scan`"));
  // A single string is not taken as a list of one path.
  EXPECT_THAT(velk::testing::invoke_answer_word(s.call("declutter_reclaim {\"paths\":\"x\"}")),
              StartsWith("err \"invalid args `paths` for command `declutter_reclaim`"));
}

}  // namespace
}  // namespace velk::commands::declutter

// Every command that ends in a quarantine move, end to end through
// velk-invoke, over one table of paths: links of every kind, a path through
// a linked folder, a hard link, relative paths, the product's own stores,
// LOCALAPPDATA and the profile folder. For each: the answer, what moved, and
// that restoring the set gives back the same tree, or that nothing changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velk::testing::read_file;
using velk::testing::write_file;

// The user's tree, a link never followed: kind, bytes, link text.
std::map<std::string, std::string> tree_of(const fs::path& top) {
  std::map<std::string, std::string> out;
  // By default the iterator does not enter linked folders, so Downloads/old-stuff is one entry and
  // not a second copy of Documents.
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(top).generic_string();
    // Only the start of the relative path is compared, which covers AppData and whatever lies
    // below it.
    if (rel.starts_with("AppData")) {
      it.disable_recursion_pending();  // the product's own stores change as it works
      continue;
    }
    // Asks about the entry itself. A status that follows links would report the target's kind, and
    // for the dangling link that nothing is there.
    const fs::file_status st = fs::symlink_status(it->path());
    if (fs::is_symlink(st)) {
      // Records the link's text and not what it leads to, so a dangling link can be compared and a
      // changed target is noticed.
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "folder";
    } else {
      // The whole content is stored, so a restore that brings back the name with other bytes shows
      // as a difference.
      out[rel] = "file " + read_file(it->path());
    }
  }
  return out;
}

// Builds a small profile with a few real files and several kinds of links to them. The stores lie
// below AppData inside it, where tree_of does not look, so before and after can be compared while
// quarantine sets come and go.
class ReclaimPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("USERPROFILE", home().string());
    env_.set("LOCALAPPDATA", local().string());
    for (const char* name : {"OSTEL_QUARANTINE_ROOT", "OSTEL_AV_QUARANTINE_ROOT", "OSTEL_LEDGER_ROOT",
                             "OSTEL_EVIDENCE_LEDGER_ROOT", "OSTEL_DEVICE_ASSURANCE_ROOT", "VELK_REMOVAL_STATE",
                             "VELK_RESIDENT_RUNTIME", "OSTEL_HANDOVER_ROOT"}) {
      // With these unset the stores take their default places, which the forbidden cases count on
      // when they name folders below LOCALAPPDATA.
      env_.unset(name);
    }
    fs::create_directories(home() / "Documents" / "deep");
    fs::create_directories(home() / "Downloads");
    fs::create_directories(local() / "OSTEL" / "EvidenceLedger");
    fs::create_directories(local() / "OSTEL" / "DeviceAssurance");
    write_file(home() / "Documents" / "report.txt", "the user's only copy");
    write_file(home() / "Documents" / "deep" / "notes.md", "notes");
    write_file(home() / "Downloads" / "setup.exe", "installer bytes");
    // The link that matters most here: following it would move the whole of Documents.
    fs::create_directory_symlink(home() / "Documents", home() / "Downloads" / "old-stuff");
    fs::create_symlink(home() / "Documents" / "report.txt", home() / "Downloads" / "report-link");
    // The target is never created, so this link dangles from the start.
    fs::create_symlink(home() / "gone", home() / "Downloads" / "dangling");
    fs::create_directory_symlink("/etc", home() / "Downloads" / "etc-link");
    // A second way into Downloads, used to reach setup.exe through a linked parent folder.
    fs::create_directory_symlink(home() / "Downloads", home() / "dl");
    // Shares its bytes with report.txt, so moving this name must leave the other name and its
    // content in place.
    fs::create_hard_link(home() / "Documents" / "report.txt", home() / "Downloads" / "second-name.txt");
  }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path local() const { return home() / "AppData" / "Local"; }

  json::Value answer(velk::testing::InvokeSession& invoke, const std::string& line) {
    const std::string a = velk::testing::invoke_answer_word(invoke.call(line));
    // Only "ok" answers are expected, even for a refused path, because the refusal is inside the
    // result. It does not stop the test, since a function returning a value cannot use ASSERT.
    EXPECT_TRUE(a.starts_with("ok ")) << line << " -> " << a;
    // An answer of three characters or fewer has nothing after "ok ", so null is parsed in its
    // place.
    auto parsed = json::parse(a.size() > 3 ? a.substr(3) : std::string("null"));
    return parsed ? *parsed : json::Value();
  }
  // Leaves the object open, as in {"paths":["x"], so that a caller can add further members before
  // writing the closing brace.
  static std::string paths_arg(const std::string& path) {
    std::string out = "{\"paths\":[";
    json::append_string(out, path);
    return out + "]";
  }

  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_;
};

// Runs 13 paths through 6 commands, 78 rounds in all. Five paths move and must come back by a
// restore; eight are refused and must change nothing.
TEST_F(ReclaimPaths, EveryReclaimMovesLinksAsLinksAndRefusesWhatItMustNotTake) {
  struct Case {
    std::string name;
    std::string path;
    std::string refusal;  // empty: the item moves
  };
  const std::string dl = (home() / "Downloads").string();
  // The verdict on a link depends on its target: old-stuff leads to a user folder and moves,
  // etc-link leads to /etc and is refused although both lie in Downloads.
  const std::vector<Case> cases = {
      {"file link", dl + "/report-link", ""},
      {"folder link to a user folder", dl + "/old-stuff", ""},
      {"dangling link", dl + "/dangling", ""},
      {"link to a protected folder", dl + "/etc-link", "(forbidden)"},
      {"link in a parent folder", (home() / "dl" / "setup.exe").string(), ""},
      {"hard link", dl + "/second-name.txt", ""},
      {"dot", ".", "(not a full path)"},
      {"dot slash", "./x", "(not a full path)"},
      {"bare name", "x", "(not a full path)"},
      {"the evidence ledger", (local() / "OSTEL" / "EvidenceLedger").string(), "(forbidden)"},
      {"the case store", (local() / "OSTEL" / "DeviceAssurance").string(), "(forbidden)"},
      {"LOCALAPPDATA itself", local().string(), "(forbidden)"},
      {"a profile folder as install location", home().string(), "(forbidden)"},
  };
  const std::vector<std::string> commands = {"cleanup_reclaim", "privacy_reclaim", "declutter_reclaim",
                                             "space_map_reclaim", "uninstaller_reclaim", "quarantine_move"};
  for (const std::string& command : commands) {
    // One process serves all the cases of a command. A restore token is valid only in the process
    // that issued it, so the issue and the second restore have to share it.
    velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home());
    for (const Case& c : cases) {
      SCOPED_TRACE(command + ": " + c.name);
      // Each case ends with the tree as it was here, which leaves the next case the same files to
      // work on.
      const auto before = tree_of(home());
      std::string args = paths_arg(c.path);
      // quarantine_move needs two more arguments than the rest, which gives
      // {"paths":["x"],"module":"test","reason":"test"} once the brace is added.
      if (command == "quarantine_move") args += ",\"module\":\"test\",\"reason\":\"test\"";
      const json::Value moved = answer(invoke, command + " " + args + "}");
      const std::string detail = moved.find("detail") != nullptr ? moved.find("detail")->as_string() : "";
      if (!c.refusal.empty()) {
        EXPECT_FALSE(moved.find("ok")->as_bool());
        // For the path "x" this expects "REFUSED: x (refused quarantine source (not a full path)",
        // so both the path and the reason are checked.
        EXPECT_THAT(detail, HasSubstr("REFUSED: " + c.path + " (refused quarantine source " + c.refusal));
        EXPECT_EQ(tree_of(home()), before);
        continue;
      }
      ASSERT_TRUE(moved.find("ok")->as_bool()) << detail;
      EXPECT_THAT(detail, HasSubstr("MOVED: "));
      // Checked between the move and the restore: were a link followed, the user's files would be
      // missing now, and a later restore would hide that.
      EXPECT_EQ(read_file(home() / "Documents" / "report.txt"), "the user's only copy");
      EXPECT_EQ(read_file(home() / "Documents" / "deep" / "notes.md"), "notes");
      const std::string id = moved.find("batchId")->as_string();
      std::string restore = "quarantine_restore {\"batchId\":";
      json::append_string(restore, id);
      json::Value back = answer(invoke, restore + "}");
      if (!back.find("ok")->as_bool()) {  // a link is not scanned, so the restore asks once more
        // The token is issued for the text "restore:" followed by this set's id, which ties it to
        // this one restore.
        std::string issue = "issue_purge_confirmation {\"subject\":";
        json::append_string(issue, "restore:" + id);
        const json::Value token = answer(invoke, issue + "}");
        ASSERT_TRUE(token.is_string());
        // The first restore text was left without its closing brace, so the confirmation can be
        // added to the same arguments.
        std::string again = restore + ",\"restoreConfirmation\":";
        json::append_string(again, token.as_string());
        back = answer(invoke, again + "}");
      }
      ASSERT_TRUE(back.find("ok")->as_bool()) << back.find("summary")->as_string() << "\n"
                                              << back.find("detail")->as_string();
      // Links must come back as links with the same text, and files with the same bytes.
      EXPECT_EQ(tree_of(home()), before);
    }
  }
}

// The case that started it: the link in Downloads reclaimed by declutter
// leaves Documents where it is, and the restore puts the link back.
TEST_F(ReclaimPaths, TheLinkInDownloadsLeavesDocumentsWhereItIs) {
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home());
  const std::string link = (home() / "Downloads" / "old-stuff").string();
  const json::Value moved = answer(invoke, "declutter_reclaim " + paths_arg(link) + "}");
  ASSERT_TRUE(moved.find("ok")->as_bool()) << moved.find("detail")->as_string();
  const json::Value* bytes = moved.find("bytesMoved");
  ASSERT_TRUE(bytes != nullptr && bytes->is_integer());
  // The parsed number may be held as signed or unsigned, so it is read in the form it has before
  // being compared with 0.
  EXPECT_EQ(bytes->is_uint() ? bytes->as_uint() : static_cast<std::uint64_t>(bytes->as_int()), 0u)
      << "the size of Documents is not what moved";
  // symlink_status looks at the link itself. Following it would ask about Documents, which is
  // still there, and the check would fail for the wrong reason.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(read_file(home() / "Documents" / "report.txt"), "the user's only copy");
  // A later batch seals what is in quarantine; the user's files are not in it.
  (void)answer(invoke, "declutter_reclaim " + paths_arg((home() / "Downloads" / "setup.exe").string()) + "}");
  EXPECT_EQ(read_file(home() / "Documents" / "report.txt"), "the user's only copy");
}

}  // namespace
}  // namespace velk::commands

/*
 * Tests how startup entries that name a target are disabled, by renaming or by an edit of their
 * text, and how they are put back. The fixture tests work on real files in a Startup folder and
 * compare content and modes before and after; the content rules are tested on plain strings. A
 * fake clock fixes the time stamp in new names, and injected faults make single file operations
 * fail, to show that a failed step leaves the entry as it was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <velk/platform/file_ops.h>

#include "fake_clock.h"
#include "fault_injector.h"
#include "removal_fixtures.h"
#include "velk/base/scoped_override.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/removal/action.h"
#include "velk/testing/files.h"

namespace velk::removal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::write_file;

// Content and mode of one entry. The default comparison lets two whole folder states be checked
// with a single EXPECT_EQ.
struct Seen {
  std::string content;
  unsigned mode = 0;
  bool operator==(const Seen&) const = default;
};

// Every entry of a folder (and of its sub-folders), by relative path.
std::map<std::string, Seen> folder_state(const fs::path& folder) {
  std::map<std::string, Seen> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).string();
    // A folder has no content to read, so it gets a fixed text and is compared by its presence and
    // mode.
    out[rel] = Seen{fs::is_directory(e.path()) ? "<dir>" : read_file(e.path()), mode_of(e.path())};
  }
  return out;
}

class DisableTest : public test::RemovalTest {
 protected:
  // A sub-folder of dir_, so that the undo file kept under dir_/state does not appear in
  // folder_state.
  fs::path folder() const { return dir_ / "Startup"; }
  void SetUp() override {
    // The base class goes first, because folder() builds on its dir_.
    RemovalTest::SetUp();
    fs::create_directories(folder());
  }
  // The mode is set by hand after the write, so the process umask has no say in it.
  void put(const std::string& name, std::string_view content, unsigned mode = 0644) {
    ASSERT_TRUE(write_file(folder() / name, content));
    fs::permissions(folder() / name, fs::perms(mode));
  }
};

// Follows one folder through the full circle: disable, a second run, save, load, put back, forget.
// The entries cover both ways of disabling and those that must not be touched.
TEST_F(DisableTest, AFixtureFolderIsDisabledAsEachEntryAsksAndPutBackByteIdentical) {
  const fs::path target = folder() / "evil.exe";
  const std::string t = target.string();
  // A shortcut's header (not UTF-8) and the target in UTF-16LE.
  std::string lnk("L\0\0\0\x01\x14\x02\0\0\0\0\0\xc0\0\0\0\0\0\0F", 20);
  // The header was built with its length, 20, since a plain literal would end at the first zero
  // byte. The target follows in UTF-16LE, so a search for its UTF-8 form alone would miss it.
  lnk += utf8_to_utf16le_bytes(t);
  // The entries get differing, partly unusual modes, so that a mode lost or replaced by a default
  // shows up.
  put("evil.lnk", lnk, 0640);
  put("start.bat", "@echo off\r\nstart \"\" \"" + t + "\"\r\n", 0750);
  put("evil.desktop", "[Desktop Entry]\nExec=" + t + "\nHidden=false\n", 0604);
  put("agent.plist", "<plist><dict><key>Program</key><string>" + t + "</string><key>RunAtLoad</key><true/>", 0600);
  put("task.xml", "<Task><Settings><Enabled>true</Enabled></Settings><Exec>" + t + "</Exec></Task>\n", 0644);
  put("run.txt", t + " --quiet --tray", 0644);
  put("evil.exe", "MZ payload", 0755);
  put("upper.txt", "C:/X/" + to_upper_ascii(t), 0644);   // another letter case: no match
  put("plain.txt", "nothing to see", 0644);
  fs::create_directories(folder() / "sub");
  put("sub/inner.txt", t, 0644);                          // sub-folders are never entered
  const auto before = folder_state(folder());

  const auto records = disable_persistence_in_folder(folder(), "run-key", t);
  // Three renamed entries (evil.lnk, start.bat, evil.exe) and four edited ones (evil.desktop,
  // agent.plist, task.xml, run.txt). The other three files give no record.
  ASSERT_EQ(records.size(), 7u);
  std::map<std::string, PersistenceRemoval> by_name;
  for (const auto& r : records) {
    EXPECT_EQ(r.kind, "run-key");
    EXPECT_TRUE(r.permissions.unixMode);
    // A renamed record has its old path in originalLocation, while an edited entry is still at
    // location.
    const fs::path original = r.renamed ? fs::path(r.originalLocation) : fs::path(r.location);
    by_name[original.filename().string()] = r;
  }
  for (const char* renamed : {"evil.lnk", "start.bat", "evil.exe"}) {
    const PersistenceRemoval& r = by_name.at(renamed);
    EXPECT_TRUE(r.renamed) << renamed;
    // No text is saved for a renamed entry, as its bytes live on unchanged under the new name.
    EXPECT_EQ(r.previousContent, "");
    EXPECT_THAT(fs::path(r.location).filename().string(), StartsWith(std::string(renamed) + "."));
    EXPECT_TRUE(r.location.ends_with(".velk-disabled"));
    EXPECT_FALSE(fs::exists(folder() / renamed));
    EXPECT_EQ(read_file(r.location), before.at(renamed).content);
  }
  EXPECT_EQ(by_name.at("evil.lnk").permissions.unixMode, 0640u);
  // The Hidden line is changed where it stands, and the missing autostart key is added at the end.
  EXPECT_EQ(read_file(folder() / "evil.desktop"),
            "[Desktop Entry]\nExec=" + t + "\nHidden=true\nX-GNOME-Autostart-enabled=false\n");
  // This list has no closing dict tag to insert before, so the Disabled key lands on a new line at
  // the end.
  EXPECT_EQ(read_file(folder() / "agent.plist"), "<plist><dict><key>Program</key><string>" + t +
                                                     "</string><key>RunAtLoad</key><false/>\n<key>Disabled</key><true/>\n");
  EXPECT_EQ(read_file(folder() / "task.xml"),
            "<Task><Settings><Enabled>false</Enabled></Settings><Exec>" + t + "</Exec></Task>\n");
  // The edit adds a final newline that the entry did not have. That is why the old text is kept in
  // the record: taking the prefix off would not bring back the same bytes.
  EXPECT_EQ(read_file(folder() / "run.txt"), "# velk-disabled " + t + " --quiet --tray\n");
  EXPECT_EQ(by_name.at("run.txt").previousContent, t + " --quiet --tray");
  // Edited entries keep their modes.
  EXPECT_EQ(mode_of(folder() / "evil.desktop"), 0604u);
  EXPECT_EQ(mode_of(folder() / "agent.plist"), 0600u);
  for (const char* untouched : {"upper.txt", "plain.txt", "sub/inner.txt"}) {
    EXPECT_EQ(read_file(folder() / untouched), before.at(untouched).content) << untouched;
  }

  // A second run changes nothing and makes no record.
  const auto disabled = folder_state(folder());
  // Were the disabled entries recorded again, an undo from those records would put back disabled
  // text.
  EXPECT_TRUE(disable_persistence_in_folder(folder(), "run-key", t).empty());
  EXPECT_EQ(folder_state(folder()), disabled);

  // Through the store and back.
  const fs::path undo = dir_ / "state" / "undo.json";
  ASSERT_TRUE(save_removal_records(undo, records));
  const auto loaded = load_undo_records(undo);
  ASSERT_EQ(loaded.size(), records.size());
  auto back = put_back_removed_entry(loaded);
  ASSERT_TRUE(back) << back.error();
  // The result counts the records dealt with, here all seven.
  EXPECT_EQ(*back, records.size());
  // Records are dropped one by one after the restore, and the last check finds the store empty.
  for (const auto& r : loaded) ASSERT_TRUE(forget_undo_backup(undo, r));
  // Besides content and modes, this proves that no file with a .velk-disabled name was left
  // behind.
  EXPECT_EQ(folder_state(folder()), before);
  EXPECT_TRUE(load_undo_records(undo).empty());
}

// Checks the text rules alone, without touching the disk. An empty want means that no edit is
// made, be it because the entry is already disabled or because its form is not edited.
TEST(DisableContent, EachFormAsTheEntryAsks) {
  const std::string t = "C:\\Users\\u\\evil.exe";
  struct Case {
    const char* kind;
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  // The pairs show where a new element goes: a task with a closing Task tag gets its Settings
  // before that tag, while the bare Exec gets Enabled on a line after it. The desktop cases differ
  // only in letter case or line ends and are still rewritten to one form.
  const std::vector<Case> cases = {
      // Desktop entries: already disabled gives nothing; capitals or carriage returns are rewritten.
      {"autostart", "a.desktop", "Exec=" + t + "\nHidden=true\nX-GNOME-Autostart-enabled=false\n", std::nullopt},
      {"autostart", "a.desktop", "Exec=" + t + "\nHidden=TRUE\nX-GNOME-Autostart-enabled=false\n",
       "Exec=" + t + "\nHidden=true\nX-GNOME-Autostart-enabled=false\n"},
      {"autostart", "a.desktop", "Exec=" + t + "\r\nHidden=true\r\nX-GNOME-Autostart-enabled=false\r\n",
       "Exec=" + t + "\nHidden=true\nX-GNOME-Autostart-enabled=false\n"},
      // Systemd units: commented lines stay.
      {"systemd-user", "u.service", "[Service]\nExecStart=" + t + "\n  # ExecStart=" + t + "\n",
       "[Service]\n# velk-disabled ExecStart=" + t + "\n  # ExecStart=" + t + "\n"},
      // Property lists.
      {"launch-agent", "p.plist", "<dict><key>RunAtLoad</key>\n<true/><string>" + t + "</string></dict>",
       "<dict><key>RunAtLoad</key>\n<false/><string>" + t + "</string><key>Disabled</key><true/></dict>"},
      {"launch-agent", "p.plist", "<key>Disabled</key><false/>" + t, std::nullopt},
      // Task definitions.
      {"scheduled-task", "t.xml", "<Task><Exec>" + t + "</Exec></Task>",
       "<Task><Exec>" + t + "</Exec><Settings><Enabled>false</Enabled></Settings></Task>"},
      {"scheduled-task", "t.xml", "<Exec>" + t + "</Exec>", "<Exec>" + t + "</Exec>\n<Enabled>false</Enabled>\n"},
      {"scheduled-task", "t.xml", "<Enabled>false</Enabled>" + t, std::nullopt},
      // Command lines: ordinary comments are commented too; disabled lines stay.
      {"run-key", "r.txt", "# " + t + "\n  # velk-disabled " + t + "\nother\n",
       "# velk-disabled # " + t + "\n  # velk-disabled " + t + "\nother\n"},
      // Shortcuts and scripts are never edited.
      {"run-key", "start.CMD", t, std::nullopt},
      {"run-key", "x.url", t, std::nullopt},
  };
  for (const Case& c : cases) {
    // The text is handed in, so the path serves for its name and ending and need not exist.
    EXPECT_EQ(disable_content_for_kind(c.kind, fs::path("/s") / c.name, c.text, t), c.want) << c.name << ": " << c.text;
  }
  // With the same kind and file name the content decides: plain text is not editable as an
  // autostart entry, but text that looks like a property list is.
  EXPECT_FALSE(editable_in_place("autostart", "/s/notes.txt", "plain"));
  EXPECT_TRUE(editable_in_place("autostart", "/s/notes.txt", "<plist>"));
}

// Covers the byte search used to decide whether an entry names the target, and the file name check
// beside it.
TEST(EntryMentions, NameUtf8OrUtf16AtAnyOffset) {
  const std::string t = "C:\\evil.exe";
  EXPECT_TRUE(bytes_mention_target("xx" + t, t));
  // The single byte in front shifts the text, so a search in steps of two bytes would pass it by.
  EXPECT_TRUE(bytes_mention_target("x" + utf8_to_utf16le_bytes(t), t));   // odd offset
  // The character outside the basic plane takes two UTF-16 units, so the conversion must produce a
  // surrogate pair for the match to work.
  EXPECT_TRUE(bytes_mention_target("\xff\xfe" + utf8_to_utf16le_bytes("D:\\\xf0\x9f\x98\x80.exe"), "D:\\\xf0\x9f\x98\x80.exe"));
  EXPECT_FALSE(bytes_mention_target(to_upper_ascii(t), t));
  // An ordinary substring search finds an empty string everywhere, which would make every entry a
  // match.
  EXPECT_FALSE(bytes_mention_target("anything", ""));
  // The path does not exist, so only the name can match here. The next line shows that an
  // unreadable entry without such a name counts as no match.
  EXPECT_TRUE(entry_mentions_target("/nowhere/C:\\evil.exe.lnk", t));
  EXPECT_FALSE(entry_mentions_target("/nowhere/x.lnk", t));
}

TEST_F(DisableTest, RenamesNeverReplaceAndGiveUpWhenEveryNameIsTaken) {
  platform::testing::FakeClock clock;
  // Holds the time still for the whole test, so the stamp in the new names can be worked out
  // beforehand.
  ScopedOverride<platform::Clock> use_clock(clock);
  const std::string stamp = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count());
  put("a.bat", "x");

  // A name that appears between choosing it and renaming is not overwritten.
  platform::testing::FaultInjector faults;
  // The hook runs just before the first rename, when the name has already been chosen, and puts
  // another file there. The rename must then fail and the next name, with -1, be tried.
  faults.before_nth(platform::FileOp::Rename, 1,
                    [&] { ASSERT_TRUE(write_file(folder() / ("a.bat." + stamp + ".velk-disabled"), "theirs")); });
  {
    ScopedOverride<platform::FileOpFaults> use(faults);
    auto r = rename_entry_disabled(folder() / "a.bat", "autostart");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->location, (folder() / ("a.bat." + stamp + "-1.velk-disabled")).string());
  }
  // The file that got there first keeps its content.
  EXPECT_EQ(read_file(folder() / ("a.bat." + stamp + ".velk-disabled")), "theirs");

  // All 1,002 names taken: left as it is, no record.
  put("b.bat", "mine");
  ASSERT_TRUE(write_file(folder() / ("b.bat." + stamp + ".velk-disabled"), "0"));
  // The plain stamped name and the suffixes -1 to -1001 make up the 1,002 names that the code
  // tries.
  for (int i = 1; i <= 1001; ++i) {
    ASSERT_TRUE(write_file(folder() / ("b.bat." + stamp + "-" + std::to_string(i) + ".velk-disabled"), "0"));
  }
  auto r = rename_entry_disabled(folder() / "b.bat", "autostart");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("disable " + (folder() / "b.bat").string() + ": "));
  // Giving up must leave the entry under its own name with its own content.
  EXPECT_EQ(read_file(folder() / "b.bat"), "mine");
}

// Covers two points of failure in an edit: the rename that would bring in the new text, and the
// mode change after it.
TEST_F(DisableTest, FailedStepsLeaveTheEntryAsItWasAndMakeNoRecord) {
  const std::string t = "/opt/evil";
  put("run.txt", t + " -x\n", 0640);
  {
    platform::testing::FaultInjector faults;
    // The edit of a text entry needs a rename as well, so failing the first one stops it before
    // the old text is replaced.
    faults.fail_nth(platform::FileOp::Rename, 1);
    ScopedOverride<platform::FileOpFaults> use(faults);
    EXPECT_TRUE(disable_persistence_in_folder(folder(), "run-key", t).empty());
  }
  EXPECT_EQ(read_file(folder() / "run.txt"), t + " -x\n");
  {
    // The entry's own mode cannot be put back after the edit: the old text returns.
    struct EntryModeFails : platform::FileOpFaults {
      fs::path entry;
      std::error_code before(platform::FileOp op, const fs::path& path) override {
        // Fails for the entry's own path alone, so mode changes on other files, such as a
        // temporary, still work and the edit gets as far as the entry itself.
        if (op == platform::FileOp::ModeChange && path == entry) return std::make_error_code(std::errc::permission_denied);
        return {};
      }
    } faults;
    faults.entry = folder() / "run.txt";
    ScopedOverride<platform::FileOpFaults> use(faults);
    auto r = rewrite_entry_in_place(folder() / "run.txt", "run-key", t + " -x\n", "# velk-disabled " + t + " -x\n");
    ASSERT_FALSE(r);
    // The message says that the entry was left unchanged, and the read below checks that this is
    // so.
    EXPECT_THAT(r.error(), StartsWith("left " + (folder() / "run.txt").string() +
                                      " unchanged because permissions could not be kept: "));
  }
  EXPECT_EQ(read_file(folder() / "run.txt"), t + " -x\n");
}

// Uses one renamed entry for a row of attempts: a taken path, failing mode changes, a record
// without its old path, and at last a good restore.
TEST_F(DisableTest, PutBackRefusesATakenPathAndRollsBackWhenPermissionsFail) {
  put("a.bat", "mine", 0700);
  auto r = rename_entry_disabled(folder() / "a.bat", "autostart");
  ASSERT_TRUE(r) << r.error();
  // Someone has made a new file under the old name, and a restore must not overwrite it.
  put("a.bat", "new one");
  auto refused = put_back_removed_entry({*r});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to restore " + (folder() / "a.bat").string() + ": destination already exists");
  EXPECT_EQ(read_file(folder() / "a.bat"), "new one");
  EXPECT_EQ(read_file(r->location), "mine");

  fs::remove(folder() / "a.bat");
  {
    platform::testing::FaultInjector faults;
    // Each mode change from the first on fails, so the roll-back must manage without one.
    faults.fail_from(platform::FileOp::ModeChange, 1);
    ScopedOverride<platform::FileOpFaults> use(faults);
    auto failed = put_back_removed_entry({*r});
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith("restore failed and was rolled back; permissions were not restored: "));
  }
  EXPECT_FALSE(fs::exists(folder() / "a.bat"));
  EXPECT_EQ(read_file(r->location), "mine");

  // Records that need no work count; a renamed one without its old path fails.
  PersistenceRemoval lost = *r;
  // Without the old path there is nowhere to move the file back to, so the call must fail instead
  // of guessing from the new name.
  lost.originalLocation.clear();
  auto none = put_back_removed_entry({PersistenceRemoval{}, lost});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "permissions were not restored: " + r->location + " has no original path");
  auto ok = put_back_removed_entry({PersistenceRemoval{}, *r});
  ASSERT_TRUE(ok) << ok.error();
  // The empty record needs no work but is counted, which together with the renamed entry makes
  // two.
  EXPECT_EQ(*ok, 2u);
  // The mode comes back from the record even after the failed attempts before it.
  EXPECT_EQ(mode_of(folder() / "a.bat"), 0700u);
}

}  // namespace
}  // namespace velk::removal

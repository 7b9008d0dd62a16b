// The pages' file access: which paths the file scope and the chooser admit,
// links, "..", the atomic write and the bounded read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <velk/platform/facility.h>

#include "fault_injector.h"
#include "lib/shell_files.h"
#include "lib/window_permissions.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// Runs ShellFiles against a real temporary folder tree and pins which paths may be read or
// written, and the error text of a refusal. The write and read helpers pass the fixture's scope
// and folders along, while the files object remembers picked paths, so a pick has to be recorded
// before the access that relies on it. Tests look at the disk as well as at the returned status,
// because a refusal must also leave nothing behind. The last test needs no files: it checks path
// forms and folder names as text.
class ShellFilesTest : public ::testing::Test {
 protected:
  // The members below are already initialised when this body runs, so root() is usable here.
  // Documents lies outside both granted folders, and secret.txt is the file whose content must
  // survive every attempt to get at it.
  ShellFilesTest() {
    for (const char* d : {"home/Downloads", "home/Desktop", "home/Documents"}) fs::create_directories(root() / d);
    write_file(root() / "home/Documents/secret.txt", "keep me");
  }
  fs::path root() const { return dir.path(); }
  std::string at(const std::string& rel) const { return (root() / rel).string(); }
  // The folders are read at call time, so a test that reassigns folders.download changes what
  // later calls admit.
  Status write(const std::string& path, std::string_view bytes) { return files.write(scope, path, bytes, folders); }
  Result<std::string> read(const std::string& path) { return files.read_text(scope, path, folders); }

  velk::testing::TempDir dir;
  const ShellPermissionTable table = build_shell_permission_table();
  // Refers into table, so table must stay declared above it: members are initialised in
  // declaration order. For the same reason dir comes before folders, which calls root().
  const GrantScope& scope = table.scopes.at(kFsScope);
  ShellFolders folders{root() / "home/Downloads", root() / "home/Desktop"};
  ShellFiles files;
};

TEST_F(ShellFilesTest, OnlyDownloadsDesktopAndPickedPathsAreWritten) {
  files.remember_picked(at("home/Documents/picked.json"));
  struct Case {
    std::string path;
    std::string lands;  // where the bytes land; empty: refused
  };
  const Case cases[] = {
      {at("home/Downloads/a/b/report.json"), "home/Downloads/a/b/report.json"},  // two folders deep, made
      {at("home/Desktop/x.txt"), "home/Desktop/x.txt"},
      {at("home/Downloads/sub/../y.txt"), "home/Downloads/y.txt"},
      {at("home/Downloads/./z.txt"), "home/Downloads/z.txt"},
      {at("home/Documents/picked.json"), "home/Documents/picked.json"},
      {at("home/Documents/./sub/../picked.json"), "home/Documents/picked.json"},
      {at("home/Documents/other.json"), ""},
      {at("home/Downloads/../Documents/secret.txt"), ""},
      {at("home/Downloads/../../home/Documents/new.txt"), ""},
      {at("home/Downloads-evil/x"), ""},
      {at("home/Downloads"), ""},  // the folder itself
      {"home/Downloads/rel.txt", ""},
      {"", ""},
      {std::string("/tmp/a\0b", 8), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Status st = write(c.path, "{\"v\":1}");
    if (c.lands.empty()) {
      EXPECT_FALSE(st.ok());
    } else {
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(read_file(root() / c.lands), "{\"v\":1}");
    }
  }
  // A refused status alone would not prove that no bytes landed, so the places the ".." cases aim
  // at are checked too.
  EXPECT_EQ(read_file(root() / "home/Documents/secret.txt"), "keep me");
  EXPECT_FALSE(fs::exists(root() / "home/Documents/other.json"));
  EXPECT_FALSE(fs::exists(root() / "home/Documents/new.txt"));
  EXPECT_EQ(write(at("home/Documents/other.json"), "x").error(),
            "Not allowed: " + at("home/Documents/other.json") +
                " is outside your Downloads and Desktop folders and was not chosen in a file dialog during this run");
  // What was read is what was judged: a picked path reads too, others not.
  EXPECT_EQ(read(at("home/Documents/picked.json")).value(), "{\"v\":1}");
  // This file exists and is readable, so the failure can only come from the path being refused.
  EXPECT_FALSE(read(at("home/Documents/secret.txt")).ok());
  EXPECT_FALSE(read(at("home/Downloads/../Documents/secret.txt")).ok());
}

// A scope's refusals hold for a picked file too, folder names included.
TEST_F(ShellFilesTest, ARefusedPlaceStaysRefusedWhenPicked) {
  // A copy, since the fixture's scope is a const reference into the shared table.
  GrantScope narrowed = scope;
  narrowed.deny.push_back({ScopeEntry::Kind::Path, "$DOWNLOAD/private/**"});
  narrowed.deny.push_back({ScopeEntry::Kind::Path, at("home/Documents/never.json")});
  // All three are picked, and ok.json must still be writable. Without that third case the two
  // refusals would also pass if picks were ignored altogether.
  for (const char* rel : {"home/Downloads/private/k.json", "home/Documents/never.json", "home/Documents/ok.json"})
    files.remember_picked(at(rel));
  EXPECT_FALSE(files.write(narrowed, at("home/Downloads/private/k.json"), "x", folders).ok());
  EXPECT_FALSE(files.write(narrowed, at("home/Documents/never.json"), "x", folders).ok());
  EXPECT_TRUE(files.write(narrowed, at("home/Documents/ok.json"), "x", folders).ok());
  EXPECT_FALSE(fs::exists(root() / "home/Downloads/private/k.json"));
}

TEST_F(ShellFilesTest, LinksAreNeverAWayOut) {
  const fs::path dl = root() / "home/Downloads";
  // Four ways to point elsewhere: a file link and a folder link that leave Downloads, a folder
  // link that stays inside it, and a link that was itself picked.
  fs::create_symlink(root() / "home/Documents/secret.txt", dl / "link.txt");
  fs::create_symlink(root() / "home/Documents", dl / "out");
  fs::create_directories(dl / "real");
  fs::create_symlink(dl / "real", dl / "in");
  fs::create_symlink(root() / "home/Documents/secret.txt", root() / "home/Documents/picked-link.txt");
  files.remember_picked(at("home/Documents/picked-link.txt"));

  // A link at the target is neither followed nor replaced.
  EXPECT_EQ(write(at("home/Downloads/link.txt"), "x").error(),
            "Not allowed: " + at("home/Downloads/link.txt") + " is a link, and the shell does not follow links");
  EXPECT_FALSE(read(at("home/Downloads/link.txt")).ok());
  // symlink_status looks at the link itself. A check that follows links would see secret.txt and
  // could not tell whether the link had been replaced by a file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dl / "link.txt")));
  // Picking a link grants neither the link nor the file it points to.
  EXPECT_FALSE(write(at("home/Documents/picked-link.txt"), "x").ok());
  // A folder link leading out of Downloads, for a new file and an old one.
  EXPECT_EQ(write(at("home/Downloads/out/new.txt"), "x").error(),
            "Not allowed: a link on the way to " + at("home/Downloads/out/new.txt") +
                " leads out of your Downloads folder");
  // The folder deeper does not exist yet, so the link has to be noticed before missing folders are
  // made; otherwise deeper would appear inside Documents.
  EXPECT_FALSE(write(at("home/Downloads/out/deeper/new.txt"), "x").ok());
  EXPECT_FALSE(read(at("home/Downloads/out/secret.txt")).ok());
  EXPECT_FALSE(fs::exists(root() / "home/Documents/new.txt"));
  EXPECT_FALSE(fs::exists(root() / "home/Documents/deeper"));
  EXPECT_EQ(read_file(root() / "home/Documents/secret.txt"), "keep me");
  // A link that stays inside, and Downloads itself being a link, are fine.
  ASSERT_TRUE(write(at("home/Downloads/in/ok.txt"), "inside").ok());
  EXPECT_EQ(read_file(dl / "real/ok.txt"), "inside");
  // The granted folder may itself be a link: the write goes through home/dl-link and the bytes are
  // found in data/dl.
  fs::create_directories(root() / "data/dl");
  fs::create_symlink(root() / "data/dl", root() / "home/dl-link");
  folders.download = root() / "home/dl-link";
  ASSERT_TRUE(write(at("home/dl-link/r.txt"), "moved").ok());
  EXPECT_EQ(read_file(root() / "data/dl/r.txt"), "moved");
}

TEST_F(ShellFilesTest, AFailedWriteLeavesTheOldFileWhole) {
  const fs::path target = root() / "home/Downloads/report.json";
  ASSERT_TRUE(write(target.string(), "old report").ok());
  platform::testing::FaultInjector faults;
  // Fails the first write operation made while the override below is in force. The "old report"
  // write is already done by then, and the checks after the block run without the fault.
  faults.fail_nth(platform::FileOp::Write, 1);
  {
    platform::ScopedOverride<platform::FileOpFaults> use(faults);
    const Status st = write(target.string(), std::string(100000, 'n'));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().starts_with("Could not write the file: ")) << st.error();
  }
  EXPECT_EQ(read_file(target), "old report");
  // One entry means report.json alone: the failed write left no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  // A folder at the target is no file to replace.
  fs::create_directories(root() / "home/Downloads/folder");
  EXPECT_FALSE(write(at("home/Downloads/folder"), "x").ok());
  EXPECT_TRUE(fs::is_directory(root() / "home/Downloads/folder"));
}

TEST_F(ShellFilesTest, ReadsAreBoundedUtf8Text) {
  const fs::path dl = root() / "home/Downloads";
  // The limit is inclusive: exactly kShellReadLimit bytes are returned, one byte more is an error.
  // The message spells out 16 MiB, so a changed limit needs a changed text here.
  write_file(dl / "exact.txt", std::string(kShellReadLimit, 'a'));
  EXPECT_EQ(read((dl / "exact.txt").string()).value().size(), kShellReadLimit);
  write_file(dl / "big.txt", std::string(kShellReadLimit + 1, 'a'));
  EXPECT_EQ(read((dl / "big.txt").string()).error(),
            "Could not read " + (dl / "big.txt").string() + ": the file is larger than 16 MiB");
  // The three leading bytes are a UTF-8 byte order mark, which is dropped from the result; the
  // two-byte character inside the JSON comes back unchanged.
  write_file(dl / "bom.json", "\xEF\xBB\xBF{\"a\":\"\xC3\xA9\"}");
  EXPECT_EQ(read((dl / "bom.json").string()).value(), "{\"a\":\"\xC3\xA9\"}");
  // In UTF-8 the byte E9 opens a three-byte sequence, and here the text ends right after it.
  write_file(dl / "latin1.txt", "caf\xE9");
  EXPECT_EQ(read((dl / "latin1.txt").string()).error(),
            "Could not read " + (dl / "latin1.txt").string() + ": it is not UTF-8 text");
  EXPECT_TRUE(read((dl / "missing.txt").string()).error().starts_with("Could not read the file: "));
  // Downloads itself is refused as a path, hence "Not allowed". The folder sub below it passes
  // that check and fails only when read, hence "Could not read".
  EXPECT_EQ(read(dl.string()).error(), "Not allowed: " + dl.string() + " is a folder, not a file");
  fs::create_directories(dl / "sub");
  EXPECT_EQ(read((dl / "sub").string()).error(), "Could not read " + (dl / "sub").string() + ": it is a folder");
}

TEST(ShellFileScope, PathFormsAndBaseDirectories) {
  EXPECT_EQ(scope_form("/home/u/Downloads/./a/../b.txt"), "/home/u/Downloads/b.txt");
  EXPECT_EQ(scope_form("relative/x"), "");
  const ShellFolders folders{"/home/u/Downloads", "/home/u/Desktop"};
  EXPECT_EQ(shell_base_directory("download", folders).value(), "/home/u/Downloads");
  EXPECT_EQ(shell_base_directory("desktop", folders).value(), "/home/u/Desktop");
  EXPECT_EQ(shell_base_directory("home", folders).error(), "Unavailable: the shell knows no folder called \"home\"");
  // A folder whose name the scope's patterns would read as wildcards admits nothing.
  const ShellPermissionTable table = build_shell_permission_table();
  ShellFiles files;
  const ShellFolders wild{"/home/u/*", ""};
  EXPECT_FALSE(files.admit(table.scopes.at(kFsScope), "/home/u/Documents/x", wild).ok());
}

}  // namespace
}  // namespace velk::app

// Temporary and control names, payload lists, the quarantine sweep, opening
// and re-sealing trees, and scan copies.
#include "fake_process_table.h"
#include "removal_fixtures.h"
#include "velk/platform/facility.h"
#include "velk/platform/process_table.h"
#include "velk/removal/seal_tree.h"

namespace velk::removal::test {
namespace {

using platform::ScopedOverride;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::write_file;

// A sealing temporary is a name, then ".seal-", a process id, "-", a time and ".tmp"; a scan copy
// is ".scan-", a process id, "-", a time, "-" and a rest. The match has to be strict, because the
// sweep deletes stale files with such names and payload lists skip them: a payload taken for a
// temporary could be lost or left unsealed.
TEST(SealTreeNames, TemporaryNamesOfEitherKind) {
  const std::pair<const char*, bool> cases[] = {
      {"a.seal-12-34.tmp", true},
      {".scan-12-34-a", true},
      {".doc.txt.seal-4294967295-340282366920938463463374607431768211455.tmp", true},  // both at their limits
      {"x.seal-1-2.seal-3-4.tmp", true},   // the last ".seal-" counts
      {".scan-12-34-a-b", true},           // the rest may hold "-"
      {".seal-12-34.tmp", false},          // nothing before ".seal-"
      {"a.seal-12-.tmp", false},           // no time
      {"a.seal-x-34.tmp", false},          // not digits
      {".scan-12-34-", false},             // no rest
      {"a.seal-99999999999-1.tmp", false},  // the process id passes 32 bits
      {"a.seal-1-340282366920938463463374607431768211456.tmp", false},  // the time passes 128 bits
      {"a.seal-12-34.tm", false},
      {".scan-12-a", false},
      {".scan--34-a", false},
      {"a.seal-1-2-3.tmp", false},
      {"a.seal-\xFF-2.tmp", false},
      {".scan-12-34-\xFF", false},  // not text
      {"plain.bin", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_seal_temp_name(name), want) << name;
  // The sweep decides by this id whether the process behind a temporary still runs, so the number
  // before the time has to come out: 77 here, not 1.
  EXPECT_EQ(seal_temp_name_pid("a.seal-77-1.tmp"), 77u);
  EXPECT_EQ(seal_temp_name_pid(".scan-78-1-a"), 78u);
}

TEST(SealTreeNames, ControlFilesAreNeverSealed) {
  // Case does not matter, but the ending has to match in full: MANIFEST.JSON counts, x.jsonl and
  // x.json.bak do not. Sealing a control file would make the record in it unreadable to the code
  // that needs it in plain form.
  const std::pair<const char*, bool> cases[] = {
      {"MANIFEST.JSON", true}, {"x.json.tmp", true},   {"Quarantine.Key.DPAPI", true}, {"quarantine.key", true},
      {"x.jsonl", false},      {"x.json.bak", false}, {"quarantine.keys", false},     {"item.permissions.json", true}};
  for (const auto& [name, want] : cases) EXPECT_EQ(is_control_file(name), want) << name;
}

using SealTreeTest = RemovalTest;

TEST_F(SealTreeTest, PayloadListsAreSortedAndSkipLinksAndTemporaries) {
  const fs::path q = dir_ / "q";
  fs::create_directories(q / "b" / "c");
  fs::create_directories(q / "a");
  for (const char* f : {"z.bin", "b/c/y.bin", "a/x.bin", "b/w.json", "a/v.seal-1-2.tmp"}) ASSERT_TRUE(write_file(q / f, "x"));
  fs::create_symlink(q / "z.bin", q / "a" / "link");
  // Following this link would list the files under b a second time, once through loop, and each
  // would then be handled twice.
  fs::create_directory_symlink(q / "b", q / "loop");
  const PayloadList list = list_payload_files(q);
  EXPECT_TRUE(list.complete);
  // Paths are ordered part by part, so b/c/y.bin comes before b/w.json because "c" sorts before
  // "w". The list still holds w.json: leaving control files alone is decided when sealing, not
  // when listing.
  EXPECT_EQ(list.files, (std::vector<fs::path>{q / "a" / "x.bin", q / "b" / "c" / "y.bin", q / "b" / "w.json", q / "z.bin"}));
  EXPECT_EQ(list_payload_files(q / "z.bin").files, std::vector<fs::path>{q / "z.bin"});
  EXPECT_TRUE(list_payload_files(q / "a" / "link").files.empty());
  EXPECT_TRUE(list_payload_files(q / "a" / "link").complete);
  // A link as the root gives an empty but complete list, while a missing root gives an incomplete
  // one. Callers need that difference, or a folder that could not be read would pass for one with
  // nothing to do.
  EXPECT_FALSE(list_payload_files(q / "missing").complete);
}

TEST_F(SealTreeTest, SweepSealsPayloadsRestrictsFoldersAndLeavesLinkedFoldersAlone) {
  const fs::path q = dir_ / "q", outside = dir_ / "outside";
  fs::create_directories(q / "set" / "deep");
  fs::create_directories(outside);
  ASSERT_TRUE(write_file(q / "set" / "a.exe", "one"));
  ASSERT_TRUE(write_file(q / "set" / "deep" / "b.dll", "two"));
  ASSERT_TRUE(write_file(q / "set" / "manifest.json", "{}"));
  ASSERT_TRUE(write_file(q / "set" / "log.jsonl", "{}\n"));
  ASSERT_TRUE(write_file(outside / "keep.txt", "outside"));
  fs::permissions(outside, fs::perms(0755));
  // The folder starts open to others, so finding 0700 after the sweep shows that the sweep itself
  // tightened it. The folder outside gets the same 0755 and has to keep it, though a link inside
  // the tree leads there.
  fs::permissions(q / "set" / "deep", fs::perms(0755));
  fs::create_directory_symlink(outside, q / "set" / "junction");
  fs::create_symlink(outside / "keep.txt", q / "set" / "linked.txt");

  auto sealed = seal_quarantine_tree(q);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(*sealed, 4u);  // a.exe, b.dll, log.jsonl and the linked file's content
  for (const char* f : {"set/a.exe", "set/deep/b.dll", "set/log.jsonl", "set/linked.txt"}) {
    EXPECT_TRUE(is_sealed_payload(q / f)) << f;
  }
  EXPECT_EQ(plain_content(q / "set" / "linked.txt"), "outside");
  EXPECT_FALSE(fs::is_symlink(q / "set" / "linked.txt"));  // a sealed copy took the link's place
  EXPECT_EQ(read_file(q / "set" / "manifest.json"), "{}");
  EXPECT_EQ(mode_of(q / "set" / "deep"), 0700u);
  EXPECT_EQ(mode_of(q), 0700u);
  // Nothing outside changed, neither content nor access.
  EXPECT_EQ(read_file(outside / "keep.txt"), "outside");
  EXPECT_EQ(mode_of(outside), 0755u);
  EXPECT_TRUE(fs::is_symlink(q / "set" / "junction"));
  // A second sweep finds the four payloads sealed already and counts none of them. The count
  // covers newly sealed files, so sweeping again before every batch costs no double sealing.
  EXPECT_EQ(*seal_quarantine_tree(q), 0u);
  // A quarantine folder that does not exist yet is a success with nothing sealed, unlike
  // reseal_tree, which reports a missing folder as an error.
  EXPECT_EQ(*seal_quarantine_tree(dir_ / "missing"), 0u);
}

TEST_F(SealTreeTest, SweepRemovesOnlyStaleTemporaries) {
  platform::testing::FakeProcessTable processes;
  // The fake table makes the outcome independent of the real processes on the host: 4242 is set as
  // running, 4241 is not. Files that carry this process's own id are judged by the in-flight set
  // instead, which is why .c goes and .d stays.
  processes.set_running(4242, true);
  ScopedOverride<platform::ProcessTable> use(processes);
  const fs::path q = dir_ / "q";
  fs::create_directories(q);
  const std::string own = std::to_string(::getpid());
  const std::pair<std::string, bool> cases[] = {
      {".a.seal-4241-5.tmp", false},            // its process has ended
      {".b.seal-4242-5.tmp", true},             // its process runs
      {".c.seal-" + own + "-5.tmp", false},     // this process, not in flight
      {".d.seal-" + own + "-6.tmp", true},      // this process, in flight
      {".scan-4241-5-e", false},
      {".scan-" + own + "-7-f", true},          // a live scan copy
  };
  for (const auto& [name, kept] : cases) ASSERT_TRUE(write_file(q / name, "partial"));
  fs::create_directory(q / ".g.seal-4241-5.tmp");  // a folder is never removed
  // Both guards have to be alive while the sweep runs. Without the first, the .d file would look
  // just like the .c file, left over by this process, and would be removed.
  InFlight writing(q / (".d.seal-" + own + "-6.tmp"));
  InFlight scanning(q / (".scan-" + own + "-7-f"));
  auto sealed = seal_quarantine_tree(q);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, 0u);
  for (const auto& [name, kept] : cases) {
    EXPECT_EQ(fs::exists(q / name), kept) << name;
    if (kept) {
      EXPECT_EQ(read_file(q / name), "partial") << name;  // never sealed either
    }
  }
  EXPECT_TRUE(fs::is_directory(q / ".g.seal-4241-5.tmp"));
}

TEST_F(SealTreeTest, OpeningATreeStopsAtADamagedFileAndSealsBackWhatItOpened) {
  const fs::path item = dir_ / "item";
  fs::create_directories(item);
  for (const char* f : {"1.bin", "2.bin", "3.bin"}) {
    ASSERT_TRUE(write_file(item / f, std::string("content ") + f));
    ASSERT_TRUE(seal_payload_file(item / f, item.parent_path()));
  }
  std::string damaged = read_file(item / "2.bin");
  // The content is 13 bytes long, so index 40 exists only in the sealed form. One flipped bit
  // keeps the length, and the file still has to be recognised as sealed below: is_sealed_payload
  // tells the form of a file, not whether it can be opened.
  damaged[40] = static_cast<char>(damaged[40] ^ 0x20);
  ASSERT_TRUE(write_file(item / "2.bin", damaged));
  // 1.bin sorts before the damaged file, so it is already plain when 2.bin fails. It has to be
  // sealed again before the error is returned, or a failed opening would leave plain content in
  // quarantine.
  const Status st = open_sealed_tree(item);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "could not open " + (item / "2.bin").string() + ": could not open quarantine payload");
  for (const char* f : {"1.bin", "2.bin", "3.bin"}) EXPECT_TRUE(is_sealed_payload(item / f)) << f;
  EXPECT_EQ(plain_content(item / "1.bin"), "content 1.bin");

  // With 2.bin now plain, the tree holds both kinds. Opening passes over what is plain already, so
  // a tree that was only partly sealed can still be opened.
  ASSERT_TRUE(write_file(item / "2.bin", "plain again"));
  ASSERT_TRUE(open_sealed_tree(item));
  EXPECT_EQ(read_file(item / "1.bin"), "content 1.bin");
  EXPECT_EQ(read_file(item / "3.bin"), "content 3.bin");
  EXPECT_EQ(open_sealed_tree(dir_ / "gone").error(), "could not list every file in " + (dir_ / "gone").string() + " to open it");
}

TEST_F(SealTreeTest, ResealingSealsWhatIsPlainAndReportsEachFailure) {
  const fs::path item = dir_ / "item";
  fs::create_directories(item / "sub");
  ASSERT_TRUE(write_file(item / "a", "a"));
  ASSERT_TRUE(write_file(item / "sub" / "b", "b"));
  ASSERT_TRUE(write_file(item / "x.permissions.json", "{}"));
  ASSERT_TRUE(seal_payload_file(item / "a"));
  // The sealed bytes are kept for comparison because asking whether the file is sealed would not
  // be enough: a file sealed twice would pass that check too.
  const std::string a = read_file(item / "a");
  ASSERT_TRUE(reseal_tree(item));
  EXPECT_EQ(read_file(item / "a"), a);  // already sealed: untouched
  EXPECT_TRUE(is_sealed_payload(item / "sub" / "b"));
  EXPECT_EQ(read_file(item / "x.permissions.json"), "{}");
  EXPECT_EQ(reseal_tree(dir_ / "gone").error(), "could not list every file in " + (dir_ / "gone").string());
}

TEST_F(SealTreeTest, ScanCopiesAreOwnerOnlyInFlightAndGoneWhenDiscarded) {
  const fs::path plain = dir_ / "plain.bin", sealed = dir_ / "sealed.bin";
  ASSERT_TRUE(write_file(plain, "plain"));
  ASSERT_TRUE(write_file(sealed, "to be scanned"));
  ASSERT_TRUE(seal_payload_file(sealed));
  {
    // A plain file needs no copy, so the result points at the file itself and temp() is false.
    // Discarding it must then leave the file in place, which the read after this block checks.
    auto copy = open_scan_copy(plain);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->path(), plain);
    EXPECT_FALSE(copy->temp());
  }
  // This has to be read before the sweep further down, which takes in the whole test folder and so
  // may seal plain.bin as well.
  EXPECT_EQ(read_file(plain), "plain");
  fs::path temp;
  {
    auto copy = open_scan_copy(sealed);
    ASSERT_TRUE(copy) << copy.error();
    temp = copy->path();
    EXPECT_EQ(temp.parent_path(), dir_.path());
    EXPECT_TRUE(temp.filename().string().starts_with(".scan-" + std::to_string(::getpid()) + "-"));
    EXPECT_TRUE(temp.filename().string().ends_with("-sealed.bin"));
    EXPECT_EQ(read_file(temp), "to be scanned");
    EXPECT_EQ(mode_of(temp), 0600u);
    EXPECT_TRUE(in_flight_paths().contains(temp));
    // A sweep meanwhile leaves the live copy alone.
    ASSERT_TRUE(seal_quarantine_tree(dir_.path()));
    EXPECT_EQ(read_file(temp), "to be scanned");
  }
  // Leaving the block discards the copy, which removes the file and its in-flight entry together.
  // An entry left behind would shield a later file of that name from the sweep.
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(in_flight_paths().contains(temp));
  EXPECT_TRUE(is_sealed_payload(sealed));
}

}  // namespace
}  // namespace velk::removal::test

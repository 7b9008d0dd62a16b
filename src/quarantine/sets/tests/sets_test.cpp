// Batch moves into quarantine sets: the account, the set on disk, the
// value-ledger note, recovery of half-committed sets, the sweep that spares
// the engine vault and sets still being filled, and kills at every step.

#include "quarantine/sets/sets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_file_security.h"
#include "fake_process_table.h"
#include <velk/platform/file_ops.h>

#include "quarantine/sets/set_records.h"
#include "support/fault_point.h"
#include "velk/base/json/codec.h"
#include "velk/base/strings.h"
#include "velk/removal/seal.h"
#include "velk/removal/seal_tree.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace velk;
using namespace velk::quarantine;
using velk::testing::read_file;
using velk::testing::write_file;

namespace {

// Counts newline characters, so a last line without one is not counted. A file that was never
// written counts as 0 instead of failing the read.
std::size_t count_lines(const fs::path& p) {
  if (!fs::exists(p)) return 0;
  const std::string text = read_file(p);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The content as its user sees it: opened when it is sealed (a file of an
// item of the set `set`, by default an item itself).
std::string seen(const fs::path& p, const fs::path& set = {}) {
  // Without `set` the parent folder is taken as the set, which is right for an item lying directly
  // in it. For a file deeper inside a folder item the caller has to pass the set. A failed open
  // returns a marker text, so the comparison in the test fails with a readable value.
  auto copy = removal::open_scan_copy(p, set.empty() ? p.parent_path() : set);
  return copy ? read_file(copy->path()) : "<unopenable>";
}

// Every regular file below `root` with its raw bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Keys are relative to `root` and contents are raw, so sealing a file would show as a
    // difference between two snapshots. Folders are not recorded.
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

// Points the quarantine root, the state, the ledger and the local data folder into one temporary
// directory through environment variables, so the code under test is called with its normal
// signatures. Tests either move files out of data() or plant unfinished sets below root() and let
// the next call deal with them.
class QuarantineSets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, so the old value is kept here and put back in
    // TearDown. A fixed 022 keeps the modes of new files independent of the shell that started the
    // tests.
    old_umask_ = ::umask(022);
    env_.set("OSTEL_QUARANTINE_ROOT", root().string());
    // A vault path inherited from the environment would change what the sweep spares. The test
    // that needs one sets it itself.
    env_.unset("OSTEL_AV_QUARANTINE_ROOT");
    env_.set("VELK_REMOVAL_STATE", (home_ / "state").string());
    env_.set("LOCALAPPDATA", (home_ / "local").string());
    env_.set("OSTEL_LEDGER_ROOT", (home_ / "ledger").string());
    // An inherited fault point would stop the test process itself. The kill test sets one around
    // its fork.
    env_.unset("VELK_FAULT_POINT");
    fs::create_directories(data());
  }
  void TearDown() override { ::umask(old_umask_); }

  fs::path root() const { return home_ / "q"; }
  fs::path data() const { return home_ / "data"; }
  fs::path ledger(const char* name) const { return home_ / "ledger" / name; }
  // Takes only folders named "opt-...", so a vault or a set with a timestamp name is not listed. A
  // root that does not exist yet gives an empty list. Directory order is unspecified, so callers
  // must not rely on which set comes first.
  std::vector<fs::path> sets() const {
    std::vector<fs::path> out;
    if (!fs::exists(root())) return out;
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.is_directory() && e.path().filename().string().starts_with("opt-")) out.push_back(e.path());
    }
    return out;
  }
  // A set left behind with this journal and these items.
  fs::path plant(const std::string& name, const std::string& journal, const std::vector<std::string>& items) {
    // The journal is written as raw text, so a test can plant broken JSON or stray bytes. No
    // owner.json is made; tests that need an owner add it. Each payload is "payload of " plus the
    // item name, so "001_a" holds 11 + 5 = 16 bytes.
    const fs::path set = root() / name;
    fs::create_directories(set);
    write_file(set / "intent.json", journal);
    for (const auto& item : items) write_file(set / item, "payload of " + item);
    return set;
  }

  // Members are destroyed in reverse order, so env_ goes first and the directory its variables
  // point into outlives it.
  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
  mode_t old_umask_ = 0;
};

// One path can be moved, one is protected and one does not exist. A single successful move is
// enough for `ok`; the other two show up only as lines in the detail.
TEST_F(QuarantineSets, ABatchMovesWhatPassesAndAccountsForEveryPath) {
  const fs::path file = data() / "report.txt";
  write_file(file, "quarantine me");
  ::chmod(file.c_str(), 0640);
  const std::string missing = (data() / "gone.txt").string();
  const auto r = quarantine_batch_move({file.string(), "C:\\Windows\\x", missing}, "cleanup", "tidy");

  ASSERT_TRUE(r.ok) << r.summary << "\n" << r.detail;
  EXPECT_THAT(r.summary, ::testing::StartsWith("Quarantined 1 item(s) · ~0.0 MB · batch opt-"));
  ASSERT_TRUE(r.batchId);
  const fs::path set = root() / *r.batchId;
  EXPECT_EQ(r.command, "mv → " + set.string());
  // The size of the plain content: "quarantine me" is 13 bytes, whatever the sealed file takes on
  // disk. The summary shows the same amount rounded to 0.0 MB.
  EXPECT_EQ(r.bytesMoved, 13u);
  const auto lines = split(r.detail, '\n');
  // One line per given path. The refused and missing ones come before the move, although the moved
  // file was passed first.
  ASSERT_EQ(lines.size(), 3u) << r.detail;
  // The reason in parentheses is cut off, so its wording can change without breaking this check.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" (")), "REFUSED: C:\\Windows\\x");
  EXPECT_EQ(lines[1], "MISSING: " + missing);
  EXPECT_EQ(lines[2], "MOVED: " + file.string() + " → " + (set / "000_report.txt").string());

  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(set / "manifest.json"));
  // After the commit the manifest alone describes the set. A journal or owner note left here would
  // make the set look unfinished to the next recovery.
  EXPECT_FALSE(fs::exists(set / "intent.json"));
  EXPECT_FALSE(fs::exists(set / "owner.json"));
  EXPECT_TRUE(fs::exists(set / "000_report.txt.permissions.json"));
  // The stored payload is sealed, so its content has to be compared through seen() and not by a
  // raw read.
  EXPECT_TRUE(removal::is_sealed_payload(set / "000_report.txt"));
  EXPECT_EQ(seen(set / "000_report.txt"), "quarantine me");

  auto batch = json::decode_text<QuarantineBatch>(read_file(set / "manifest.json"));
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->entries.size(), 1u);
  const auto& e = batch->entries[0];
  EXPECT_EQ(e.originalPath, file.string());
  EXPECT_EQ(e.quarantinedName, "000_report.txt");
  EXPECT_EQ(e.sizeBytes, 13u);
  EXPECT_EQ(e.reason, "tidy");
  EXPECT_EQ(e.module, "cleanup");
  // The mode from before the move, as set by chmod above, and not the mode of the stored payload.
  // The descriptor text stays unset because this system describes access by mode bits.
  EXPECT_EQ(e.originalMode, 0640u);
  EXPECT_EQ(e.originalSddl, std::nullopt);
  EXPECT_EQ(batch->totalBytes, 13u);

  EXPECT_EQ(count_lines(ledger("comparisons.jsonl")), 1u);
  EXPECT_EQ(count_lines(ledger("entries.jsonl")), 1u);
  ASSERT_TRUE(r.ledgerEntryId && r.comparisonId);
  EXPECT_TRUE(r.ledgerEntryId->starts_with("le-"));
  EXPECT_TRUE(r.comparisonId->starts_with("cmp-"));
  // The note repeats the batch id and the verified byte count, which ties a ledger line to its
  // set.
  EXPECT_NE(read_file(ledger("entries.jsonl"))
                .find("quarantine_move · 1 item(s) · batch " + *r.batchId + " · 13 bytes verified moved · module cleanup"),
            std::string::npos);
}

TEST_F(QuarantineSets, OutcomesWithoutAMove) {
  // An empty list moves nothing, but the call still runs recovery. Later tests use exactly this
  // call to trigger it.
  EXPECT_EQ(quarantine_batch_move({}, "m", "r").summary, "No paths provided.");
  EXPECT_EQ(quarantine_batch_move({}, "m", "r").command, "quarantine_move");

  // Only refused paths: the set is made and removed again.
  write_file(data() / "report..pdf", "x");
  // report..pdf exists on disk and is refused all the same, so existence alone does not qualify a
  // path. It must still be at its place afterwards.
  const auto refused = quarantine_batch_move({"C:\\Windows\\x", (data() / "report..pdf").string()}, "m", "r");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.summary, "Nothing was quarantined.");
  // The set folder is gone again, so there is no id to report.
  EXPECT_FALSE(refused.batchId);
  EXPECT_EQ(split(refused.detail, '\n').size(), 2u) << refused.detail;
  EXPECT_TRUE(sets().empty());
  EXPECT_TRUE(fs::exists(data() / "report..pdf"));

  // The same path twice: the second finds nothing. dev_cleaner gets no
  // ledger note, nor does a batch of empty items.
  write_file(data() / "x", "abc");
  // The first mention moves the file, so the second finds nothing at that path. It is reported as
  // missing and the batch still succeeds.
  const auto twice = quarantine_batch_move({(data() / "x").string(), (data() / "x").string()}, "dev_cleaner", "r");
  EXPECT_TRUE(twice.ok) << twice.detail;
  EXPECT_NE(twice.detail.find("MISSING: " + (data() / "x").string()), std::string::npos);
  write_file(data() / "empty", "");
  EXPECT_TRUE(quarantine_batch_move({(data() / "empty").string()}, "cleanup", "r").ok);
  // Two successful batches have run by now, and still the ledger file must not exist: one was
  // excluded by its module name, the other moved 0 bytes.
  EXPECT_FALSE(fs::exists(ledger("entries.jsonl")));
}

TEST_F(QuarantineSets, FolderSizesAreEstimatedFromTheFirstEntries) {
  const fs::path big = data() / "many";
  fs::create_directories(big);
  for (int i = 0; i < 600; ++i) write_file(big / ("f" + std::to_string(i)), "12");
  // 600 files of 2 bytes would be 1200. The estimate stops after 500 entries, which gives 1000.
  EXPECT_EQ(estimate_item_size(big), 1000u);
  fs::create_directories(data() / "nest" / "sub");
  for (int i = 0; i < 250; ++i) write_file(data() / "nest" / "sub" / ("f" + std::to_string(i)), "1");
  fs::create_directories(data() / "nest" / "sub" / "deeper");
  write_file(data() / "nest" / "sub" / "deeper" / "never", "xxxxxxxx");
  // At most 200 entries of a nested folder count, at 1 byte each. The folder "deeper" may take one
  // of those places without adding bytes, depending on directory order, so 199 is right too.
  // Reading its 8-byte file as well would push the sum above 200.
  EXPECT_LE(estimate_item_size(data() / "nest"), 200u);
  EXPECT_GE(estimate_item_size(data() / "nest"), 199u);
  EXPECT_EQ(estimate_item_size(data() / "nothing"), 0u);
}

// Plants five unfinished sets, each stopped in a different state, and lets one call with an empty
// list handle them all. One that cannot be recovered must not keep the others from being
// recovered.
TEST_F(QuarantineSets, RecoveryCommitsWhatAJournalLeft) {
  const std::string pid = std::to_string(::getpid());
  // Planned items gone, two moved names present.
  plant("opt-planted",
        R"({"id":"opt-planted","module":"cleanup","reason":"r","createdAt":"2025-01-01T00:00:00+00:00",
            "planned":[{"originalPath":"/x","quarantinedName":"000_x","sizeBytes":9}],
            "movedNames":["001_a","002_b","003_gone"]})",
        {"001_a", "002_b"});
  // A planned item present: its planned record is used.
  plant("opt-planned",
        R"({"id":"opt-planned","module":"m","reason":"r","createdAt":"c",
            "planned":[{"originalPath":"/p","quarantinedName":"000_p","sizeBytes":7,"originalMode":420}],
            "movedNames":[]})",
        {"000_p"});
  // A manifest next to a journal means the commit had already happened and only the removal of the
  // journal was left. What the journal says no longer matters.
  const fs::path stale = plant("opt-stale", "{}", {});
  write_file(stale / "manifest.json", "{}");
  plant("opt-corrupt", "{not json", {"000_c"});
  // The bytes ff fe are not valid UTF-8. This journal is reported as unreadable, while opt-corrupt
  // is readable text that does not parse.
  plant("opt-binary", std::string("\xff\xfe", 2), {});

  const auto r = quarantine_batch_move({}, "m", "r");
  // `ok` speaks of the moves asked for, and there were none. What recovery did is found in the
  // detail.
  EXPECT_FALSE(r.ok);
  const std::string& d = r.detail;
  EXPECT_NE(d.find("RECOVERED: committed partial batch opt-planted from intent journal"), std::string::npos) << d;
  EXPECT_NE(d.find("RECOVERED: committed partial batch opt-planned from intent journal"), std::string::npos) << d;
  EXPECT_NE(d.find("RECOVERED: cleared stale intent for opt-stale"), std::string::npos) << d;
  EXPECT_NE(d.find("RECOVER_FAIL: corrupt intent " + (root() / "opt-corrupt" / "intent.json").string()),
            std::string::npos) << d;
  EXPECT_NE(d.find("RECOVER_FAIL: unreadable intent " + (root() / "opt-binary" / "intent.json").string()),
            std::string::npos) << d;

  auto planted = json::decode_text<QuarantineBatch>(read_file(root() / "opt-planted" / "manifest.json"));
  ASSERT_TRUE(planted);
  // Three moved names are in the journal but 003_gone has no file, so two entries remain. The
  // planned 000_x has no file either and is dropped.
  ASSERT_EQ(planted->entries.size(), 2u);
  // The journal has no planned record for these names, so the original path is unknown. The entry
  // says so with a prefix instead of inventing a path.
  EXPECT_EQ(planted->entries[0].originalPath, "(recovered)001_a");
  EXPECT_EQ(planted->entries[1].originalPath, "(recovered)002_b");
  // No time is recorded for the single move, so the creation time of the batch stands in for it.
  EXPECT_EQ(planted->entries[0].movedAt, "2025-01-01T00:00:00+00:00");
  // Without a planned record the size comes from the file on disk: 16 bytes each, 32 in total.
  EXPECT_EQ(planted->totalBytes, std::string("payload of 001_a").size() * 2);
  EXPECT_FALSE(fs::exists(root() / "opt-planted" / "intent.json"));
  auto planned = json::decode_text<QuarantineBatch>(read_file(root() / "opt-planned" / "manifest.json"));
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->entries.at(0).originalPath, "/p");
  // The journal holds the mode as a decimal number; 420 is octal 0644.
  EXPECT_EQ(planned->entries.at(0).originalMode, 420u);
  // The planned size of 7 is used, although the planted file really holds 16 bytes. A planned
  // record takes precedence over measuring.
  EXPECT_EQ(planned->totalBytes, 7u);
  EXPECT_FALSE(fs::exists(stale / "intent.json"));
  // The existing manifest is kept byte for byte; only the journal beside it is cleared.
  EXPECT_EQ(read_file(stale / "manifest.json"), "{}");
  EXPECT_TRUE(fs::exists(root() / "opt-corrupt" / "intent.json"));  // left, reported again next time
  EXPECT_NE(quarantine_batch_move({}, "m", "r").detail.find("corrupt intent"), std::string::npos);
  // An empty list seals nothing.
  EXPECT_FALSE(removal::is_sealed_payload(root() / "opt-planted" / "001_a"));
}

// Calls recovery directly, with no batch around it. Whether a set is removed, committed or left
// alone depends on what it holds, on whether its owner still runs and on how long ago it changed.
TEST_F(QuarantineSets, RecoveryRunsOnItsOwnAndRemovesSetsThatHoldNothing) {
  velk::platform::testing::FakeProcessTable table;
  // Only 4242 is marked as running. Sets owned by 4243 therefore count as left behind by a process
  // that has ended.
  table.set_running(4242, true);
  ScopedOverride<velk::platform::ProcessTable> use_table(table);
  auto owned_by = [&](const fs::path& set, int pid) {
    // Doubled braces are literal braces for fmt, so this writes {"pid":4243}.
    write_file(set / "owner.json", fmt::format(R"({{"pid":{}}})", pid));
    return set;
  };
  // Moves the modification time 120 seconds into the past. It has to be called after the content
  // is written, because adding an entry to a folder renews the folder's time.
  auto age = [](const fs::path& p) {
    const std::time_t then = std::time(nullptr) - 120;
    struct timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  };
  // Killed right after its folder was made, and after planning items that never moved.
  fs::create_directories(root() / "opt-made");
  owned_by(root() / "opt-made", 4243);
  owned_by(plant("opt-planned", R"({"id":"opt-planned","module":"m","reason":"r","createdAt":"c",
      "planned":[{"originalPath":"/x","quarantinedName":"000_x","sizeBytes":9}],"movedNames":[]})", {}), 4243);
  // Moved an item, never committed.
  owned_by(plant("opt-moved", R"({"id":"opt-moved","module":"m","reason":"r","createdAt":"c",
      "planned":[{"originalPath":"/a","quarantinedName":"000_a","sizeBytes":3}],"movedNames":["000_a"]})", {"000_a"}),
           4243);
  // Still being filled by a running process.
  fs::create_directories(root() / "opt-busy");
  owned_by(root() / "opt-busy", 4242);
  // Empty folders and emptied manifests: removed once nothing changed for a while.
  fs::create_directories(root() / "opt-old-empty");
  age(root() / "opt-old-empty");
  // A set with a timestamp name instead of "opt-". Its manifest lists no entries, so it counts as
  // empty although it contains a file.
  write_file(root() / "20250105T141502Z" / "manifest.json", R"({"id":"20250105T141502Z","createdAt":"t","entries":[]})");
  age(root() / "20250105T141502Z");
  // Not aged on purpose: an empty folder without an owner note stays while its last change is
  // recent.
  fs::create_directories(root() / "opt-fresh-empty");
  // Startup records of a restored set are never thrown away.
  write_file(root() / "opt-records" / "persistence-undo.json.parts" / "a.json", "{}");
  // Aged like the removed ones, so it is the records inside that keep this set and not its recent
  // change.
  age(root() / "opt-records");

  const std::vector<std::string> lines = recover_quarantine_sets();
  const std::string joined = join(lines, "\n");
  // The first two are not aged: an ended owner is enough to remove a set without payload at once.
  // opt-planned had a journal, but its one planned item never arrived.
  for (const char* gone : {"opt-made", "opt-planned", "opt-old-empty", "20250105T141502Z"}) {
    EXPECT_FALSE(fs::exists(root() / gone)) << gone;
    EXPECT_NE(joined.find(std::string("RECOVERED: removed empty set ") + gone), std::string::npos) << joined;
  }
  EXPECT_NE(joined.find("RECOVERED: committed partial batch opt-moved from intent journal"), std::string::npos);
  EXPECT_TRUE(fs::exists(root() / "opt-moved" / "manifest.json"));
  for (const char* kept : {"opt-busy", "opt-fresh-empty", "opt-records"}) EXPECT_TRUE(fs::exists(root() / kept)) << kept;
  // A set in use is passed over in silence, without even a line about it.
  EXPECT_EQ(joined.find("opt-busy"), std::string::npos);
}

// An ordinary batch also sweeps the root and seals plain files left in committed sets. The test
// places a vault, a committed set and a busy set side by side and checks that only the committed
// one is changed.
TEST_F(QuarantineSets, TheSweepSealsSetsButNeverTheEngineVaultOrASetBeingFilled) {
  // The engine vault: plain copies and a ledger.
  const fs::path vault = root() / "av-vault";
  fs::create_directories(vault / "items");
  write_file(vault / "items" / "3f2a", "plain engine copy");
  write_file(vault / "evidence.jsonl", "{\"row\":1}\n");
  write_file(vault / "loose.bin", "loose");
  // Taken before the sweep, so the later comparison covers content, missing files and added files
  // alike.
  const auto vault_before = snapshot(vault);
  // A committed set holding a plain folder item.
  const fs::path done = root() / "opt-done";
  fs::create_directories(done / "001_tree" / "sub");
  write_file(done / "001_tree" / "sub" / "f", "tree file");
  write_file(done / "manifest.json", "{}");
  // A set that another running process is filling.
  velk::platform::testing::FakeProcessTable table;
  table.set_running(4242, true);
  ScopedOverride<velk::platform::ProcessTable> use_table(table);
  // The journal names an item that is present, so recovery would commit this set at once if its
  // owner were not running.
  const fs::path busy = plant("opt-busy",
                              R"({"id":"opt-busy","module":"m","reason":"r","createdAt":"c","planned":[],
                                  "movedNames":["000_a"]})",
                              {"000_a"});
  write_file(busy / "owner.json", R"({"pid":4242})");

  write_file(data() / "f", "x");
  const auto r = quarantine_batch_move({(data() / "f").string()}, "m", "r");
  ASSERT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(snapshot(vault), vault_before);
  EXPECT_TRUE(removal::is_sealed_payload(done / "001_tree" / "sub" / "f"));
  // The file lies two levels below the set, so the set has to be named for the copy to open.
  EXPECT_EQ(seen(done / "001_tree" / "sub" / "f", done), "tree file");
  // The manifest is read raw here: the sweep seals payload and leaves this file plain.
  EXPECT_EQ(read_file(done / "manifest.json"), "{}");
  // The busy set is neither committed nor sealed; once its owner ends it is.
  EXPECT_EQ(r.detail.find("opt-busy"), std::string::npos) << r.detail;
  EXPECT_TRUE(fs::exists(busy / "intent.json"));
  EXPECT_FALSE(removal::is_sealed_payload(busy / "000_a"));
  // Nothing but the state of the owner changes between the two calls, so the commit that follows
  // shows that the owner alone held it back.
  table.set_running(4242, false);
  EXPECT_NE(quarantine_batch_move({}, "m", "r").detail.find("committed partial batch opt-busy"), std::string::npos);
  EXPECT_FALSE(fs::exists(busy / "owner.json"));

  // A vault moved elsewhere below the root is spared the same way.
  const fs::path moved_vault = root() / "nested" / "vault";
  fs::create_directories(moved_vault);
  write_file(moved_vault / "copy", "plain");
  write_file(root() / "nested" / "other", "sealed next");
  // This folder lacks the usual vault name and place, so the variable is what marks it. Its
  // neighbour "other" gets sealed, which shows that the sweep did enter "nested".
  velk::testing::ScopedEnv env("OSTEL_AV_QUARANTINE_ROOT", moved_vault.string());
  seal_quarantine_root(root());
  EXPECT_EQ(read_file(moved_vault / "copy"), "plain");
  EXPECT_TRUE(removal::is_sealed_payload(root() / "nested" / "other"));
  // The lock lies outside the swept tree.
  EXPECT_EQ(quarantine_sets_lock_path(root()), home_ / "q.sets.lock");
}

// A process id cannot tell a set being filled now from one that an earlier call of the same
// process left behind. FillingSet makes that difference, and the test checks both sides of it.
TEST_F(QuarantineSets, ASetThisProcessIsFillingIsLeftAloneUntilItsCallEnds) {
  const fs::path mine = plant("opt-mine",
                              R"({"id":"opt-mine","module":"m","reason":"r","createdAt":"c","planned":[],
                                  "movedNames":["000_a"]})",
                              {"000_a"});
  ASSERT_TRUE(write_set_owner(mine));
  {
    // Marks the set as in use until the end of this block. The process keeps running afterwards,
    // yet the set is then recovered.
    FillingSet filling(mine);
    // The path is refused, so the call moves nothing and just gives recovery and the sweep a
    // chance to touch the set.
    const auto r = quarantine_batch_move({"C:\\Windows\\x"}, "m", "r");
    EXPECT_EQ(r.detail.find("opt-mine"), std::string::npos) << r.detail;
    EXPECT_FALSE(removal::is_sealed_payload(mine / "000_a"));
  }
  // Left by an earlier call of this process: recovered.
  EXPECT_NE(quarantine_batch_move({}, "m", "r").detail.find("committed partial batch opt-mine"), std::string::npos);
}

// Three calls run recovery, sweep and moves on one root at the same time. None may commit or seal
// the half-filled set of another, and each manifest must list exactly its own files.
TEST_F(QuarantineSets, ConcurrentBatchMovesEachKeepTheirOwnItems) {
  constexpr int kThreads = 3, kFiles = 15;
  std::vector<std::vector<std::string>> lists(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFiles; ++i) {
      const fs::path p = data() / fmt::format("t{}-{}", t, i);
      // Each file holds its own name, so an item stored under the wrong entry is noticed by its
      // content.
      write_file(p, p.filename().string());
      lists[t].push_back(p.string());
    }
  }
  std::vector<ReclaimResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The result vector already has
    // its full size and each thread writes only its own slot, so no lock is needed.
    threads.emplace_back([&, t] { results[t] = quarantine_batch_move(lists[t], "m", "r"); });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(results[t].ok) << results[t].detail;
    // The prefix matches both RECOVERED and RECOVER_FAIL, so a set of another thread may be
    // neither committed nor reported as broken.
    EXPECT_EQ(results[t].detail.find("RECOVER"), std::string::npos) << results[t].detail;
    auto batch = json::decode_text<QuarantineBatch>(read_file(root() / *results[t].batchId / "manifest.json"));
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->entries.size(), static_cast<std::size_t>(kFiles));
    for (const auto& e : batch->entries) {
      EXPECT_EQ(seen(root() / *results[t].batchId / e.quarantinedName), fs::path(e.originalPath).filename().string());
    }
  }
}

TEST_F(QuarantineSets, ADetectedProgramIsQuarantinedAloneOrRefused) {
  // Blanks are trimmed first, so a path of spaces is treated as no path at all.
  EXPECT_EQ(quarantine_detected_program("  ").error(), "no image path; quarantine refused");
  EXPECT_EQ(quarantine_detected_program("C:\\Windows\\evil.exe").error(), "protected path; quarantine refused");
  EXPECT_EQ(quarantine_detected_program((data() / "gone.exe").string()).error(),
            "image is no longer on disk; quarantine refused");
  // A refusal must not leave an empty set folder behind.
  EXPECT_TRUE(sets().empty());
  write_file(data() / "evil.exe", "MZ");
  ::testing::internal::CaptureStderr();
  // The space and the newline around the path are trimmed, so the file is found.
  auto id = quarantine_detected_program(" " + (data() / "evil.exe").string() + "\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(id) << id.error();
  // Compared as a whole, so exactly one line may reach stderr on success.
  EXPECT_EQ(err, "VELK: quarantine ok batch=" + *id + "\n");
  auto batch = json::decode_text<QuarantineBatch>(read_file(root() / *id / "manifest.json"));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->module, "threat_detection");
  EXPECT_EQ(batch->entries.at(0).reason, "Program judged harmful; moved into secure quarantine.");
}

// The saved access holds either mode bits or a descriptor text, and the other field stays unset.
// The first half uses the real system, the second a replaced FileSecurity.
TEST_F(QuarantineSets, TheSavedAccessTakesTheSystemsForm) {
  write_file(data() / "f", "x");
  ::chmod((data() / "f").c_str(), 0604);
  auto here = security_descriptor_sddl(data() / "f");
  ASSERT_TRUE(here) << here.error();
  EXPECT_EQ(here->unixMode, 0604u);
  EXPECT_EQ(here->windowsSddl, std::nullopt);

  velk::platform::testing::FakeFileSecurity descriptors;
  // From here on the fake answers, so "/a" does not have to exist on disk.
  ScopedOverride<velk::platform::FileSecurity> use(descriptors);
  descriptors.set_sddl("/a", "O:BAG:SYD:(A;;FA;;;SY)");
  descriptors.set_sddl("/empty", "");
  auto windows = security_descriptor_sddl("/a");
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->unixMode, std::nullopt);
  EXPECT_EQ(windows->windowsSddl, "O:BAG:SYD:(A;;FA;;;SY)");
  // The error carries the name of the system call and its code; 2 is the Windows code for a file
  // that was not found.
  EXPECT_EQ(security_descriptor_sddl("/missing").error(), "GetNamedSecurityInfoW 2");
  // An empty descriptor is an error and not a blank value, so it cannot be saved as if it
  // described the access.
  EXPECT_EQ(security_descriptor_sddl("/empty").error(), "empty security descriptor");
}

// Fails the restriction of the permission sidecar of the item named `name`
// once (while it is written), and every rename back to `source`.
class StuckItem : public velk::platform::FileOpFaults {
 public:
  StuckItem(std::string name, fs::path source) : name_(std::move(name)), source_(std::move(source)) {}
  // Returning an error makes the operation fail before it happens; an empty error code lets it go
  // ahead.
  std::error_code before(velk::platform::FileOp op, const fs::path& path) override {
    // The leading dot matches the temporary name used while the sidecar is being written, such as
    // ".000_stuck.permissions...", and not its final name.
    if (op == velk::platform::FileOp::ModeChange && path.filename().string().starts_with("." + name_ + ".permissions") &&
        !restricted_once_) {
      restricted_once_ = true;
      return std::make_error_code(std::errc::permission_denied);
    }
    // For a rename, `path` is the target. The move out of source_ therefore passes and the move
    // back fails.
    if (op == velk::platform::FileOp::Rename && path == source_) return std::make_error_code(std::errc::io_error);
    return {};
  }

 private:
  std::string name_;
  fs::path source_;
  bool restricted_once_ = false;
};

// The move succeeds, the step after it fails, and undoing the move fails too. The folder then
// exists only inside the set, so removing the set as empty would lose it.
TEST_F(QuarantineSets, AnItemTheVaultCouldNotPutBackKeepsItsSet) {
  // A folder moves by the vault's rename; its sidecar cannot be written, and
  // the folder cannot go back.
  const fs::path folder = data() / "stuck";
  write_file(folder / "inner.bin", "stuck");
  ASSERT_TRUE(removal::quarantine_key());
  // The fault compares paths for equality, so links in the temporary path have to be resolved
  // first. canonical() needs an existing folder, which is why this comes after the write.
  StuckItem faults("000_stuck", fs::canonical(folder));
  ReclaimResult r;
  {
    ScopedOverride<velk::platform::FileOpFaults> use(faults);
    ::testing::internal::CaptureStderr();
    r = quarantine_batch_move({folder.string()}, "m", "r");
    (void)::testing::internal::GetCapturedStderr();
  }
  ASSERT_EQ(sets().size(), 1u) << r.detail;
  const fs::path set = sets()[0];
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.summary, "Nothing was quarantined.");
  // Unlike a batch of refused paths, this one reports an id, because the set still holds an item
  // the user may want back.
  ASSERT_TRUE(r.batchId);
  EXPECT_NE(r.detail.find("HELD: " + folder.string() + " could not be put back and lies at "), std::string::npos)
      << r.detail;
  auto batch = json::decode_text<QuarantineBatch>(read_file(set / "manifest.json"));
  ASSERT_TRUE(batch) << r.detail;
  // The held item gets a normal entry with its original path, so the set on disk says where the
  // folder belongs.
  ASSERT_EQ(batch->entries.size(), 1u);
  EXPECT_EQ(batch->entries[0].originalPath, folder.string());
  EXPECT_EQ(batch->entries[0].quarantinedName, "000_stuck");
  EXPECT_TRUE(fs::exists(set / "000_stuck" / "inner.bin"));
  EXPECT_FALSE(fs::exists(set / "intent.json"));
  EXPECT_FALSE(fs::exists(folder));
}

// A batch of a file and a folder killed at each step: every item is at its
// source or, after the next call's recovery, in a committed set.
TEST_F(QuarantineSets, AKillAtEveryStepLeavesEachItemAtItsSourceOrRecoverable) {
  // Asked for in the parent before the first fork, so no child has to be the first to need the
  // key.
  ASSERT_TRUE(removal::quarantine_key());
  const char* points[] = {"qset.set-created",      "qset.intent-written", "vault.intake-placed",
                          "qset.item-moved",       "qset.manifest-renamed", "qset.committed"};
  // Three files but only two items: one.txt and the folder tree, which moves as a whole.
  const std::map<std::string, std::string> files = {{"one.txt", "first item"}, {"tree/a", "A"}, {"tree/sub/b", "B"}};
  for (const char* point : points) {
    SCOPED_TRACE(point);
    // Each step starts from an empty root and fresh sources, so nothing from the previous kill can
    // hide a loss.
    fs::remove_all(root());
    fs::remove_all(data());
    for (const auto& [rel, content] : files) write_file(data() / rel, content);
    const std::vector<std::string> paths = {(data() / "one.txt").string(), (data() / "tree").string()};
    {
      // Set before the fork so that the child inherits it, and limited to this block so that the
      // recovery call in the parent runs to its end.
      velk::testing::ScopedEnv fault("VELK_FAULT_POINT", point);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        (void)quarantine_batch_move(paths, "m", "r");
        // Reached only if the fault point never fired. _Exit skips destructors, so the child
        // cannot clean up the temporary directory that the parent still uses.
        std::_Exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      // Proves that the named step was really reached; a child that finished normally would have
      // returned 0.
      EXPECT_EQ(WEXITSTATUS(status), velk::kFaultPointExit);
    }
    // waitpid has already collected the child, so its process no longer exists and its unfinished
    // set may be recovered.
    const auto recovery = quarantine_batch_move({}, "m", "r");
    std::map<std::string, std::string> found;  // original path → where
    for (const fs::path& set : sets()) {
      EXPECT_FALSE(fs::exists(set / "intent.json")) << set << "\n" << recovery.detail;
      EXPECT_TRUE(fs::exists(set / "manifest.json")) << set << "\n" << recovery.detail;
      // The missing manifest has been reported just above; skipping avoids reading a file that is
      // not there.
      if (!fs::exists(set / "manifest.json")) continue;
      auto batch = json::decode_text<QuarantineBatch>(read_file(set / "manifest.json"));
      ASSERT_TRUE(batch);
      for (const auto& e : batch->entries) found[e.originalPath] = (set / e.quarantinedName).string();
    }
    for (const auto& [rel, content] : files) {
      // Manifests list moved items and not the files inside them, so "tree/sub/b" is looked up
      // under "tree".
      const std::string top = rel.starts_with("tree") ? "tree" : rel;
      const fs::path source = data() / rel;
      const std::string original = (data() / top).string();
      if (fs::exists(source)) {
        EXPECT_EQ(read_file(source), content) << rel;
        // Never in both places once the recovery has run.
        EXPECT_FALSE(found.count(original)) << rel << " is at its source and in a set\n" << recovery.detail;
        continue;
      }
      ASSERT_TRUE(found.count(original)) << rel << " is lost\n" << recovery.detail;
      // For tree/sub/b the relative part is "sub/b", which is appended to the stored folder. For
      // one.txt it would be ".", so the next check uses the item path itself.
      const fs::path inside = fs::path(found[original]) / fs::relative(source, data() / top);
      EXPECT_EQ(seen(top == rel ? fs::path(found[original]) : inside, fs::path(found[original]).parent_path()), content)
          << rel;
    }
  }
}

}  // namespace

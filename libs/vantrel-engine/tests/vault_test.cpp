/*
 * Runs the quarantine vault against real files in a temporary folder and checks the bytes, names,
 * modes and error texts it leaves behind. A stall moves a file into the vault, either sealed as
 * ".vault" or, as a fallback, copied plain as ".latched", and adds a ledger row; restore and purge
 * then start from a row id alone. What links these calls is on disk: the ledger, the stored
 * objects and the key file, so many tests edit one of them between two calls to reach a failure.
 * Clock, randomness, data protection and free space are replaced through scoped overrides, which
 * must be in place before the call they are meant to affect.
 */
#include "vantrel/engine/vault.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_data_protection.h"
#include "fake_file_space.h"
#include "fake_random.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/lock_file.h"
#include "velk/platform/facility.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velk::engine;
using velk::platform::ScopedOverride;
using velk::platform::testing::FakeClock;
using velk::platform::testing::FakeDataProtection;
using velk::platform::testing::FakeRandom;
using velk::testing::read_file;
using velk::testing::TempDir;
using velk::testing::write_file;

// Each test gets its own instance, so ledger, vault folder and key start fresh and no test sees
// another's rows.
class VaultTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs with empty paths. The
  // call also leaves the vault folder in place: some tests put files into it before any stall.
  void SetUp() override {
    auto p = quarantine_ledger_paths(tmp.path() / "data");
    ASSERT_TRUE(p.ok());
    paths = *p;
  }

  // Writes a source file under "files" and returns its canonical path. The vault records resolved
  // paths, so without canonical() the comparisons would fail wherever the temporary folder itself
  // lies behind a link. The name may hold a subfolder, as in "sub/doc.exe"; parents are created
  // from the full path.
  fs::path file(const std::string& name, const std::string& content) {
    const fs::path p = tmp.path() / "files" / name;
    fs::create_directories(p.parent_path());
    write_file(p, content);
    return fs::canonical(p);
  }

  // An empty digest leaves the vault to compute it from the content; a digest that differs from
  // the content sends the stall down the latch path. The second hit id holds a "|" on purpose,
  // since that is the separator of the ledger's hits column.
  static HouseholdReport report(std::string sha = {}) {
    HouseholdReport r;
    r.sha256 = std::move(sha);
    r.status = "block";
    r.score = 90;
    r.hits = {{"household.double-extension", "x.pdf.exe"}, {"intel|hash", ""}};
    return r;
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a failure the test goes on with an empty record, so later checks in it may fail as a
  // consequence.
  StallRecord stall(const fs::path& p) {
    auto r = vault_quarantine_file(paths, p, report());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : StallRecord{};
  }

  std::string ledger_text() const { return read_file(paths.ledger); }

  // Declared before the override that refers to it: members are built in this order and destroyed
  // in reverse, so the fake outlives its use. Having it as a member also means that every stall in
  // these tests keeps its key through the fake.
  FakeDataProtection dp;
  ScopedOverride<velk::platform::DataProtection> use_dp{dp};
  TempDir tmp;
  VaultPaths paths;
};

// Follows one file through the whole cycle and pins the formats on disk: object, key file and
// ledger row.
TEST_F(VaultTest, StallWritesObjectRowAndProtectedKeyThenRestoreBringsFileBack) {
  const std::string content = velk::testing::noise(5000);
  const fs::path src = file("sample.bin", content);
  const std::string sha = velk::sha256_hex(content);

  const StallRecord rec = stall(src);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(rec.original, src.string());
  // The object is named by the digest of the plain content, which is why equal files end up in one
  // object.
  EXPECT_EQ(rec.stalled, (paths.vault / (sha + ".vault")).string());
  EXPECT_EQ(rec.sha256, sha);
  EXPECT_EQ(rec.verdict, "block");
  EXPECT_EQ(rec.score, 90u);
  // 12 hex digits, a "-" and 8 more hex digits make 21 characters.
  EXPECT_EQ(rec.id.size(), 21u);

  const std::string object = read_file(rec.stalled);
  // The 36 extra bytes are 8 of magic, 12 of nonce and 16 of authentication tag, so 5000 bytes of
  // content give an object of 5036.
  ASSERT_EQ(object.size(), content.size() + 36);
  EXPECT_EQ(object.substr(0, 8), "VELKVAU1");
  // The first 64 plain bytes must not turn up anywhere in the object, which shows that the content
  // was encrypted and not just wrapped.
  EXPECT_EQ(object.find(content.substr(0, 64)), std::string::npos);

  // The key file holds the protected blob of 32 bytes, owner-only.
  const std::string key = read_file(paths.vault / ".host.key");
  EXPECT_EQ(key.size(), FakeDataProtection::kPrefix.size() + 32);
  EXPECT_EQ(key.substr(0, FakeDataProtection::kPrefix.size()), FakeDataProtection::kPrefix);
  EXPECT_EQ(velk::testing::mode_of(paths.vault / ".host.key"), 0600u);

  // Eight tab-separated columns: id, original, stored path, digest, verdict, score, hit ids, time.
  // Hit details are dropped, and the "|" inside "intel|hash" becomes "/" so that the column still
  // splits into two hits.
  EXPECT_EQ(ledger_text(), fmt::format("{}\t{}\t{}\t{}\tblock\t90\thousehold.double-extension|intel/hash\t{}\n", rec.id,
                                       src.string(), rec.stalled, sha, rec.when));
  EXPECT_EQ(paths.ledger, tmp.path() / "data" / "ledger.tsv");

  auto restored = vault_restore(paths, rec.id);
  ASSERT_TRUE(restored.ok()) << restored.error().display();
  EXPECT_EQ(restored->restoredTo, std::optional<std::string>(src.string()));
  EXPECT_EQ(read_file(src), content);
  EXPECT_FALSE(fs::exists(rec.stalled));
  // The row stays, columns unchanged; a second restore finds no stored file.
  ASSERT_EQ(read_quarantine_ledger(paths.ledger).size(), 1u);
  auto again = vault_restore(paths, rec.id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "stall file missing");
  EXPECT_EQ(vault_restore(paths, "nope").error().display(), "unknown stall id");
}

// Empty content is still sealed: 8 + 12 + 0 + 16 = 36 bytes, the smallest object that can be
// opened. The restore has to create an empty file, not treat it as nothing to do.
TEST_F(VaultTest, EmptyFileGivesThirtySixByteObjectAndRestoresEmpty) {
  const fs::path src = file("empty", "");
  const StallRecord rec = stall(src);
  EXPECT_EQ(fs::file_size(rec.stalled), 36u);
  ASSERT_TRUE(vault_restore(paths, rec.id).ok());
  ASSERT_TRUE(fs::exists(src));
  EXPECT_EQ(fs::file_size(src), 0u);
}

// Two rows point at one stored object, so the object may go only when no other open row needs it.
TEST_F(VaultTest, SameContentSharesOneObjectUntilTheLastRowIsDone) {
  const fs::path a = file("a.exe", "same bytes");
  const fs::path b = file("b.exe", "same bytes");
  const StallRecord ra = stall(a);
  // Read before the second stall, which replaces this object under the same name.
  const std::string first_object = read_file(ra.stalled);
  const StallRecord rb = stall(b);
  EXPECT_EQ(ra.stalled, rb.stalled);
  EXPECT_NE(ra.id, rb.id);
  // The later stall replaced the object with a fresh nonce.
  EXPECT_NE(read_file(rb.stalled).substr(8, 12), first_object.substr(8, 12));

  // Restoring one row leaves the object for the other, and says so.
  auto first = vault_restore(paths, ra.id);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->storedKeptForOtherRows);
  EXPECT_EQ(read_file(a), "same bytes");
  ASSERT_TRUE(fs::exists(rb.stalled));
  // The object is still on disk for the other row, yet this row is answered as missing: the answer
  // depends on the row's own state, not just on whether the file exists.
  EXPECT_EQ(vault_restore(paths, ra.id).error().display(), "stall file missing");

  // A purge of the restored row must not take the object away either.
  ASSERT_TRUE(vault_purge(paths.ledger, ra.id).ok());
  ASSERT_TRUE(fs::exists(rb.stalled));

  auto last = vault_restore(paths, rb.id);
  ASSERT_TRUE(last.ok());
  // No open row is left now, so this restore takes the object away with it.
  EXPECT_FALSE(last->storedKeptForOtherRows);
  EXPECT_EQ(read_file(b), "same bytes");
  EXPECT_FALSE(fs::exists(rb.stalled));
}

TEST_F(VaultTest, PurgeOfOneSharedRowKeepsTheObjectForTheOther) {
  const StallRecord ra = stall(file("a", "shared"));
  const StallRecord rb = stall(file("b", "shared"));
  auto purged = vault_purge(paths.ledger, rb.id);
  ASSERT_TRUE(purged.ok());
  // Reports that the purged row is done with, even though the shared object stays on disk for the
  // other row.
  EXPECT_TRUE(purged->destroyed);
  ASSERT_TRUE(fs::exists(ra.stalled));
  ASSERT_TRUE(vault_restore(paths, ra.id).ok());
  EXPECT_EQ(read_file(ra.original), "shared");
}

// A restore picks the first free name from the original, then ".restored", then ".restored.1", and
// reports the one it used in restoredTo.
TEST_F(VaultTest, RestoreBesideAnOccupiedPlaceNeverOverwrites) {
  const fs::path src = file("doc.exe", "stalled content");
  const StallRecord one = stall(src);
  write_file(src, "occupant");
  auto r1 = vault_restore(paths, one.id);
  ASSERT_TRUE(r1.ok()) << r1.error().display();
  EXPECT_EQ(r1->restoredTo, std::optional<std::string>(src.string() + ".restored"));
  EXPECT_EQ(read_file(src), "occupant");
  EXPECT_EQ(read_file(src.string() + ".restored"), "stalled content");

  // Both the place and its ".restored" sibling taken: the next free name.
  const fs::path busy = file("busy.exe", "third");
  const StallRecord three = stall(busy);
  write_file(busy, "occupant");
  write_file(busy.string() + ".restored", "earlier restore");
  auto r3 = vault_restore(paths, three.id);
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3->restoredTo, std::optional<std::string>(busy.string() + ".restored.1"));
  EXPECT_EQ(read_file(busy.string() + ".restored"), "earlier restore");
  EXPECT_EQ(read_file(busy.string() + ".restored.1"), "third");
}

// A restore must check the whole object before anything appears at the destination. Each case
// expects the source place empty and both the object and the ledger byte for byte as they were.
TEST_F(VaultTest, DamagedObjectFailsAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* error;
  };
  // Offsets follow the layout: byte 8 is the first nonce byte, byte 25 is ciphertext byte 5 (25 -
  // 20), and the last byte belongs to the tag. All three fail authentication with the same
  // message. A size of 35 is one below the 36-byte minimum, so it is refused as truncated before
  // any decryption.
  const std::vector<Case> cases = {
      {"nonce byte", [](std::string& o) { o[8] ^= 1; }, "vault decrypt failed"},
      {"ciphertext byte", [](std::string& o) { o[25] ^= 0x80; }, "vault decrypt failed"},
      {"tag byte", [](std::string& o) { o.back() ^= 1; }, "vault decrypt failed"},
      {"truncated", [](std::string& o) { o.resize(35); }, "vault truncated"},
      {"magic", [](std::string& o) { o[0] = 'X'; }, "vault magic mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Content differs per case, so each gets an object of its own and the damaged ones left in the
    // vault do not affect later rounds.
    const fs::path src = file(std::string("damaged-") + c.name, std::string("payload, damaged: ") + c.name);
    const StallRecord rec = stall(src);
    std::string object = read_file(rec.stalled);
    c.damage(object);
    write_file(rec.stalled, object);
    const std::string ledger_before = ledger_text();

    auto r = vault_restore(paths, rec.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read_file(rec.stalled), object);
    EXPECT_EQ(ledger_text(), ledger_before);
  }
}

// Pins how lenient the reader is: a line with too few columns or none is skipped, a bad number
// reads as 0, and columns past the eighth are ignored. One wrong field does not cost the row.
TEST_F(VaultTest, LedgerReadingRules) {
  write_file(paths.ledger,
             "seven\ta\tb\tc\td\t1\th\n"
             "\n"
             "id1\t/o\t/s\tsha\tblock\tninety\ta||b|\t+5\textra\tmore\r\n"
             "id2\t/o2\t/s2\tsha2\twarn\t+7\t\t99999999999999999999\n"
             "id3\t/o3\t/s3\tsha3\twarn\t4294967296\tx\t\n"
             "id4\t/o4\t/s4\tsha4\twarn\t-1\t\t18446744073709551615");
  const auto rows = read_quarantine_ledger(paths.ledger);
  // Six lines give four rows: the seven-column line and the blank one are dropped. The last row
  // counts although it has no line feed.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, "id1");
  EXPECT_EQ(rows[0].score, 0u);
  // "a||b|" splits into a, empty, b, empty, and the empty parts are dropped.
  ASSERT_EQ(rows[0].hits.size(), 2u);
  EXPECT_EQ(rows[0].hits[0].id, "a");
  EXPECT_EQ(rows[0].hits[1].id, "b");
  EXPECT_TRUE(rows[0].hits[1].detail.empty());
  EXPECT_EQ(rows[0].when, 5u);
  // A leading plus sign is accepted, so "+7" reads as 7.
  EXPECT_EQ(rows[1].score, 7u);
  EXPECT_TRUE(rows[1].hits.empty());
  // Twenty nines do not fit 64 bits, and the value falls to 0 rather than to the maximum.
  EXPECT_EQ(rows[1].when, 0u);
  EXPECT_EQ(rows[2].score, 0u);  // too large for 32 bits
  EXPECT_EQ(rows[2].when, 0u);
  EXPECT_EQ(rows[3].score, 0u);
  // The largest 64-bit value still reads exactly; one more would overflow.
  EXPECT_EQ(rows[3].when, 18446744073709551615ull);
  for (const auto& r : rows) {
    EXPECT_FALSE(r.restoredTo.has_value());
    EXPECT_FALSE(r.destroyed);
  }

  // The first line is a valid row, but the bytes ff fe are not UTF-8, and that makes the whole
  // ledger read as empty, not just the bad line. A ledger that does not exist reads the same way.
  write_file(paths.ledger, "id\t/o\t/s\tsha\tblock\t1\t\t1\n\xff\xfe\n");
  EXPECT_TRUE(read_quarantine_ledger(paths.ledger).empty());
  EXPECT_TRUE(read_quarantine_ledger(tmp.path() / "absent.tsv").empty());
}

// Tabs and line feeds would split a row, so they become spaces, and "|" in a hit id becomes "/".
// The replacement is one-way: reading the row back does not give the old characters.
TEST_F(VaultTest, RowLineKeepsColumnsWhole) {
  StallRecord r;
  r.id = "abc";
  r.original = "/a\tb\nc";
  r.stalled = "/q\tz";
  r.sha256 = "00";
  r.verdict = "block";
  r.score = 3;
  r.hits = {{"x|y", "detail"}, {"z", ""}};
  r.when = 42;
  EXPECT_EQ(ledger_row_line(r), "abc\t/a b c\t/q z\t00\tblock\t3\tx/y|z\t42\n");
}

// The restore works from the ledger's text, where the tab has become a space, so the file comes
// back under a slightly different name than the one it was stalled from.
TEST_F(VaultTest, TabInPathRestoresToThePathWithASpace) {
  const fs::path src = file("tab\tname.exe", "tabbed");
  const StallRecord rec = stall(src);
  const auto rows = read_quarantine_ledger(paths.ledger);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].original, fs::canonical(tmp.path() / "files").string() + "/tab name.exe");
  auto r = vault_restore(paths, rec.id);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(read_file(*r->restoredTo), "tabbed");
  EXPECT_EQ(fs::path(*r->restoredTo).filename(), "tab name.exe");
}

TEST_F(VaultTest, PurgeZeroesThenDeletesAndDropsTheRow) {
  const std::string content = velk::testing::noise(20000, 7);
  const StallRecord rec = stall(file("big.bin", content));
  // A second name for the object shows what the purge wrote before deleting.
  const fs::path witness = tmp.path() / "witness";
  // A hard link shares the object's data, so after the vault's own name is deleted the last bytes
  // written can still be read through this one.
  ASSERT_EQ(::link(rec.stalled.c_str(), witness.c_str()), 0);
  auto purged = vault_purge(paths.ledger, rec.id);
  ASSERT_TRUE(purged.ok()) << purged.error().display();
  EXPECT_TRUE(purged->destroyed);
  EXPECT_FALSE(fs::exists(rec.stalled));
  // All 20036 bytes are zero, header and tag included, and the length is unchanged: the object was
  // overwritten in place, not cut short first.
  EXPECT_EQ(read_file(witness), std::string(content.size() + 36, '\0'));
  EXPECT_TRUE(read_quarantine_ledger(paths.ledger).empty());
  EXPECT_EQ(vault_purge(paths.ledger, rec.id).error().display(), "unknown stall id");
}

// A row whose object is already gone cannot be restored, but a purge must still clear it, or it
// would stay in the ledger for good. The neighbouring row and its object are left alone.
TEST_F(VaultTest, PurgeOfAHandDeletedFileDropsTheRow) {
  const StallRecord keep = stall(file("keep", "keep me"));
  const StallRecord gone = stall(file("gone", "deleted by hand"));
  fs::remove(gone.stalled);
  EXPECT_EQ(vault_restore(paths, gone.id).error().display(), "stall file missing");
  auto purged = vault_purge(paths.ledger, gone.id);
  ASSERT_TRUE(purged.ok());
  const auto rows = read_quarantine_ledger(paths.ledger);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, keep.id);
  EXPECT_TRUE(fs::exists(keep.stalled));
}

// A new key could not open the objects already sealed, and writing one would hide the loss. So
// neither restore nor stall creates a key while objects are present.
TEST_F(VaultTest, LostKeyIsReportedAndNeverReplaced) {
  const StallRecord rec = stall(file("k.exe", "needs the key"));
  fs::remove(paths.vault / ".host.key");

  auto r = vault_restore(paths, rec.id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "vault key missing; stored objects cannot be decrypted");
  EXPECT_FALSE(fs::exists(paths.vault / ".host.key"));

  // With objects in the vault and no key, a stall falls back to a latched copy.
  const fs::path next = file("next.exe", "latched instead");
  const StallRecord latched = stall(next);
  // Latched copies are named by row id, not by digest, so they are not shared between rows. The
  // content is stored as it is, which is why it can be restored with no key.
  EXPECT_EQ(latched.stalled, (paths.vault / (latched.id + ".latched")).string());
  EXPECT_EQ(read_file(latched.stalled), "latched instead");
  EXPECT_EQ(latched.sha256, velk::sha256_hex("latched instead"));
  EXPECT_FALSE(fs::exists(paths.vault / ".host.key"));
  ASSERT_TRUE(vault_restore(paths, latched.id).ok());
  EXPECT_EQ(read_file(next), "latched instead");
  EXPECT_FALSE(fs::exists(latched.stalled));
}

// Here the key file exists but cannot be unwrapped. The message carries the protection's own
// reason, and the object stays for a later try.
TEST_F(VaultTest, KeyTheProtectionRefusesIsReported) {
  const StallRecord rec = stall(file("u.exe", "content"));
  dp.fail_unprotect("blob refused");
  auto r = vault_restore(paths, rec.id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "vault key unreadable: blob refused");
  EXPECT_TRUE(fs::exists(rec.stalled));
}

// The stall tries the sealed path first and the latched copy second; when both fail, the error
// names both reasons, and no ledger is created.
TEST_F(VaultTest, BothPathsFailingGiveTheCombinedMessage) {
  const fs::path missing = tmp.path() / "nowhere" / "x.exe";
  auto r = vault_quarantine_file(paths, missing, report());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            fmt::format("vault failed (missing {0}); latch failed (missing {0})", missing.string()));
  EXPECT_FALSE(fs::exists(paths.ledger));
}

// The file changed between scan and stall. The row keeps the digest that was scanned, so it does
// not describe the stored bytes, and the later restore has to succeed without comparing the two.
TEST_F(VaultTest, ReportDigestOfOtherContentTakesTheLatchPath) {
  const fs::path src = file("changed.exe", "now different");
  const std::string scanned = velk::sha256_hex("what was scanned");
  auto r = vault_quarantine_file(paths, src, report(scanned));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->sha256, scanned);
  EXPECT_EQ(fs::path(r->stalled).extension(), ".latched");
  ASSERT_TRUE(vault_restore(paths, r->id).ok());
  EXPECT_EQ(read_file(src), "now different");
}

// The first part of an id comes from the clock alone, so within one second only the random suffix
// tells rows apart.
TEST_F(VaultTest, StallsInOneSecondGetDifferentIds) {
  FakeClock clock;
  ScopedOverride<velk::platform::Clock> use_clock(clock);
  FakeRandom random(3);
  ScopedOverride<velk::platform::Random> use_random(random);

  const StallRecord first = stall(file("one", "first"));
  // The seconds are multiplied with wrap-around at 64 bits and printed as 16 hex digits, of which
  // the first 12 are kept. A standing clock gives both stalls the same 12.
  const std::string stem = fmt::format("{:016x}", velk::unix_now_secs() * 0x9E3779B97F4A7C15ull).substr(0, 12);
  ASSERT_EQ(first.id.size(), 21u);
  EXPECT_EQ(first.id.substr(0, 13), stem + "-");

  // The next draw repeats the first id's suffix (after a 12-byte nonce): the
  // id must be drawn again.
  std::vector<std::uint8_t> queued(12, 0xaa);
  auto suffix = velk::from_hex(first.id.substr(13));
  ASSERT_TRUE(suffix.has_value());
  queued.insert(queued.end(), suffix->begin(), suffix->end());
  // 16 bytes are queued: 12 for the nonce the stall draws first, then the 4 bytes behind the 8 hex
  // digits of the suffix. If a stall ever drew in another order, the collision would not be
  // staged.
  random.queue_bytes(queued);
  const StallRecord second = stall(file("two", "second"));
  EXPECT_EQ(second.id.substr(0, 13), stem + "-");
  EXPECT_NE(second.id, first.id);

  // Latched copies in the same second get their own names too.
  fs::remove(paths.vault / ".host.key");
  const StallRecord l1 = stall(file("three", "third"));
  const StallRecord l2 = stall(file("four", "fourth"));
  EXPECT_NE(l1.stalled, l2.stalled);
  EXPECT_EQ(read_file(l1.stalled), "third");
  EXPECT_EQ(read_file(l2.stalled), "fourth");
}

// A ledger row is plain text that anyone with access to the file can edit, so its stored path must
// not be enough to read or delete a file. The three paths are a rightly named file outside the
// vault, a link inside the vault that leads out, and a file inside whose name fits neither the
// row's id nor its digest.
TEST_F(VaultTest, RowsNamingFilesOutsideTheVaultAreRefused) {
  const std::string content = "victim content";
  const std::string sha = velk::sha256_hex(content);
  const fs::path victim_dir = tmp.path() / "elsewhere";
  fs::create_directories(victim_dir);
  const fs::path victim = victim_dir / (sha + ".vault");
  write_file(victim, content);
  const fs::path linked = paths.vault / (sha + ".vault");
  fs::create_symlink(victim, linked);
  const fs::path wrong_name = paths.vault / "someone-elses.latched";
  write_file(wrong_name, "not this row's");

  for (const fs::path& stalled : {victim, linked, wrong_name}) {
    SCOPED_TRACE(stalled.string());
    const std::string line =
        fmt::format("evil\t{}\t{}\t{}\tblock\t1\t\t1\n", (tmp.path() / "restored-here").string(), stalled.string(), sha);
    // Written anew in each round, so every path is tested with a ledger of exactly one row.
    write_file(paths.ledger, line);
    auto r = vault_restore(paths, "evil");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "stall file outside the vault");
    auto p = vault_purge(paths.ledger, "evil");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().display(), "stall file outside the vault");
    EXPECT_EQ(ledger_text(), line);
    EXPECT_FALSE(fs::exists(tmp.path() / "restored-here"));
  }
  EXPECT_EQ(read_file(victim), content);
  EXPECT_EQ(read_file(wrong_name), "not this row's");
}

// Since such a ledger reads as empty, adding a row could wipe out the old ones. The first change
// therefore sets the old bytes aside under a numbered name and starts a new ledger.
TEST_F(VaultTest, UnreadableLedgerIsKeptAsideBeforeTheFirstChange) {
  FakeClock clock;
  ScopedOverride<velk::platform::Clock> use_clock(clock);
  // c3 opens a two-byte UTF-8 sequence and 28 cannot continue it, so the text is invalid although
  // its first row is well formed.
  const std::string old_bytes = "row\t/a\t/b\tsha\tblock\t1\t\t1\n\xc3\x28 not utf-8\n";
  write_file(paths.ledger, old_bytes);
  const std::string aside1 = fmt::format("{}.unreadable-{}-1", paths.ledger.string(), velk::unix_now_secs());
  // Takes number 1 for this second, so the vault has to go on to number 2 and leave this one as it
  // is. The fake clock keeps the second in the name predictable.
  write_file(aside1, "an earlier one");

  // Reading and failed look-ups change nothing.
  EXPECT_TRUE(read_quarantine_ledger(paths.ledger).empty());
  EXPECT_EQ(vault_purge(paths.ledger, "row").error().display(), "unknown stall id");
  EXPECT_EQ(read_file(paths.ledger), old_bytes);

  const StallRecord rec = stall(file("new.exe", "new"));
  const std::string aside2 = fmt::format("{}.unreadable-{}-2", paths.ledger.string(), velk::unix_now_secs());
  EXPECT_EQ(read_file(aside2), old_bytes);
  EXPECT_EQ(read_file(aside1), "an earlier one");
  const auto rows = read_quarantine_ledger(paths.ledger);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, rec.id);
}

// Writing back the rows exactly as they were read must give the same text, or each rewrite would
// change the order a reader sees.
TEST_F(VaultTest, NewestRowComesFirstAndWriteRoundTrips) {
  const StallRecord a = stall(file("a", "1"));
  const StallRecord b = stall(file("b", "2"));
  auto rows = read_quarantine_ledger(paths.ledger);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, b.id);
  EXPECT_EQ(rows[1].id, a.id);
  const std::string before = ledger_text();
  ASSERT_TRUE(write_quarantine_ledger(paths.ledger, rows).ok());
  EXPECT_EQ(ledger_text(), before);
  EXPECT_TRUE(velk::LockFile::acquire(paths.ledger.string() + ".lock", "still held", 1).ok());  // released
}

// The vault key as the fake data protection keeps it: the bytes after the
// prefix, reversed.
std::string vault_key_of(const VaultPaths& paths) {
  std::string blob = read_file(paths.vault / ".host.key").substr(FakeDataProtection::kPrefix.size());
  // Reversing again undoes the fake's reversal and gives the raw 32-byte key, so the test can seal
  // independently of the vault.
  return std::string(blob.rbegin(), blob.rend());
}

TEST_F(VaultTest, ObjectsSealedInPiecesEqualTheOneShotSealAndRestoreWhole) {
  // Sizes around the 1 MiB piece: none, one short, exact, one more, several.
  for (const std::size_t size : {std::size_t{1}, std::size_t{(1u << 20) - 1}, std::size_t{1u << 20},
                                 std::size_t{(1u << 20) + 1}, std::size_t{(5u << 20) / 2}}) {
    SCOPED_TRACE(size);
    // Seeding by size gives each round different content, and with it an object of its own.
    const std::string content = velk::testing::noise(size, static_cast<unsigned>(size));
    const fs::path src = file(fmt::format("piece-{}", size), content);
    const StallRecord rec = stall(src);
    const std::string object = read_file(rec.stalled);
    ASSERT_EQ(object.size(), size + 36);
    const std::string key = vault_key_of(paths);
    ASSERT_EQ(key.size(), 32u);
    // The one-shot call writes the ciphertext followed by the 16-byte tag, so the buffer needs
    // that much extra room.
    std::string expected(size + 16, '\0');
    unsigned long long n = 0;
    // Uses the nonce stored at offset 8 of the object and no additional data. Equality therefore
    // also shows that the magic is not authenticated as part of the seal, and that objects can be
    // opened by any standard ChaCha20-Poly1305 implementation given the key.
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(
                  reinterpret_cast<unsigned char*>(expected.data()), &n,
                  reinterpret_cast<const unsigned char*>(content.data()), content.size(), nullptr, 0, nullptr,
                  reinterpret_cast<const unsigned char*>(object.data() + 8),
                  reinterpret_cast<const unsigned char*>(key.data())),
              0);
    // Offset 20 skips 8 bytes of magic and 12 of nonce. Comparing inside EXPECT_TRUE keeps a
    // mismatch from printing megabytes of binary data.
    EXPECT_TRUE(object.substr(20) == expected);  // byte for byte, tag included
    auto restored = vault_restore(paths, rec.id);
    ASSERT_TRUE(restored.ok()) << restored.error().display();
    EXPECT_TRUE(read_file(src) == content);
  }
}

// The space needed is the content plus the 36 bytes of overhead: 5035 free is one short of 5036.
// This refusal is final: the message is not the combined one, and no latched copy is tried.
TEST_F(VaultTest, TooLittleFreeSpaceRefusesTheStallAndMovesNothing) {
  const std::string content(5000, 'x');
  const fs::path src = file("large.bin", content);
  velk::platform::testing::FakeFileSpace space(content.size() + 35);
  ScopedOverride<velk::platform::FileSpace> use_space(space);
  auto r = vault_quarantine_file(paths, src, report());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "not enough free space in the vault: 5035 bytes free, 5036 needed");
  EXPECT_EQ(read_file(src), content);
  EXPECT_FALSE(fs::exists(paths.ledger));
  EXPECT_TRUE(fs::is_empty(paths.vault));

  // Exactly the needed amount is enough, so the limit is not off by one.
  space.set_free(content.size() + 36);
  EXPECT_TRUE(vault_quarantine_file(paths, src, report()).ok());
  EXPECT_FALSE(fs::exists(src));
}

// The judge must be asked about the resolved place, or a link to a folder would hide a forbidden
// one. A text returned by the judge refuses the stall and becomes its error.
TEST_F(VaultTest, TheJudgeSeesWhatWasOpenedAndALinkOnThePathIsRefused) {
  const fs::path src = file("judged.exe", "judged content");
  std::vector<fs::path> seen;
  const PlaceJudge refuse_all = [&](const fs::path& real) -> std::optional<std::string> {
    seen.push_back(real);
    return "stall target is forbidden";
  };
  // Given through a link to its folder: judged by where it really is.
  const fs::path link = tmp.path() / "files-link";
  fs::create_directory_symlink(src.parent_path(), link);
  auto r = vault_quarantine_file(paths, link / "judged.exe", report(), refuse_all);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "stall target is forbidden");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], src);
  EXPECT_EQ(read_file(src), "judged content");
  EXPECT_FALSE(fs::exists(paths.ledger));

  // A folder or file that is not what it should be when it is opened.
  const fs::path fifo = tmp.path() / "files" / "fifo";
  // An ordinary blocking open of a fifo waits for a writer, and there is none here, so a stall
  // that opened it like a regular file would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(vault_quarantine_file(paths, fifo, report()).error().display(),
            "stall refused: not a regular file: " + fs::canonical(fifo).string());
  EXPECT_TRUE(fs::exists(fifo));
}

TEST_F(VaultTest, AVaultWhosePathHoldsALinkStillWorks) {
  // Only the places outside the vault are refused for links; the vault's own
  // path may go through one (a linked home folder, say).
  fs::create_directory_symlink(tmp.path() / "data", tmp.path() / "data-link");
  const VaultPaths linked{tmp.path() / "data-link" / "quarantine", tmp.path() / "data-link" / "ledger.tsv"};
  const fs::path src = file("through-link.exe", "through a linked vault");
  auto r = vault_quarantine_file(linked, src, report());
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The extension tells the sealed path from the fallback: a latched copy would restore just as
  // well and hide a failure to seal through the link.
  EXPECT_EQ(fs::path(r->stalled).extension(), ".vault");
  ASSERT_TRUE(vault_restore(linked, r->id).ok());
  EXPECT_EQ(read_file(src), "through a linked vault");
}

// Both the sealed path and the latched copy need the ledger lock, so holding it fails both. It
// must fail before the source is removed, since a file moved without a row could not be restored
// by id.
TEST_F(VaultTest, ABusyLedgerFailsTheStallBeforeTheSourceMoves) {
  const fs::path src = file("busy.exe", "wait for the ledger");
  auto held = velk::LockFile::acquire(paths.ledger.string() + ".lock", "held by the test");
  ASSERT_TRUE(held.ok());
  auto r = vault_quarantine_file(paths, src, report());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "vault failed (vault ledger busy); latch failed (vault ledger busy)");
  EXPECT_EQ(read_file(src), "wait for the ledger");
  // Neither an object nor a temporary nor a latched copy is left.
  for (const auto& e : fs::directory_iterator(paths.vault)) EXPECT_EQ(e.path().filename(), ".host.key");
}

// Covers three attempts on one row: refused for a link, refused by the judge, then allowed. The
// first two must leave object and row intact for the third to work.
TEST_F(VaultTest, RestoreNeverGoesThroughALinkAndAsksTheJudgeAboutTheRealFolder) {
  const fs::path guarded = tmp.path() / "guarded";
  fs::create_directories(guarded);
  const fs::path src = file("sub/doc.exe", "stalled document");
  const StallRecord rec = stall(src);
  const std::string ledger_before = ledger_text();

  // The original's folder replaced by a link into a guarded folder.
  fs::rename(src.parent_path(), src.parent_path().string() + ".moved");
  fs::create_directory_symlink(guarded, src.parent_path());
  // Following the link would put the file into the guarded folder under a path that looks like the
  // original.
  auto r = vault_restore(paths, rec.id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "restore refused: link on the destination path: " + src.parent_path().string());
  EXPECT_TRUE(fs::is_empty(guarded));
  EXPECT_TRUE(fs::exists(rec.stalled));
  EXPECT_EQ(ledger_text(), ledger_before);

  // The judge is asked about the folder as named and as opened.
  fs::remove(src.parent_path());
  std::vector<fs::path> seen;
  const PlaceJudge refuse_second = [&](const fs::path& real) -> std::optional<std::string> {
    seen.push_back(real);
    if (seen.size() == 2) return "restore destination is forbidden";
    return std::nullopt;
  };
  // The folder no longer exists, so the restore creates it between the two questions. Refusing
  // only the second shows that the opened folder is judged again before anything is written into
  // it.
  auto judged = vault_restore(paths, rec.id, refuse_second);
  ASSERT_FALSE(judged.ok());
  EXPECT_EQ(judged.error().display(), "restore destination is forbidden");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], src.parent_path());
  EXPECT_EQ(seen[1], src.parent_path());
  EXPECT_TRUE(fs::is_empty(src.parent_path()));  // made, then left empty

  auto back = vault_restore(paths, rec.id, [](const fs::path&) { return std::optional<std::string>(); });
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(read_file(src), "stalled document");
  for (const auto& e : fs::directory_iterator(src.parent_path())) EXPECT_EQ(e.path(), src);  // no temporary left
}

// Stored files without a row are only listed, since they may hold the sole copy of someone's file.
// Temporaries are removed, but only when they are old enough and carry a name the vault itself
// would give.
TEST_F(VaultTest, StartUpTidyListsUnrecordedStoredFilesAndRemovesStaleTemporaries) {
  FakeClock clock;
  ScopedOverride<velk::platform::Clock> use_clock(clock);
  const StallRecord kept = stall(file("kept.exe", "recorded"));
  const std::string digest(64, 'a');
  const fs::path orphan = paths.vault / (digest + ".vault");
  const fs::path orphan_latched = paths.vault / "0123456789ab-01234567.latched";
  write_file(orphan, "sealed, never recorded");
  write_file(orphan_latched, "copied, never recorded");
  write_file(paths.vault / "notes.txt", "not ours");
  const fs::path stale = paths.vault / (digest + ".vault.tmp");
  const fs::path stale_unique = paths.vault / (digest + ".vault.0a1b2c3d.tmp");
  const fs::path fresh = paths.vault / (std::string(64, 'b') + ".vault.tmp");
  const fs::path foreign = paths.vault / "other.vault.tmp";
  for (const fs::path& p : {stale, stale_unique, fresh, foreign}) write_file(p, "partial");
  const auto now = static_cast<std::int64_t>(velk::unix_now_secs());
  // Backdates these by 120 seconds. "foreign" is old as well, so only its name, which has no
  // digest, keeps it; "fresh" has the right kind of name and is kept by its age.
  for (const fs::path& p : {stale, stale_unique, foreign}) {
    struct timespec times[2] = {{now - 120, 0}, {now - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  const VaultTidyReport tidy = vault_startup_tidy(paths);
  // The order is by name: "0" sorts before "a". Files such as notes.txt, which do not match the
  // vault's naming, are not listed.
  EXPECT_EQ(tidy.unrecorded, (std::vector<fs::path>{orphan_latched, orphan}));
  std::vector<fs::path> removed = tidy.removedTemporaries;
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{stale_unique, stale}));
  EXPECT_FALSE(tidy.ledgerBusy);
  EXPECT_TRUE(fs::exists(orphan) && fs::exists(orphan_latched) && fs::exists(kept.stalled));
  EXPECT_TRUE(fs::exists(fresh) && fs::exists(foreign));
}

// Restore temporaries lie in users' folders, so the tidy has to be stricter there. A file goes
// only if it is a stale regular file of our own user, has the exact name pattern, and belongs to a
// row whose object is still stored.
TEST_F(VaultTest, StartUpTidyRemovesOurStaleRestoreTemporariesBesideARowsDestination) {
  const StallRecord held = stall(file("held.exe", "kept in the vault"));
  const StallRecord back = stall(file("back.exe", "restored already"));
  ASSERT_TRUE(vault_restore(paths, back.id, {}).ok());
  // Leaves a row with neither object nor restored file, so a temporary of that name must stay
  // untouched.
  ASSERT_TRUE(fs::remove(back.original));
  const fs::path folder = fs::path(held.original).parent_path();
  const fs::path stale = folder / "held.exe.restoring.tmp";
  const fs::path stale_unique = folder / "held.exe.restoring.0a1b2c3d.tmp";
  const fs::path fresh = folder / "held.exe.restoring.1a2b3c4d.tmp";
  const fs::path not_hex = folder / "held.exe.restoring.0a1b2c3z.tmp";
  const fs::path no_row = folder / "other.exe.restoring.tmp";
  const fs::path object_gone = folder / "back.exe.restoring.tmp";
  const fs::path foreign = folder / "held.exe.restoring.2a2b2c2d.tmp";
  const fs::path as_folder = folder / "held.exe.restoring.3a3b3c3d.tmp";
  const fs::path as_link = folder / "held.exe.restoring.4a4b4c4d.tmp";
  for (const fs::path& p : {stale, stale_unique, fresh, not_hex, no_row, object_gone, foreign}) write_file(p, "partial");
  fs::create_directory(as_folder);
  fs::create_symlink(stale, as_link);
  const bool root = ::geteuid() == 0;
  // Only root may give a file to another user. Without root the file stays our own and is expected
  // among the removed ones below.
  if (root) ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const auto now = static_cast<std::int64_t>(velk::unix_now_secs());
  for (const fs::path& p : {stale, stale_unique, not_hex, no_row, object_gone, foreign, as_folder}) {
    struct timespec times[2] = {{now - 120, 0}, {now - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  const VaultTidyReport tidy = vault_startup_tidy(paths);
  std::vector<fs::path> removed = tidy.removedTemporaries;
  std::sort(removed.begin(), removed.end());
  // Another user's file of that name stays; without root there is none.
  std::vector<fs::path> expected{stale_unique, stale};
  if (!root) expected.push_back(foreign);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_FALSE(fs::exists(stale) || fs::exists(stale_unique));
  for (const fs::path& p : {fresh, not_hex, no_row, object_gone, as_folder}) EXPECT_TRUE(fs::exists(p)) << p;
  // Its target has been removed by now, so exists(), which follows links, would say false;
  // is_symlink looks at the link itself.
  EXPECT_TRUE(fs::is_symlink(as_link));
  if (root) EXPECT_TRUE(fs::exists(foreign));
  // What the row stands for is still there to restore.
  ASSERT_TRUE(vault_restore(paths, held.id, {}).ok());
  EXPECT_EQ(read_file(held.original), "kept in the vault");
}

// One failure in the middle must not stop the batch or shift the answers: answer i belongs to
// request i, and only the ledger skips the failed one.
TEST_F(VaultTest, ABatchAnswersEachFileInOrderAndAppendsOneRowPerFile) {
  std::vector<StallRequest> requests;
  for (int i = 0; i < 300; ++i) requests.push_back({file(fmt::format("f{:03}.bin", i), fmt::format("content {}", i)), report()});
  // Points request 7 at a file that does not exist, which leaves 299 of the 300 to succeed.
  requests[7].file = tmp.path() / "files" / "absent.bin";
  const auto answers = vault_quarantine_files(paths, requests);
  ASSERT_EQ(answers.size(), requests.size());
  EXPECT_EQ(answers[7].error().display(), "vault failed (missing " + requests[7].file.string() + "); latch failed (missing " +
                                              requests[7].file.string() + ")");
  const auto rows = read_quarantine_ledger(paths.ledger);
  ASSERT_EQ(rows.size(), requests.size() - 1);
  EXPECT_EQ(rows.front().id, answers.back()->id);  // newest first
  std::set<std::string> ids;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i == 7) continue;
    ASSERT_TRUE(answers[i].ok()) << i;
    EXPECT_EQ(answers[i]->original, requests[i].file.string());
    EXPECT_FALSE(fs::exists(requests[i].file));
    ids.insert(answers[i]->id);
  }
  // A set drops duplicates, so equal sizes mean that all 299 ids are different.
  EXPECT_EQ(ids.size(), rows.size());
  ASSERT_TRUE(vault_restore(paths, answers[299]->id).ok());
  EXPECT_EQ(read_file(requests[299].file), "content 299");
}

// Rows may come from outside this process, so a stall has to append without reordering them and
// without joining its row to a last line that lacks its line feed.
TEST_F(VaultTest, RowsWrittenElsewhereKeepTheirOrderAndPlaceWhenStallsAppend) {
  // Newest first, as an older writer or a hand left it; the last line without its line feed.
  const std::string older = "old2\t/o2\t/s2\tsha2\tblock\t1\t\t2\nold1\t/o1\t/s1\tsha1\tblock\t1\t\t1";
  write_file(paths.ledger, older);
  const StallRecord a = stall(file("a", "first"));
  auto rows = read_quarantine_ledger(paths.ledger);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, a.id);
  EXPECT_EQ(rows[1].id, "old2");
  EXPECT_EQ(rows[2].id, "old1");
  // Had the new row been glued to the unterminated line, this time field would not read as 1.
  EXPECT_EQ(rows[2].when, 1u);

  // A row another process appended (without its line feed) between two stalls here.
  const std::string before = ledger_text();
  write_file(paths.ledger, before + "other\t/o3\t/s3\tsha3\tblock\t1\t\t3");
  const StallRecord b = stall(file("b", "second"));
  rows = read_quarantine_ledger(paths.ledger);
  // Two old rows, two stalls here and the one added by hand make five, newest first: b, other, a,
  // old2, old1.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].id, b.id);
  EXPECT_EQ(rows[1].id, "other");
  EXPECT_EQ(rows[1].when, 3u);
  EXPECT_EQ(rows[2].id, a.id);
  // The earlier bytes are still the start of the ledger, so the stall only added to the end and
  // did not rewrite it.
  EXPECT_TRUE(ledger_text().starts_with(before));

  // A rewrite keeps the order too.
  ASSERT_TRUE(vault_purge(paths.ledger, "other").ok());
  rows = read_quarantine_ledger(paths.ledger);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, b.id);
  EXPECT_EQ(rows[1].id, a.id);
  EXPECT_EQ(rows[3].id, "old1");
}

}  // namespace

// The file preservation engine: consent, categories, sensitive names, the
// capped walk, hashing, copy and verify with its outcomes, folders and
// their flushing, labels, progress, and recording a run into its case.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "fault_injector.h"

#include "assurance/case_model/case_json.h"
#include "assurance/case_store/case_store.h"
#include "assurance/file_preserve/file_preserve.h"
#include "support/hash.h"
#include "support/version.h"
#include "velk/base/scoped_override.h"
#include "velk/base/time.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::assurance {
namespace {

namespace fs = std::filesystem;
using platform::FileOp;
using platform::testing::FaultInjector;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::write_file;

// An hour ahead on the real steady clock, so no walk that gets this deadline ends because of time.
// The test that installs FakeClock builds its deadlines from that clock instead, as the two need
// not agree on what now is.
std::chrono::steady_clock::time_point far_deadline() { return std::chrono::steady_clock::now() + std::chrono::hours(1); }

// A file of `size` bytes that takes no space (its content reads as zeros).
void sparse_file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  // In a void helper a failed ASSERT returns from the helper alone; the calling test goes on with
  // the file missing.
  ASSERT_TRUE(write_file(p, ""));
  fs::resize_file(p, size);
}

// Gives the expected digest of a sparse file without reading one, so the hashing under test is
// compared with an independent value. Blocks of 1 MiB are fed in turn and the last is cut to what
// remains: 2.5 MiB goes in as 1 MiB, 1 MiB and 512 KiB. A size of 0 yields the digest of empty
// input.
std::string zeros_sha256(std::uint64_t size) {
  Sha256 sha;
  const std::string block(1 << 20, '\0');
  for (std::uint64_t done = 0; done < size;) {
    // The type is spelled out because size_t and std::uint64_t can be different types, and
    // std::min could not then deduce one.
    const std::uint64_t n = std::min<std::uint64_t>(block.size(), size - done);
    sha.update(std::string_view(block.data(), n));
    done += n;
  }
  return to_hex(sha.finish());
}

std::vector<std::string> relatives(const std::vector<WalkedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.relative);
  // Folder listings come in no fixed order, so the names are sorted before they are compared. The
  // order is by unsigned byte, and expected lists must be written that way: "Taxes" before
  // "notes.txt", and names that start with a byte such as 0xC3 after ASCII ones.
  std::sort(out.begin(), out.end());
  return out;
}

// Starts each walk with an empty list and a byte count of 0, so neither cap carries over from an
// earlier call. Tests that need a shared list or counter call walk_preservation_sources directly.
std::vector<WalkedFile> walk(const fs::path& root, bool* truncated_out = nullptr,
                             WalkCancel cancel = WalkCancel::Ignore) {
  std::vector<WalkedFile> out;
  bool truncated = false;
  std::uint64_t bytes = 0;
  walk_preservation_sources(root, out, truncated, bytes, far_deadline(), cancel);
  // Written for false as well as true, so a caller can start its flag at true and see it cleared.
  if (truncated_out) *truncated_out = truncated;
  return out;
}

TEST(PreservationConsent, FalseIsRefusedWithTheFixedText) {
  EXPECT_TRUE(require_preservation_consent(true).ok());
  const Status refused = require_preservation_consent(false);
  // Must stop the test here, as the next line reads the error text of a refused status.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Explicit consent required before discovering or copying user data.");
}

// Both variables are set at first, so /profiles/u shows that USERPROFILE wins over HOME. Each
// unset then removes one choice, and the new result shows that the environment is read again on
// every call.
TEST(PreservationCategories, BaseIsUserProfileThenHomeThenWorkingFolder) {
  velk::testing::ScopedEnv env;
  env.set("USERPROFILE", "/profiles/u");
  env.set("HOME", "/home/t");
  auto cats = preservation_categories();
  ASSERT_EQ(cats.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> want = {{"desktop", "Desktop"}, {"documents", "Documents"},
                                                                 {"pictures", "Pictures"}, {"videos", "Videos"},
                                                                 {"music", "Music"},     {"downloads", "Downloads"}};
  // Compared by index, so the order of the categories is checked along with their ids and labels.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(cats[i].id, want[i].first);
    EXPECT_EQ(cats[i].label, want[i].second);
  }
  EXPECT_EQ(cats[1].path, fs::path("/profiles/u") / "Documents");
  env.unset("USERPROFILE");
  EXPECT_EQ(preservation_categories()[1].path, fs::path("/home/t") / "Documents");
  env.unset("HOME");
  // With neither variable set the path stays relative, "./Documents", and depends on the working
  // folder.
  EXPECT_EQ(preservation_categories()[1].path, fs::path(".") / "Documents");
}

TEST(SensitiveNames, FoldOnlyAsciiAndMatchWholeNames) {
  struct Case {
    std::string name;
    bool sensitive;
  };
  // The near misses carry the rules. ".keychain-db" is nothing but the suffix and still counts,
  // while "keychain-db" without its dot does not. A leading space or an added ".txt" makes
  // "cookies" a different name, and the two-byte letter in the "Mail" lookalike is not folded to
  // an ASCII i.
  const std::vector<Case> cases = {
      {".SSH", true},          {"Mail", true},           {"Photos Library.photoslibrary", true},
      {"photos library", false}, {"ID_RSA", true},       {"Cookies", true},
      {"Login Data For Account", true}, {"Work.keychain-db", true}, {".keychain-db", true},  // 12 characters
      {"keychain-db", false}, {" cookies", false},     {"cookies.txt", false},
      {"ma\xC3\xAFl", false},  {"Token_Blob.bin", true},
  };
  for (const auto& c : cases) {
    // Either check is enough, so a row does not say whether its name is caught as a file or as a
    // folder.
    EXPECT_EQ(is_sensitive_file_name(c.name) || is_sensitive_folder_name(c.name), c.sensitive) << c.name;
  }
  EXPECT_TRUE(is_excluded_preservation_path("/home/u/.SSH/config"));
  EXPECT_TRUE(is_excluded_preservation_path("/Users/accounts/Documents/a.txt"));  // above the root counts too
  EXPECT_TRUE(is_excluded_preservation_path("/x/Photos Library.photoslibrary/y"));
  EXPECT_FALSE(is_excluded_preservation_path("/x/photos library/y"));
  // The literal is split because a hex escape runs on over every hex digit, and the "a" of "ail"
  // would join it. The name is "M", the byte 0xFF, then "ail", which is not "Mail".
  EXPECT_FALSE(is_excluded_preservation_path("/x/M\xFF" "ail/y"));
}

// Gives each test an empty source folder and a fresh run folder held open by handle. Copies are
// made relative to that handle and results are read back by path, which lets a test move or
// replace what the path names while the handle stays on the same folder.
class Preserve : public ::testing::Test {
 protected:
  fs::path src() const { return tmp_.path() / "src"; }
  fs::path run() const { return tmp_.path() / "dest" / "VELK-Preserve-VELK-2030-000001"; }
  void SetUp() override {
    fs::create_directories(src());
    fs::create_directories(run().parent_path());
    // The result converts to false on success, as an error code does, so ASSERT_FALSE demands that
    // the folder was made.
    ASSERT_FALSE(platform::create_private_dir_exclusive(run()));
    // canonical() resolves links in the temp path first, so open_dir_nofollow meets none of them.
    run_dir_ = platform::open_dir_nofollow(fs::canonical(run()));
    ASSERT_TRUE(run_dir_.ok());
  }
  const platform::DirHandle& run_dir() const { return run_dir_.dir; }
  // Walks the source again and picks the file by its displayed text, so `rel` must be in escaped
  // form, with a backslash in a name written twice. The plan holds the size and names of that
  // moment; tests that change the source afterwards rely on it being out of date.
  PlannedFile plan(const std::string& rel, std::string label = "Documents") {
    auto files = walk(src());
    for (auto& f : files) {
      if (f.relative == rel) return {f, std::move(label)};
    }
    // ADD_FAILURE is used because an ASSERT cannot return from a function with a result. The test
    // is marked failed but runs on with an empty plan.
    ADD_FAILURE() << "not walked: " << rel;
    return {};
  }
  velk::testing::TempDir tmp_;
  // Declared after tmp_, so it is destroyed first and the handle goes before the temp folder does.
  platform::OpenedDir run_dir_;
};

TEST_F(Preserve, WalkSkipsSensitiveNamesLinksAndEverythingButRegularFiles) {
  // Only notes.txt may survive from this list. The system files .DS_Store and Thumbs.db are left
  // out like the sensitive names.
  for (const char* name : {"Cookies", "ID_RSA", "notes.txt", "Work.keychain-db", ".DS_Store", "Thumbs.db"}) {
    ASSERT_TRUE(write_file(src() / name, "x"));
  }
  // inbox.txt is a harmless name, so only its folder can keep it out of the list.
  ASSERT_TRUE(write_file(src() / "Mail" / "inbox.txt", "x"));
  ASSERT_TRUE(write_file(tmp_.path() / "elsewhere" / "secret.txt", "x"));
  // Both links lead outside the source. Following either would list secret.txt, whose name no rule
  // excludes.
  fs::create_directory_symlink(tmp_.path() / "elsewhere", src() / "linked-folder");
  fs::create_symlink(tmp_.path() / "elsewhere" / "secret.txt", src() / "linked-file");
  // A FIFO is neither a link nor badly named, so only the demand for a regular file keeps it out.
  ASSERT_EQ(::mkfifo((src() / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(write_file(src() / "Taxes" / "2029" / "return.pdf", "pdf"));

  bool truncated = true;
  const auto files = walk(src(), &truncated);
  EXPECT_EQ(relatives(files), (std::vector<std::string>{"Taxes/2029/return.pdf", "notes.txt"}));
  EXPECT_FALSE(truncated);
  for (const auto& f : files) {
    if (f.relative != "notes.txt") continue;
    EXPECT_EQ(f.sizeBytes, 1u);
    EXPECT_EQ(f.path, src() / "notes.txt");
    EXPECT_EQ(f.names, std::vector<fs::path>{"notes.txt"});
  }
}

TEST_F(Preserve, WalkKeepsNamesAsTheyAreAndShowsThemReversibly) {
  // On POSIX a backslash is an ordinary character, so this is one name of seven characters and not
  // a path that climbs out of the folder.
  ASSERT_TRUE(write_file(src() / "..\\..\\x", "a"));
  ASSERT_TRUE(write_file(src() / "sub" / "caf\xE9.txt", "b"));
  // Two names that are not UTF-8 and would read alike with U+FFFD, and the
  // text one of them escapes to, as a real name.
  ASSERT_TRUE(write_file(src() / "a\xFF", "ff"));
  ASSERT_TRUE(write_file(src() / "a\xFE", "fe"));
  ASSERT_TRUE(write_file(src() / "a\\xFF", "text"));
  ASSERT_TRUE(write_file(src() / "\xC3\xA9t\xC3\xA9", "utf-8"));
  const auto files = walk(src());
  // The byte 0xFF is shown as a backslash, "x" and two hex digits, while a real backslash is
  // doubled. The file whose name is literally that escape text therefore gets a different text.
  // Valid UTF-8 stays as it is.
  ASSERT_EQ(relatives(files), (std::vector<std::string>{"..\\\\..\\\\x", "a\\\\xFF", "a\\xFE", "a\\xFF",
                                                        "sub/caf\\xE9.txt", "\xC3\xA9t\xC3\xA9"}));
  for (const auto& f : files) {
    // The text has to lead back to the very names that were walked, and those names joined to the
    // root have to give the file's path.
    const auto names = names_of_relative_text(f.relative);
    ASSERT_TRUE(names) << f.relative;
    EXPECT_EQ(*names, f.names) << f.relative;
    fs::path joined = src();
    for (const auto& n : *names) joined /= n;
    EXPECT_EQ(joined, f.path);
  }
  // Every copy keeps its own name and bytes, and its manifest text is its own.
  std::vector<std::string> texts;
  for (const auto& f : files) {
    const FileOutcome o = copy_and_verify_file({f, "Documents"}, run_dir());
    ASSERT_TRUE(o.entry && o.entry->verified) << f.relative;
    texts.push_back(o.entry->relativePath);
  }
  EXPECT_EQ(read_file(run() / "Documents" / "a\xFF"), "ff");
  EXPECT_EQ(read_file(run() / "Documents" / "a\xFE"), "fe");
  EXPECT_EQ(read_file(run() / "Documents" / "a\\xFF"), "text");
  // Sorting puts equal texts side by side, so adjacent_find reaches the end only when each one is
  // unique.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
  // Four broken escapes: a lone backslash at the end, one hex digit in place of two, digits that
  // are not hex, and an unknown letter. Each gives no names at all instead of a best guess.
  for (const char* bad : {"a\\", "a\\x4", "a\\xZZ", "a\\q"}) EXPECT_FALSE(names_of_relative_text(bad)) << bad;
}

TEST_F(Preserve, WalkFileCapTakesExactlyFifteenHundred) {
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(write_file(src() / ("f" + std::to_string(i)), ""));
  bool truncated = false;
  EXPECT_EQ(walk(src(), &truncated).size(), 1500u);
  // Reaching the cap is not truncation; the flag needs a file left over, which the next 500
  // provide.
  EXPECT_FALSE(truncated);
  for (int i = 1500; i < 2000; ++i) ASSERT_TRUE(write_file(src() / ("f" + std::to_string(i)), ""));
  EXPECT_EQ(walk(src(), &truncated).size(), 1500u);
  EXPECT_TRUE(truncated);

  // The cap counts what the list already holds.
  std::vector<WalkedFile> out(1499);
  bool flag = false;
  std::uint64_t bytes = 0;
  // With 1499 entries already held there is room for one more, so just one of the 2000 files is
  // added and the flag is raised.
  walk_preservation_sources(src(), out, flag, bytes, far_deadline());
  EXPECT_EQ(out.size(), 1500u);
  EXPECT_TRUE(flag);
}

TEST_F(Preserve, WalkByteCapTakesTheFileThatCrossesItAndNothingAfter) {
  // Three sparse files of 2 GiB in one folder: the second reaches 2^32.
  for (const char* name : {"a", "b", "c"}) sparse_file(src() / name, std::uint64_t{2} << 30);
  std::vector<WalkedFile> out;
  bool truncated = false;
  std::uint64_t bytes = 0;
  walk_preservation_sources(src(), out, truncated, bytes, far_deadline());
  // Which two files are taken depends on the listing order, so only the count and the sum are
  // checked. Equal sizes make the sum certain: 2^31 + 2^31 = 2^32, the same as 4 << 30.
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(bytes, std::uint64_t{4} << 30);
  EXPECT_TRUE(truncated);

  // A counter shared with an earlier walk keeps the cap across walks.
  std::vector<WalkedFile> more;
  bool more_truncated = false;
  ASSERT_TRUE(write_file(tmp_.path() / "other" / "small", "x"));
  // `bytes` comes in at 2^32, already at the cap, so even a file of one byte is refused and the
  // walk reports truncation.
  walk_preservation_sources(tmp_.path() / "other", more, more_truncated, bytes, far_deadline());
  EXPECT_TRUE(more.empty());
  EXPECT_TRUE(more_truncated);
}

TEST_F(Preserve, WalkStopsAtTheDeadlineAndAtCancelOnlyWhenItHonoursIt) {
  ASSERT_TRUE(write_file(src() / "a.txt", "x"));
  platform::testing::FakeClock clock;
  // From here the walk reads the fake clock, which makes the deadline exact and not a matter of
  // timing.
  ScopedOverride<platform::Clock> use(clock);
  std::vector<WalkedFile> out;
  bool truncated = false;
  std::uint64_t bytes = 0;
  // The deadline equals the current time, and that already counts as passed: nothing is listed and
  // the walk counts as truncated.
  walk_preservation_sources(src(), out, truncated, bytes, clock.monotonic_now());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(truncated);

  // The request takes no handle and names no run: it is state shared by the whole process, and it
  // stays set until it is cleared.
  request_preserve_cancel();
  const auto deadline = clock.monotonic_now() + std::chrono::hours(1);
  truncated = false;
  walk_preservation_sources(src(), out, truncated, bytes, deadline, WalkCancel::Honour);
  EXPECT_TRUE(out.empty());
  // A cancelled walk does not count as truncated, so a caller that honours cancel has to ask for
  // the cancel state itself.
  EXPECT_FALSE(truncated);
  walk_preservation_sources(src(), out, truncated, bytes, deadline, WalkCancel::Ignore);
  EXPECT_EQ(out.size(), 1u) << "discovery and estimates walk regardless of a pending cancel";
  EXPECT_TRUE(preserve_cancel_requested());
  // Without this the request would still be pending for later tests in the same process.
  clear_preserve_cancel();
  EXPECT_FALSE(preserve_cancel_requested());
}

TEST_F(Preserve, HashCoversAtMostThirtyTwoMebibytes) {
  sparse_file(src() / "exact", kHashCap);
  sparse_file(src() / "big", std::uint64_t{40} << 20);
  auto exact = sha256_file(src() / "exact");
  ASSERT_TRUE(exact);
  // A file of exactly the cap is still hashed whole; the digest becomes partial only above it.
  EXPECT_TRUE(exact->fullHash);
  EXPECT_EQ(exact->sha256, zeros_sha256(kHashCap));
  auto big = sha256_file(src() / "big");
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->fullHash);
  // Both files are all zeros, so hashing the 40 MiB one up to the cap gives the digest of the file
  // that ends there.
  EXPECT_EQ(big->sha256, exact->sha256);

  EXPECT_FALSE(sha256_file(src() / "missing"));
  fs::create_symlink(src() / "exact", src() / "link");
  EXPECT_FALSE(sha256_file(src() / "link")) << "a link is not followed";
  // Nothing opens this FIFO for writing, and an ordinary blocking open for reading waits for a
  // writer. A hash that did so would hang the test.
  ASSERT_EQ(::mkfifo((src() / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(sha256_file(src() / "pipe")) << "and a FIFO is not waited on";
}

TEST_F(Preserve, VerifiedCopyIsFlushedOwnerOnlyAndItsDigestIsOfTheCopy) {
  ASSERT_TRUE(write_file(src() / "Taxes" / "return.pdf", "tax return"));
  // No fault is set, so the injector only counts the operations that pass through it.
  FaultInjector faults;
  ScopedOverride<platform::FileOpFaults> use(faults);
  int copied_calls = 0;
  // The callback runs once, after the copy is made and before it is read back. Other tests use
  // that moment to tamper with the copy.
  const FileOutcome o = copy_and_verify_file(plan("Taxes/return.pdf"), run_dir(), [&] { ++copied_calls; });
  EXPECT_EQ(copied_calls, 1);
  const fs::path target = run() / "Documents" / "Taxes" / "return.pdf";
  EXPECT_EQ(read_file(target), "tax return");
  EXPECT_EQ(mode_of(target) & 0777, 0600u);
  EXPECT_EQ(mode_of(run() / "Documents") & 0777, 0700u);
  EXPECT_EQ(mode_of(run() / "Documents" / "Taxes") & 0777, 0700u);
  // A count of 1 means the file is left with no second name, such as one from a temporary step.
  EXPECT_EQ(fs::hard_link_count(target), 1u);
  EXPECT_GE(faults.count(FileOp::Sync), 1);
  EXPECT_EQ(faults.count(FileOp::DropCache), 1);

  EXPECT_TRUE(o.copied);
  EXPECT_EQ(o.bytesCopied, 10u);
  EXPECT_FALSE(o.failed);
  EXPECT_FALSE(o.warning);
  EXPECT_FALSE(o.failureLine);
  ASSERT_TRUE(o.entry);
  // The manifest text starts with the label, so files from different sources stay apart even when
  // their relative paths are equal.
  EXPECT_EQ(o.entry->relativePath, "Documents/Taxes/return.pdf");
  EXPECT_EQ(o.entry->sizeBytes, 10u);
  EXPECT_EQ(o.entry->srcSha256, sha256_hex("tax return"));
  EXPECT_EQ(o.entry->destSha256, sha256_hex("tax return"));
  EXPECT_TRUE(o.entry->verified);
  EXPECT_TRUE(o.entry->verifiedFullHash);
  EXPECT_EQ(o.entry->error, std::nullopt);
}

TEST_F(Preserve, LargeFileVerifiesByPartialHash) {
  sparse_file(src() / "disk.img", std::uint64_t{40} << 20);
  const FileOutcome o = copy_and_verify_file(plan("disk.img"), run_dir());
  ASSERT_TRUE(o.entry);
  EXPECT_TRUE(o.entry->verified);
  EXPECT_FALSE(o.entry->verifiedFullHash);
  // The entry's error field also carries this remark on a verified copy, so a filled field does
  // not by itself mean failure. `verified` and `failed` decide that.
  EXPECT_EQ(o.entry->error, "Partial hash (file over size cap) \xE2\x80\x94 size matched.");
  EXPECT_TRUE(o.warning);
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(o.bytesCopied, std::uint64_t{40} << 20);
  // The source digest also stops at the cap, so it is the digest of the first part of the file and
  // not of all 40 MiB.
  EXPECT_EQ(o.entry->srcSha256, zeros_sha256(kHashCap));
}

// What the copy finds after it was made decides the verification rows.
TEST_F(Preserve, VerificationRowsAfterTheCopy) {
  ASSERT_TRUE(write_file(src() / "a.txt", "hello"));
  ASSERT_TRUE(write_file(tmp_.path() / "same-size", "HELLO"));
  ASSERT_TRUE(write_file(tmp_.path() / "other-size", "hello world"));
  // One way of disturbing a finished copy, with the outcome it must lead to. `after_copy` gets the
  // target's path between copy and verification, and `digests` says whether the entry should hold
  // both hashes.
  struct Case {
    std::string name;
    std::function<void(const fs::path& target)> after_copy;
    bool verified;
    std::optional<std::string> note;
    std::optional<std::string> failure;
    bool digests;
  };
  // "HELLO" has the five bytes of "hello", so only the digest can tell them apart; "hello!"
  // differs in length too. Both end in the same mismatch text.
  const std::vector<Case> cases = {
      {"changed bytes", [](const fs::path& t) { ASSERT_TRUE(write_file(t, "HELLO")); }, false,
       "Checksum mismatch after copy.", "a.txt: hash mismatch", true},
      {"changed size", [](const fs::path& t) { ASSERT_TRUE(write_file(t, "hello!")); }, false,
       "Checksum mismatch after copy.", "a.txt: hash mismatch", true},
      // A link put at the copy's name is not the copy: it is never read
      // back, so its size vouches for nothing.
      {"a link of the planned size in its place",
       [&](const fs::path& t) {
         // The copy has to go first, since a link cannot be created at a name that exists. The
         // file it points to is also five bytes long, so a check by size through the link would
         // pass.
         fs::remove(t);
         fs::create_symlink(tmp_.path() / "same-size", t);
       },
       false, "Could not verify copy.", "a.txt: verify failed", false},
      {"removed",
       [&](const fs::path& t) { fs::remove(t); },
       false, "Could not verify copy.", "a.txt: verify failed", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each row gets its own label folder, L0 to L3, because a copy fails when its target already
    // exists.
    const std::string label = "L" + std::to_string(i);
    const fs::path target = run() / label / "a.txt";
    const FileOutcome o = copy_and_verify_file(plan("a.txt", label), run_dir(), [&] { c.after_copy(target); });
    ASSERT_TRUE(o.entry) << c.name;
    // `copied` stays true when verification fails: it tells that the copy was made, not that it
    // can be relied on.
    EXPECT_TRUE(o.copied) << c.name;
    EXPECT_EQ(o.entry->verified, c.verified) << c.name;
    EXPECT_FALSE(o.entry->verifiedFullHash) << c.name;
    EXPECT_EQ(o.entry->error, c.note) << c.name;
    EXPECT_EQ(o.failureLine, c.failure) << c.name;
    EXPECT_EQ(o.failed, c.failure.has_value()) << c.name;
    EXPECT_EQ(o.warning, c.verified) << c.name;
    // A mismatch keeps both digests as evidence. When the copy cannot be read back, neither one is
    // recorded, not even that of the source.
    EXPECT_EQ(o.entry->srcSha256.has_value(), c.digests) << c.name;
    EXPECT_EQ(o.entry->destSha256.has_value(), c.digests) << c.name;
  }
}

TEST_F(Preserve, ASourceThatChangedSinceItWasListedIsNotCalledAChecksumMismatch) {
  ASSERT_TRUE(write_file(src() / "growing.log", "12345"));
  // The plan fixes the size at 5 bytes. The rewrite below makes it 10, so what is read no longer
  // fits what was listed.
  const PlannedFile planned = plan("growing.log");
  ASSERT_TRUE(write_file(src() / "growing.log", "1234567890"));  // written again before its copy
  const FileOutcome o = copy_and_verify_file(planned, run_dir());
  ASSERT_TRUE(o.entry);
  EXPECT_TRUE(o.copied);
  EXPECT_TRUE(o.failed);
  EXPECT_FALSE(o.entry->verified);
  EXPECT_EQ(o.entry->error, "The file changed while it was copied.");
  EXPECT_EQ(o.failureLine, "growing.log: changed while it was copied");
  // Both digests are of the same bytes: the copy is faithful to what was read.
  EXPECT_EQ(o.entry->srcSha256, o.entry->destSha256);
  // The entry keeps the planned size of 5, although the copy was made from the 10-byte file.
  EXPECT_EQ(o.entry->sizeBytes, 5u);
}

TEST_F(Preserve, CopiesAndTheirFoldersKeepTheSourcesModificationTimes) {
  ASSERT_TRUE(write_file(src() / "Photos" / "2019" / "beach.jpg", "jpg"));
  ASSERT_TRUE(write_file(src() / "Photos" / "2019" / "dunes.jpg", "jpg2"));
  ASSERT_TRUE(write_file(src() / "top.txt", "t"));
  // Turns Unix seconds and nanoseconds into the file clock's time, whose epoch may differ. The
  // nanoseconds passed in this test are multiples of 100, so they survive the cut to 100 ns and
  // can be compared exactly.
  const auto at = [](std::int64_t unix_seconds, std::int64_t nanos) {
    return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)) +
                                               std::chrono::nanoseconds(nanos));
  };
  fs::last_write_time(src() / "Photos" / "2019" / "beach.jpg", at(1'560'000'000, 123'456'700));
  fs::last_write_time(src() / "top.txt", at(1'000'000'000, 0));
  std::vector<PlannedFile> copied;
  for (const char* rel : {"Photos/2019/beach.jpg", "Photos/2019/dunes.jpg", "top.txt"}) {
    copied.push_back(plan(rel));
    ASSERT_TRUE(copy_and_verify_file(copied.back(), run_dir()).entry->verified) << rel;
  }
  // The folder times are set after the files were planned and copied, so keep_folder_times has to
  // read them from the source when it is called.
  fs::last_write_time(src() / "Photos" / "2019", at(1'560'000'100, 0));
  fs::last_write_time(src() / "Photos", at(1'500'000'000, 500));
  fs::last_write_time(src(), at(1'400'000'000, 0));
  // Has to follow the last copy, since creating a file in a folder updates that folder's
  // modification time. The label folder stands for the source root and takes its time.
  keep_folder_times(run_dir(), copied);

  const fs::path docs = run() / "Documents";
  EXPECT_EQ(fs::last_write_time(docs / "Photos" / "2019" / "beach.jpg"), at(1'560'000'000, 123'456'700));
  // A time as the file system wrote it is kept to the 100 ns that Windows keeps too.
  const auto kept = fs::last_write_time(docs / "Photos" / "2019" / "dunes.jpg");
  const auto original = fs::last_write_time(src() / "Photos" / "2019" / "dunes.jpg");
  // The kept time is cut down, not rounded: an original ending in 789 ns becomes 700, a difference
  // of 89. The two checks bound it between 0 and 99.
  EXPECT_LE(original - kept, std::chrono::nanoseconds(99));
  EXPECT_GE(original - kept, std::chrono::nanoseconds(0));
  EXPECT_EQ(fs::last_write_time(docs / "top.txt"), at(1'000'000'000, 0));
  EXPECT_EQ(fs::last_write_time(docs / "Photos" / "2019"), at(1'560'000'100, 0));
  EXPECT_EQ(fs::last_write_time(docs / "Photos"), at(1'500'000'000, 500));
  EXPECT_EQ(fs::last_write_time(docs), at(1'400'000'000, 0));
  // Owner-only, as the copies always were.
  EXPECT_EQ(mode_of(docs / "Photos" / "2019" / "beach.jpg") & 0777, 0600u);
  EXPECT_EQ(mode_of(docs / "Photos") & 0777, 0700u);
}

TEST_F(Preserve, ARunFolderSwappedForALinkMidRunKeepsEveryCopyInsideTheRealOne) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(write_file(src() / "sub" / ("f" + std::to_string(i)), "x"));
  const fs::path outside = tmp_.path() / "outside";
  // The outside folder has the same layout as the run, so a copy that went by path would succeed
  // there unnoticed.
  fs::create_directories(outside / "Documents" / "sub");
  const auto files = walk(src());
  // The entries are indexed below. Their order is that of the listing, so the expected texts are
  // built from the entries and not from fixed names.
  ASSERT_EQ(files.size(), 4u);
  ASSERT_TRUE(copy_and_verify_file({files[0], "Documents"}, run_dir()).entry->verified);
  // The run folder, and then its label folder, renamed away with a link to
  // another folder in its place while the run still copies.
  const fs::path moved = tmp_.path() / "moved-run";
  // After the rename the path run() names the link, but the open handle still refers to the
  // renamed folder, and the next copy must land there.
  fs::rename(run(), moved);
  fs::create_directory_symlink(outside, run());
  EXPECT_TRUE(copy_and_verify_file({files[1], "Documents"}, run_dir()).entry->verified);
  // Now the label folder itself is a link inside the real run folder. The handle does not help
  // here: the label is opened anew for each file, and that step has to refuse the link.
  fs::rename(moved / "Documents", tmp_.path() / "moved-label");
  fs::create_directory_symlink(outside / "Documents", moved / "Documents");
  const FileOutcome refused = copy_and_verify_file({files[2], "Documents"}, run_dir());
  EXPECT_TRUE(refused.failed);
  EXPECT_FALSE(refused.entry);
  EXPECT_EQ(refused.failureLine, files[2].relative + ": mkdir " +
                                     std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
  EXPECT_TRUE(fs::is_empty(outside / "Documents" / "sub"));
  // files[1] was copied after the first swap, so finding it here proves it went to the real run
  // folder and not through the link.
  EXPECT_EQ(read_file(tmp_.path() / "moved-label" / "sub" / files[1].names.back()), "x");
}

TEST_F(Preserve, SourceSwappedAfterTheWalkIsACopyFailureThatSaysSo) {
  ASSERT_TRUE(write_file(src() / "a.txt", "a"));
  ASSERT_TRUE(write_file(src() / "b.txt", "b"));
  ASSERT_TRUE(write_file(tmp_.path() / "secret", "secret"));
  // Both plans must exist before the swap. A walk made afterwards would leave out the link and the
  // FIFO, and there would be nothing to copy.
  const PlannedFile a = plan("a.txt");
  const PlannedFile b = plan("b.txt");
  fs::remove(src() / "a.txt");
  fs::create_symlink(tmp_.path() / "secret", src() / "a.txt");
  fs::remove(src() / "b.txt");
  ASSERT_EQ(::mkfifo((src() / "b.txt").c_str(), 0600), 0);

  const FileOutcome link = copy_and_verify_file(a, run_dir());
  EXPECT_FALSE(link.copied);
  EXPECT_TRUE(link.failed);
  // A failed copy still leaves an entry that holds its error, unlike a failed folder on the way,
  // which leaves none.
  ASSERT_TRUE(link.entry);
  EXPECT_EQ(link.entry->error, "source was replaced by a link since it was listed \xE2\x80\x94 not followed");
  EXPECT_EQ(link.failureLine, "a.txt: copy source was replaced by a link since it was listed \xE2\x80\x94 not followed");
  EXPECT_FALSE(link.entry->verified);
  EXPECT_EQ(link.entry->srcSha256, std::nullopt);
  // The refusal must not leave an empty target behind.
  EXPECT_FALSE(fs::exists(run() / "Documents" / "a.txt"));

  const FileOutcome fifo = copy_and_verify_file(b, run_dir());  // returns at once, never waits on the FIFO
  EXPECT_TRUE(fifo.failed);
  EXPECT_EQ(fifo.failureLine, "b.txt: copy source is no longer a regular file \xE2\x80\x94 not copied");
}

TEST_F(Preserve, AnythingAlreadyAtTheTargetOrOnItsWayFails) {
  ASSERT_TRUE(write_file(src() / "a.txt", "a"));
  ASSERT_TRUE(write_file(src() / "sub" / "b.txt", "b"));
  ASSERT_TRUE(write_file(tmp_.path() / "victim", "keep"));

  // A link at the target is neither followed nor replaced.
  fs::create_directories(run() / "Documents");
  fs::create_symlink(tmp_.path() / "victim", run() / "Documents" / "a.txt");
  const FileOutcome at_target = copy_and_verify_file(plan("a.txt"), run_dir());
  EXPECT_TRUE(at_target.failed);
  EXPECT_FALSE(at_target.copied);
  // The target must be a new name. A link there counts as an existing file, wherever it points.
  EXPECT_EQ(at_target.failureLine, "a.txt: copy " + std::make_error_code(std::errc::file_exists).message());
  EXPECT_EQ(read_file(tmp_.path() / "victim"), "keep");

  // A link in place of a folder on the way is the mkdir row: no entry.
  fs::create_directory_symlink(tmp_.path(), run() / "Documents" / "sub");
  const FileOutcome on_way = copy_and_verify_file(plan("sub/b.txt"), run_dir());
  EXPECT_TRUE(on_way.failed);
  EXPECT_FALSE(on_way.entry);
  EXPECT_EQ(on_way.failureLine,
            "sub/b.txt: mkdir " + std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
  // The link leads to the temp folder, so b.txt would have appeared here if it had been followed.
  EXPECT_FALSE(fs::exists(tmp_.path() / "b.txt"));
}

TEST_F(Preserve, FailedFlushIsACopyFailureWithTheSystemText) {
  ASSERT_TRUE(write_file(src() / "a.txt", "a"));
  FaultInjector faults;
  // The first flush fails after the bytes were written. Flushing is part of the copy, so the file
  // does not count as copied.
  faults.fail_nth(FileOp::Sync, 1, std::make_error_code(std::errc::no_space_on_device));
  ScopedOverride<platform::FileOpFaults> use(faults);
  const FileOutcome o = copy_and_verify_file(plan("a.txt"), run_dir());
  EXPECT_FALSE(o.copied);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.failureLine, "a.txt: copy " + std::make_error_code(std::errc::no_space_on_device).message());
}

TEST_F(Preserve, TargetsAreBuiltFromTheNamesInsideTheLabelFolder) {
  ASSERT_TRUE(write_file(src() / "..\\..\\x", "x"));
  const FileOutcome o = copy_and_verify_file(plan("..\\\\..\\\\x"), run_dir());
  EXPECT_TRUE(o.entry && o.entry->verified);
  EXPECT_EQ(read_file(run() / "Documents" / "..\\..\\x"), "x");

  const std::vector<fs::path> ok = {"a", "b"};
  EXPECT_EQ(*preservation_target(run(), "Documents", ok), run() / "Documents" / "a" / "b");
  // Refused are an empty list, an empty name, ".", ".." and one element that holds a slash. Any of
  // these would give a target that is not exactly one step per name below the label. The label
  // must meet the same rule.
  for (const std::vector<fs::path>& bad : std::vector<std::vector<fs::path>>{{}, {""}, {"."}, {".."}, {"a/b"}}) {
    EXPECT_FALSE(preservation_target(run(), "Documents", bad).ok());
  }
  for (const char* label : {"", ".", "..", "a/b"}) EXPECT_FALSE(preservation_target(run(), label, ok).ok()) << label;
}

TEST(PreservationLabels, LaterSourcesWithATakenLabelGetANumber) {
  std::vector<PreservationSource> sources = {
      {"Documents", "/a"}, {"Documents (2)", "/b"}, {"Documents", "/c"}, {"Documents", "/d"}, {"Pictures", "/e"}};
  // The first source keeps its label. For "/c" both "Documents" and "Documents (2)" are taken, the
  // latter by a source that came with that label, so it gets (3), and "/d" gets (4).
  make_source_labels_unique(sources);
  std::vector<std::string> labels;
  for (const auto& s : sources) labels.push_back(s.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Documents", "Documents (2)", "Documents (3)", "Documents (4)",
                                              "Pictures"}));
}

TEST_F(Preserve, LabelFoldersAndFlushReachEveryFolderOfTheRun) {
  ASSERT_TRUE(make_label_folder(run_dir(), "Documents").ok());
  ASSERT_TRUE(make_label_folder(run_dir(), "Documents").ok()) << "an existing folder is used";
  EXPECT_EQ(mode_of(run() / "Documents") & 0777, 0700u);
  fs::create_directory_symlink(tmp_.path(), run() / "Linked");
  EXPECT_FALSE(make_label_folder(run_dir(), "Linked").ok());
  EXPECT_FALSE(make_label_folder(run_dir(), "..").ok());
  // Removed so that the flush below finds only Documents and the folders under it.
  fs::remove(run() / "Linked");

  fs::create_directories(run() / "Documents" / "a" / "b");
  FaultInjector faults;
  ScopedOverride<platform::FileOpFaults> use(faults);
  ASSERT_TRUE(flush_preservation_folders(run()).ok());
  auto synced = faults.paths(FileOp::Sync);
  // The deepest folder comes first and the run folder after all it contains. The parent is last
  // because the run folder's own name is recorded there. The comparison is exact, so the order is
  // checked too.
  const std::vector<fs::path> want = {run() / "Documents" / "a" / "b", run() / "Documents" / "a",
                                      run() / "Documents", run(), run().parent_path()};
  EXPECT_EQ(synced, want);

  faults.fail_on_path(FileOp::Sync, run(), std::make_error_code(std::errc::io_error));
  const Status failed = flush_preservation_folders(run());
  ASSERT_FALSE(failed.ok());
  // The error starts with the folder that failed, so the user can tell which one was not flushed.
  EXPECT_EQ(failed.error(), run().string() + ": " + std::make_error_code(std::errc::io_error).message());
}

TEST(PreservationProgress, PayloadKeysInOrder) {
  EXPECT_EQ(preserve_progress_payload("copy", "Documents/a \"b\"", 3, 7),
            R"({"phase":"copy","detail":"Documents/a \"b\"","current":3,"total":7})");
  std::vector<std::pair<std::string, std::string>> seen;
  // The event and payload arrive as views, so the listener stores them as strings that outlive the
  // call.
  emit_preserve_progress([&](std::string_view e, std::string_view p) { seen.emplace_back(e, p); }, "verify", "x", 1,
                         2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "device-assurance-preserve-progress");
  emit_preserve_progress({}, "verify", "x", 1, 2);  // nobody listening: nothing happens
}

// Puts one saved case into a store under the temp folder, with the clock fixed at 09:15:02.250.
// `loaded_` is the case as the run first saw it; tests change or remove the stored one to show
// which of the two the recording builds on.
class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceCase c;
    c.schemaVersion = 1;
    c.caseId = "VELK-2030-000001";
    c.createdAt = "2030-03-01T09:00:00+00:00";
    c.updatedAt = c.createdAt;
    c.technician = "Ana";
    c.identity.internalKey = "acme|book|sn-1";
    c.assessmentAlgorithmVersion = "1.0.0";
    auto lock = lock_store();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(save_new_case(*lock, c).ok());
    loaded_ = c;
  }
  // A run of two files and 30 bytes. Any status but CompleteVerified has one file verified and
  // counts as truncated, and Failed adds one failure line. The gate's reasons are made from these
  // values.
  FilePreservationManifest manifest(FilePreserveStatus status) {
    PreservationRunFacts f;
    f.caseId = loaded_.caseId;
    f.status = status;
    f.startedAt = "2030-03-01T09:10:00+00:00";
    f.finishedAt = "2030-03-01T09:12:00+00:00";
    f.sourceRoots = {"/home/u/Documents", "/home/u/Pictures"};
    f.destination = "/media/usb/VELK-Preserve-VELK-2030-000001";
    f.filesPlanned = 2;
    f.filesCopied = 2;
    f.filesVerified = status == FilePreserveStatus::CompleteVerified ? 2 : 1;
    f.bytesPlanned = 30;
    f.bytesCopied = 30;
    f.truncated = status != FilePreserveStatus::CompleteVerified;
    if (status == FilePreserveStatus::Failed) f.verifyFailures = {"a.txt: hash mismatch"};
    f.consentAcknowledged = true;
    return new_preservation_manifest(std::move(f));
  }
  velk::testing::TempDir tmp_;
  // Needs tmp_, so it is declared after it. It takes effect before SetUp runs, so the case is
  // saved in the temp store.
  velk::testing::ScopedEnv env_{"OSTEL_DEVICE_ASSURANCE_ROOT", (tmp_.path() / "store").string()};
  platform::testing::FakeClock clock_{*parse_rfc3339("2030-03-01T09:15:02.250Z")};
  // Declared after clock_, so the override ends before the clock it points to is destroyed.
  ScopedOverride<platform::Clock> use_clock_{clock_};
  DeviceCase loaded_;
};

TEST_F(Recording, VerifiedRunUnlocksAndKeepsWhatOthersSavedMeanwhile) {
  // Another command changes the case while the run copies.
  {
    // The lock lives only in this block. record_preservation_result is given none, so the store
    // must be free again before it is called.
    auto lock = lock_store();
    ASSERT_TRUE(lock.ok());
    DeviceCase meanwhile = loaded_;
    meanwhile.notes = "custody note";
    meanwhile.updatedAt = "2030-03-01T09:11:00+00:00";
    ASSERT_TRUE(save_case(*lock, meanwhile).ok());
  }
  const FilePreservationManifest m = manifest(FilePreserveStatus::CompleteVerified);
  EXPECT_EQ(m.velkVersion, std::string(kProductVersion));
  EXPECT_EQ(m.algorithmVersion, "1.0.0");
  EXPECT_EQ(m.destination, "/media/usb/VELK-Preserve-VELK-2030-000001");
  // `loaded_` is deliberately out of date here: it has no notes. The note can only be in the
  // result if the stored case was read again.
  auto c = record_preservation_result(loaded_, m, "Ana", "preservation_completed");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->notes, "custody note");
  EXPECT_EQ(c->status, CaseStatus::BackupComplete);
  // This is the time of recording from the fake clock, with milliseconds and a numeric offset. The
  // run's own end, 09:12, goes to latestBackup instead.
  EXPECT_EQ(c->updatedAt, "2030-03-01T09:15:02.250+00:00");
  ASSERT_TRUE(c->filePreservation);
  EXPECT_EQ(*c->filePreservation, m);
  ASSERT_TRUE(c->preservation);
  const PreservationGateRecord& g = *c->preservation;
  EXPECT_EQ(g.outcome, PreservationOutcome::CompleteAndVerified);
  EXPECT_TRUE(g.unlocksDestructive);
  EXPECT_FALSE(g.overrideMeta);
  EXPECT_EQ(g.backupState, "filePreservation");
  EXPECT_EQ(g.summary, "VELK selected-folder preservation \xE2\x86\x92 CompleteVerified (v1.0.0)");
  EXPECT_EQ(g.recoverySummary, "Sources: /home/u/Documents, /home/u/Pictures");
  EXPECT_EQ(g.latestBackup, "2030-03-01T09:12:00+00:00");
  EXPECT_EQ(g.reasons, (std::vector<std::string>{
                           "File-level preservation complete and verified \xE2\x80\x94 2 files copied, 2 verified, "
                           "30 bytes."}));

  auto stored = load_case(loaded_.caseId);
  ASSERT_TRUE(stored.ok());
  // Compared as stored text, so what was returned and what is on disk must agree in every field
  // that is saved.
  EXPECT_EQ(store_json(*stored), store_json(*c));
  const fs::path assessments = tmp_.path() / "store" / "assessments";
  EXPECT_EQ(read_file(assessments / "VELK-2030-000001.file_preserve.json"), store_json(m));
  EXPECT_TRUE(fs::exists(assessments / "VELK-2030-000001.preservation.json"));
  const auto events = read_passport_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "preservation_completed");
  EXPECT_EQ(events[0].deviceKey, "acme|book|sn-1");
  EXPECT_EQ(events[0].summary, "File preservation \xE2\x86\x92 CompleteVerified");
  EXPECT_EQ(events[0].detail,
            "2 files / 30 bytes \xE2\x86\x92 /media/usb/VELK-Preserve-VELK-2030-000001 \xC2\xB7 unlocks=true");
  EXPECT_EQ(events[0].operatorName, "Ana");
}

TEST_F(Recording, AnyOtherStatusLeavesBackupRequiredWithItsReasons) {
  auto c = record_preservation_result(loaded_, manifest(FilePreserveStatus::Failed), "Ana", "preservation_failed");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->status, CaseStatus::BackupRequired);
  EXPECT_EQ(c->preservation->outcome, PreservationOutcome::Failed);
  EXPECT_FALSE(c->preservation->unlocksDestructive);
  // Three facts give three reasons: the counts, the truncated flag and the failure lines. The last
  // gives only their number; the lines themselves stay in the manifest.
  EXPECT_EQ(c->preservation->reasons,
            (std::vector<std::string>{
                "File-level preservation failed \xE2\x80\x94 2 files copied, 1 verified, 30 bytes.",
                "Walk or copy hit LKG caps (file/byte/time) \xE2\x80\x94 not a full user-home clone.",
                "Verify failures: 1"}));
}

TEST_F(Recording, CaseThatNoLongerLoadsFailsWithTheLoadersText) {
  // Only the stored file goes. The copy in memory is still complete, so the failure shows that
  // recording depends on the store.
  fs::remove(tmp_.path() / "store" / "cases" / "VELK-2030-000001.json");
  auto c = record_preservation_result(loaded_, manifest(FilePreserveStatus::CompleteVerified), "Ana",
                                      "preservation_completed");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "Case not found: VELK-2030-000001");
  // Loading comes before any write, so a failed recording leaves neither an event nor a manifest
  // behind.
  EXPECT_TRUE(read_passport_events().empty());
  EXPECT_FALSE(fs::exists(tmp_.path() / "store" / "assessments" / "VELK-2030-000001.file_preserve.json"));
}

}  // namespace
}  // namespace velk::assurance

// The counters file, its lock and the counting operations, in one process
// and across several.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_process_identity.h"
#include "protection/resident/resident_counts.h"
#include "protection/resident/resident_status.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"
#include "velk/base/strings.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using std::chrono::file_clock;
using velk::testing::read_file;
using velk::testing::write_file;

// A key is made of the normalised path, the size and the modification time in nanoseconds, so a
// changed file gets a new key while different spellings of one path share one.
TEST(CountsKey, NormalisesThePathAndAppendsSizeAndTime) {
  struct Case {
    std::string path, text;
  };
  // Backslashes become slashes, and a leading /private is dropped only in front of /tmp:
  // "/private/tm" and "/a/private/tmp/x" stay as they are. Letter case is kept, and the invalid
  // byte FF becomes the three bytes of the Unicode replacement character.
  const Case cases[] = {
      {"C:\\Users\\a\\x.exe", "C:/Users/a/x.exe"},
      {"/private/tmp/x", "/tmp/x"},
      {"/private/tmp", "/tmp"},
      {"/private/tm", "/private/tm"},
      {"/a/private/tmp/x", "/a/private/tmp/x"},
      {"/A/\xff.bin", "/A/\xEF\xBF\xBD.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(counts_path_text(c.path), c.text) << c.path;
  // The three parts are joined by newlines, in the order path, size, time.
  EXPECT_EQ(counts_key("C:\\x", {12, 1700000000123456789ull}), "C:/x\n12\n1700000000123456789");

  velk::testing::TempDir dir;
  const fs::path f = dir.path() / "f";
  write_file(f, "12345");
  fs::last_write_time(f, file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(
                             std::chrono::nanoseconds(1700000000123456789ll))));
  // The size is 5 for the text "12345", and the time comes back to the nanosecond, so the folder's
  // file system must store times that finely.
  EXPECT_EQ(file_identity(f), (FileIdentity{5, 1700000000123456789ull}));
  // A time before 1970 cannot be held in the unsigned value and reads as 0, while the size is
  // still reported.
  fs::last_write_time(f, file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::sys_days(std::chrono::year(1960) / 1 / 1))));
  EXPECT_EQ(file_identity(f), (FileIdentity{5, 0}));
  // Only a regular file has an identity; a folder gives none, just like a missing path.
  EXPECT_TRUE(file_identity(dir.path()).empty());
  EXPECT_TRUE(file_identity(dir.path() / "missing").empty());
}

// Gives each test its own runtime and files folders and a fake process identity. The raw text of
// the counters file and the status as written are read separately, so a test can compare what is
// on disk with what the reader makes of it.
class CountsTest : public ::testing::Test {
 protected:
  CountsTest() : use_identity_(identity_) { fs::create_directories(runtime_); }

  // Calling this again with other content makes a new version of the same path, not a second file.
  fs::path make(const std::string& name, const std::string& content = "x") {
    const fs::path p = files_ / name;
    fs::create_directories(files_);
    write_file(p, content);
    return p;
  }
  std::string counts_text() { return read_file(runtime_ / "resident-counts.json"); }
  ResidentStatus status() { return read_resident_status_as_written(runtime_); }
  // The lock is a folder and its age is its modification time. It is dated after it is created,
  // because creating it sets the time to now.
  void make_lock_aged(std::chrono::seconds age) {
    const fs::path lock = runtime_ / "resident-counts.lock";
    fs::create_directories(lock);
    fs::last_write_time(lock, file_clock::now() - age);
  }

  // The order of these members matters: both paths below are built from this folder, so it has to
  // be declared first.
  velk::testing::TempDir dir_;
  fs::path runtime_ = dir_.path() / "runtime";
  fs::path files_ = dir_.path() / "files";
  platform::testing::FakeProcessIdentity identity_;
  // Declared after the identity it refers to, so it is set up after it and taken down before it.
  platform::ScopedOverride<platform::ProcessIdentity> use_identity_;
};

// Counting the same version twice is one hit, and each count is carried over to the status file,
// which is created if it is not there.
TEST_F(CountsTest, AFileVersionCountsOnceAndTheStatusFollows) {
  const fs::path a = make("a");
  EXPECT_TRUE(count_hit(runtime_, a));
  EXPECT_FALSE(count_hit(runtime_, a));
  EXPECT_EQ(status().hit_count, 1u);
  EXPECT_EQ(read_machine_counts(runtime_).hits, std::vector<std::string>{counts_key(a, file_identity(a))});

  // The text grows from 1 to 7 bytes, so the key changes even if both writes get the same time.
  write_file(a, "changed");
  EXPECT_TRUE(count_hit(runtime_, a));
  EXPECT_EQ(status().hit_count, 2u);
  EXPECT_TRUE(status().running);  // created by the sync
  EXPECT_EQ(status().pid, identity_.pid_value);

  const std::string before = counts_text();
  // Neither a missing path nor a folder has an identity, so neither is counted, and the counters
  // file must stay the same byte for byte.
  EXPECT_FALSE(count_hit(runtime_, files_ / "missing"));
  EXPECT_FALSE(count_hit(runtime_, files_));
  EXPECT_EQ(counts_text(), before);
  // The lock must be given back after refused calls as well as successful ones.
  EXPECT_FALSE(fs::exists(runtime_ / "resident-counts.lock"));
}

// Quarantine moves the file away, so its size and time can no longer be read. The count is then
// matched to an earlier hit with the same path.
TEST_F(CountsTest, QuarantinesAreFoundThroughThePathOnceTheFileIsGone) {
  const fs::path a = make("a");
  ASSERT_TRUE(count_hit(runtime_, a));
  write_file(a, "second version");
  ASSERT_TRUE(count_hit(runtime_, a));
  // From here on, the two recorded hits are the only trace of the file's versions.
  fs::remove(a);

  EXPECT_TRUE(count_quarantine(runtime_, a));   // first version
  EXPECT_TRUE(count_quarantine(runtime_, a));   // second version, one per call
  EXPECT_FALSE(count_quarantine(runtime_, a));  // all there
  EXPECT_EQ(status().quarantined, 2u);

  // There is no file to identify and no earlier hit for the path, so there is nothing to count.
  EXPECT_FALSE(count_quarantine(runtime_, files_ / "never-seen"));

  // A file still in place is counted as a hit and a quarantine at once.
  const fs::path c = make("c");
  EXPECT_TRUE(count_quarantine(runtime_, c));
  EXPECT_FALSE(count_quarantine(runtime_, c));
  const MachineCounts counts = read_machine_counts(runtime_);
  // Two versions of the first file and one of the third make 3, in both lists.
  EXPECT_EQ(counts.hits.size(), 3u);
  EXPECT_EQ(counts.quarantined.size(), 3u);

  // A reset writes empty lists instead of removing the file, and brings the status back to zero
  // too.
  reset_machine_counts(runtime_);
  EXPECT_EQ(counts_text(), R"({"hits":[],"quarantined":[]})");
  EXPECT_EQ(status().hit_count, 0u);
  EXPECT_EQ(status().quarantined, 0u);
}

TEST_F(CountsTest, TheFileIsWrittenSortedAndReadStrictly) {
  const fs::path b = make("b", "bb");
  // Made and counted in the opposite order to their names, so that sorted output cannot come about
  // by chance.
  const fs::path a = make("a", "a");
  ASSERT_TRUE(count_hit(runtime_, b));
  ASSERT_TRUE(count_hit(runtime_, a));
  const std::string ka = counts_key(a, file_identity(a));
  const std::string kb = counts_key(b, file_identity(b));
  EXPECT_EQ(counts_text(), json::encode(MachineCounts{{ka, kb}, {}}));
  // The key's newlines are escaped in the JSON; the 2 between them is the size of the "bb" file.
  EXPECT_NE(counts_text().find("\\n2\\n"), std::string::npos);

  struct Case {
    std::string text;
    MachineCounts counts;
  };
  // Duplicates are merged, the order is sorted, unknown keys are ignored and the array form is
  // accepted. A missing key, a repeated key, text after the value, a wrong element type or an
  // empty file each give empty counts, not a partial result.
  const Case cases[] = {
      {R"({"hits":["b","a","b"],"quarantined":["q"],"other":1})", {{"a", "b"}, {"q"}}},
      {R"( [["x"],[]] )", {{"x"}, {}}},
      {R"({"hits":["a"]})", {}},
      {R"({"hits":["a"],"quarantined":[],"hits":[]})", {}},
      {R"({"hits":["a"],"quarantined":[]} [])", {}},
      {R"({"hits":[1],"quarantined":[]})", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    write_file(runtime_ / "resident-counts.json", c.text);
    EXPECT_EQ(read_machine_counts(runtime_), c.counts) << c.text;
  }
  // A file with hits but no quarantined: the next write has both keys.
  write_file(runtime_ / "resident-counts.json", R"({"hits":["old"]})");
  ASSERT_TRUE(count_hit(runtime_, make("d")));
  // The incomplete file read as empty, so "old" is not carried over and the new hit is the only
  // one.
  EXPECT_EQ(read_machine_counts(runtime_).hits.size(), 1u);
  EXPECT_NE(counts_text().find(R"("quarantined":[])"), std::string::npos);
}

// Takes a lock through three ages: too young to take over, dated in the future, and stale. Only
// the last may be taken, and only then is the file counted.
TEST_F(CountsTest, AFreshLockIsWaitedForAndAStaleOneTakenOver) {
  const fs::path a = make("a");
  make_lock_aged(std::chrono::seconds(1));  // still young when the attempts run out
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(count_hit(runtime_, a));
  // Shows that the call kept trying for most of a second and did not give up at the first refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // Without the lock nothing may be written, not even a first counters file.
  EXPECT_FALSE(fs::exists(runtime_ / "resident-counts.json"));

  fs::last_write_time(runtime_ / "resident-counts.lock", file_clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(count_hit(runtime_, a));  // dated in the future: never taken over

  // What dead holders left beside the lock goes with it once it is stale;
  // a live caller's staged lock stays.
  fs::create_directories(runtime_ / "resident-counts.lock.0123abcd" / "sub");
  // Dated after "sub" is made, because adding an entry to a folder renews the folder's own time.
  fs::last_write_time(runtime_ / "resident-counts.lock.0123abcd", file_clock::now() - std::chrono::seconds(10));
  fs::create_directories(runtime_ / "resident-counts.lock.fresh");
  // Only the modification time is moved; the 4 seconds are enough for the next call to treat the
  // lock as stale.
  fs::last_write_time(runtime_ / "resident-counts.lock", file_clock::now() - std::chrono::seconds(4));
  EXPECT_TRUE(count_hit(runtime_, a));
  EXPECT_FALSE(fs::exists(runtime_ / "resident-counts.lock"));
  EXPECT_FALSE(fs::exists(runtime_ / "resident-counts.lock.0123abcd"));
  // Returns true only if the folder was still there, and also clears it away for the listing that
  // follows.
  EXPECT_TRUE(fs::remove(runtime_ / "resident-counts.lock.fresh"));
  // Nothing of the lock's own is left beside the files.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(runtime_)) names.push_back(e.path().filename().string());
  // A directory listing comes in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"resident-counts.json", "resident-status.json"}));
}

// Plays a holder that stalls for so long that another caller takes its lock. The token tells the
// two apart, since both refer to the same folder.
TEST_F(CountsTest, AHolderWhoseLockWasTakenOverWritesNothingAndLeavesTheNewLock) {
  std::optional<CountsLock> slow = acquire_counts_lock(runtime_);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(counts_lock_held(*slow));
  // Ages the lock in place, so the test does not have to wait for it to become stale.
  fs::last_write_time(slow->folder(), file_clock::now() - std::chrono::seconds(4));
  std::optional<CountsLock> next = acquire_counts_lock(runtime_);
  ASSERT_TRUE(next);
  EXPECT_NE(next->token, slow->token);
  EXPECT_FALSE(counts_lock_held(*slow));

  // Ownership is checked at the write: a late holder must fail here, or it would put old counts
  // over those of the new holder.
  const Status lost = write_machine_counts(*slow, MachineCounts{{"slow"}, {}});
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().find("taken over"), std::string::npos);
  EXPECT_FALSE(fs::exists(runtime_ / "resident-counts.json"));
  // Releasing a lost lock must leave the folder alone, because by now it belongs to the next
  // holder.
  release_counts_lock(*slow);
  EXPECT_TRUE(counts_lock_held(*next));

  ASSERT_TRUE(write_machine_counts(*next, MachineCounts{{"next"}, {}}));
  EXPECT_EQ(read_machine_counts(runtime_).hits, std::vector<std::string>{"next"});
  release_counts_lock(*next);
  EXPECT_FALSE(fs::exists(next->folder()));
}

// A memory-backed folder when there is one: each change flushes two files
// to the disk, and on a slow disk four writers in tight loops would wait for
// one another longer than the lock's one-second budget allows.
fs::path fast_folder() {
  // With an error code the check answers false where there is no such folder and does not throw,
  // and the normal temporary folder is used.
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

TEST_F(CountsTest, FourProcessesCountingAtOnceLoseNothing) {
  // Only the shared files move to the fast folder; the children's output stays in the fixture's
  // own.
  velk::testing::TempDir fast(fast_folder());
  runtime_ = fast.path() / "runtime";
  files_ = fast.path() / "files";
  constexpr int kProcesses = 4;
  constexpr int kFiles = 200;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const fs::path out = dir_.path() / ("out-" + std::to_string(i));
    fs::create_directories(files_);
    // Each child gets its own name prefix, p0 to p3, so no two writers ever make the same file and
    // every count should be a new one.
    children.push_back(velk::testing::start_child({VELK_RESIDENT_STATE_CHILD,
                                                   {"count", runtime_.string(), files_.string(),
                                                    "p" + std::to_string(i), std::to_string(kFiles)},
                                                   velk::testing::environment_without({}),
                                                   {},
                                                   out,
                                                   {}}));
    ASSERT_GT(children.back(), 0);
  }
  // Every change a writer made is in the file at the end: nobody's write
  // undid another's. A count the Part gives up on (lock not obtained within
  // its attempts, possible when the machine is very busy) is no lost update,
  // but it must stay rare.
  std::size_t counted = 0;
  std::size_t given_up = 0;
  std::vector<std::vector<std::string>> outcomes(kProcesses);
  for (int i = 0; i < kProcesses; ++i) {
    // The output is read only after the child has ended, when all its lines have been written out.
    EXPECT_EQ(velk::testing::wait_child(children[i], std::chrono::minutes(3)), 0);
    const std::string out = read_file(dir_.path() / ("out-" + std::to_string(i)));
    for (std::string_view line : split(out, '\n')) {
      if (!line.empty()) outcomes[i].emplace_back(line);
    }
    // One line per file, in the order the files were made, so line f belongs to file f. The test
    // stops here if lines are missing, since the loops below index by that number.
    ASSERT_EQ(outcomes[i].size(), static_cast<std::size_t>(kFiles));
  }
  const MachineCounts counts = read_machine_counts(runtime_);
  for (int i = 0; i < kProcesses; ++i) {
    for (int f = 0; f < kFiles; ++f) {
      const fs::path p = files_ / ("p" + std::to_string(i) + "-" + std::to_string(f));
      // The binary search relies on the reader returning the hits sorted.
      const bool present =
          std::binary_search(counts.hits.begin(), counts.hits.end(), counts_key(p, file_identity(p)));
      if (outcomes[i][f] == "new") {
        ++counted;
        EXPECT_TRUE(present) << p;
      } else {
        // "known" would also fail here: each file is counted once, so no writer should find its
        // key already present.
        EXPECT_EQ(outcomes[i][f], "not counted") << p;
        EXPECT_FALSE(present) << p;
        ++given_up;
      }
    }
  }
  EXPECT_EQ(counts.hits.size(), counted);
  // 4 times 200 is 800 files, and a twentieth of that allows at most 40 to be given up.
  EXPECT_LE(given_up, static_cast<std::size_t>(kProcesses * kFiles / 20));
  EXPECT_EQ(status().hit_count, counted);
}

// The writer is stopped at an arbitrary moment, so the files it leaves must be complete at any
// point between two writes.
TEST_F(CountsTest, AWriterKilledBetweenWritesLeavesReadableFiles) {
  fs::create_directories(files_);
  const pid_t pid = velk::testing::start_child(
      {VELK_RESIDENT_STATE_CHILD, {"count-forever", runtime_.string(), files_.string()},
       velk::testing::environment_without({}), {}, {}, {}});
  ASSERT_GT(pid, 0);
  // Waits until the writer has counted 20 files (seconds on a loaded machine).
  for (int i = 0; i < 6000 && read_machine_counts(runtime_).hits.size() < 20; ++i) {
    // 6000 rounds of 10 ms give the writer at least a minute before the checks below fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  velk::testing::stop_child(pid);

  // Decoded directly, because the normal reader turns a broken file into empty counts and would
  // hide the damage.
  auto counts = json::decode_text<MachineCounts>(counts_text());
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_GE(counts->hits.size(), 20u);
  auto st = json::decode_text<ResidentStatus>(read_file(runtime_ / "resident-status.json"));
  ASSERT_TRUE(st) << st.error();
  // The status may lag behind if the writer died between the two files, but it must not be ahead
  // of the counters.
  EXPECT_LE(st->hit_count, counts->hits.size());

  // A lock the killed writer left behind is taken over once it is stale.
  if (fs::exists(runtime_ / "resident-counts.lock")) {
    fs::last_write_time(runtime_ / "resident-counts.lock", file_clock::now() - std::chrono::seconds(4));
  }
  const fs::path after = make("after");
  EXPECT_TRUE(count_hit(runtime_, after));
  // Exactly one more than before: taking over from the dead writer loses none of its hits.
  EXPECT_EQ(read_machine_counts(runtime_).hits.size(), counts->hits.size() + 1);
}

}  // namespace
}  // namespace velk

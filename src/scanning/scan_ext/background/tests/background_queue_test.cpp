/*
 * Drives the background queue through its public functions and checks both the outcome and the
 * JSON file on disk. The first tests replace the scanner with one that blocks until released, so
 * they can look at the queue while scans are under way. The later ones scan real files, with a
 * recording quarantine and then with the default one. The last forks processes that change the
 * same queue file at once. Workers are detached threads, so a test has to release the scanner and
 * wait for them before it reads the final state.
 */
#include "scanning/scan_ext/background/background_queue.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "protection/resident/pending_hits/pending_hits.h"
#include "scanning/av_criteria/testing/detection_doubles.h"
#include "scanning/scan_ext/settings_store.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// The largest size that is still refused: 50 times 1,048,576 bytes. One byte more is accepted.
constexpr std::uint64_t kLimit = 52'428'800;

// Holds every scan until released; counts how many run at once.
class HeldScanner final : public BackgroundScanner {
 public:
  // Waiting on the condition gives up the mutex, so further scans can enter and be counted while
  // this one is held.
  BackgroundScanOutcome scan(const fs::path& path) override {
    std::unique_lock lock(mu_);
    scanned.push_back(path);
    ++running_;
    most = std::max(most, running_);
    // One condition variable serves both the held scans and wait_running, so everyone is woken and
    // checks its own condition.
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --running_;
    return outcome;
  }
  // The flag stays set, so scans that start after this return without waiting. That lets the
  // workers drain the files still queued.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  void wait_running(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ >= n; });
  }
  // The tests read these without the mutex, while the scans are held or after the workers have
  // ended; outcome is set before the first scan starts.
  std::vector<fs::path> scanned;
  int most = 0;
  BackgroundScanOutcome outcome = BackgroundScanOutcome::Clean;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int running_ = 0;
  bool released_ = false;
};

// Notes the paths and reports success without moving anything, so the file is still in place for
// the rest of the test.
class AcceptingQuarantine final : public ThreatQuarantine {
 public:
  ThreatQuarantineResult run(const std::vector<std::string>& paths) override {
    runs.push_back(paths);
    return {true, "moved"};
  }
  std::vector<std::vector<std::string>> runs;
};

class BackgroundQueue : public velk::testing::DetectionFixture {
 protected:
  // The release must come first, or the wait would never end with a scan still held. Both come
  // before the base class cleans up, because detached workers still use the scanner and the queue
  // file.
  void TearDown() override {
    scanner_.release();
    velk::testing::wait_for_background_workers();
    DetectionFixture::TearDown();
  }
  std::string queue_text() { return read_file(background_queue_path()); }
  fs::path runtime() { return tmp_.path() / "runtime"; }

  HeldScanner scanner_;
};

TEST_F(BackgroundQueue, OnlyFilesAboveTheLimitAreOfferedAndASecondOfferWritesNothing) {
  ScopedOverride<BackgroundScanner> held(scanner_);
  const fs::path big = tmp_.path() / "big.iso";
  EXPECT_FALSE(spawn_background_scan(big, kLimit));
  EXPECT_FALSE(fs::exists(background_queue_path()));

  ASSERT_TRUE(spawn_background_scan(big, kLimit + 1));
  scanner_.wait_running(1);
  EXPECT_EQ(queue_text(), R"({"pending":[")" + big.string() + R"("]})");
  // With the file gone, any write would bring it back, so its absence after the second offer shows
  // that a path in flight is accepted without touching the queue.
  fs::remove(background_queue_path());
  EXPECT_TRUE(spawn_background_scan(big, kLimit + 1));
  EXPECT_FALSE(fs::exists(background_queue_path()));

  // Puts the entry back so that the removal after the scan has something to drop; with the file
  // missing, the same empty list would be written anyway.
  write_file(background_queue_path(), R"({"pending":[")" + big.string() + R"("]})");
  scanner_.release();
  velk::testing::wait_for_background_workers();
  EXPECT_EQ(queue_text(), R"({"pending":[]})");
  EXPECT_EQ(scanner_.scanned.size(), 1u);
}

TEST_F(BackgroundQueue, AtMostFourScansRunAndTheRestWaitListed) {
  ScopedOverride<BackgroundScanner> held(scanner_);
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(spawn_background_scan(tmp_.path() / ("f" + std::to_string(i)), kLimit + 1));
  scanner_.wait_running(4);
  // Gives a fifth scan time to start, which the count below would then show. wait_running alone
  // only proves that at least four run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(scanner_.scanned.size(), 4u);
  auto listed = background_queue_load();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 7u);
  // Waiting files are in flight: offering one again starts nothing more.
  EXPECT_TRUE(spawn_background_scan(tmp_.path() / "f6", kLimit + 1));
  scanner_.release();
  velk::testing::wait_for_background_workers();
  // Seven and not eight: the second offer of f6 returned true but queued nothing.
  EXPECT_EQ(scanner_.scanned.size(), 7u);
  EXPECT_EQ(scanner_.most, 4);
  EXPECT_TRUE(background_queue_load()->empty());
}

TEST_F(BackgroundQueue, AnInvalidQueueRefusesOffersAndResumeSaysWhy) {
  ScopedOverride<BackgroundScanner> held(scanner_);
  for (std::string_view bad : {"{}", "", "[]"}) {
    write_file(background_queue_path(), std::string(bad));
    // The same path is offered on each pass. If a refused offer left it marked as in flight, the
    // second pass would return true.
    EXPECT_FALSE(spawn_background_scan(tmp_.path() / "x", kLimit + 1)) << bad;
    ::testing::internal::CaptureStderr();
    spawn_background_resume();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("velk background scan: background queue invalid: ", 0), 0u) << err;
    // Neither the offer nor the resume may replace a queue it cannot decode, so the text must be
    // unchanged.
    EXPECT_EQ(read_file(background_queue_path()), bad);
  }
  write_file(background_queue_path(), "{}");
  ::testing::internal::CaptureStderr();
  spawn_background_resume();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "velk background scan: background queue invalid: missing field `pending`\n");
}

TEST_F(BackgroundQueue, ResumeScansWhatIsListedAndKeepsWhatCouldNotBeChecked) {
  ScopedOverride<BackgroundScanner> held(scanner_);
  scanner_.outcome = BackgroundScanOutcome::NoAccess;
  ASSERT_TRUE(background_queue_save({tmp_.path() / "a", tmp_.path() / "b"}).ok());
  // Released before the resume, so each scan returns NoAccess at once, and that outcome must leave
  // both entries listed.
  scanner_.release();
  spawn_background_resume();
  velk::testing::wait_for_background_workers();
  EXPECT_EQ(scanner_.scanned.size(), 2u);
  EXPECT_EQ(background_queue_load()->size(), 2u);
}

TEST_F(BackgroundQueue, ScanOfOneFileQueuesHitsAndQuarantinesOnlyWhenAllowed) {
  const fs::path hit = tmp_.path() / "data" / "hit.bin";
  write_file(hit, "velk-marker");
  EXPECT_EQ(background_scan_file(hit), BackgroundScanOutcome::Reported);
  auto pending = read_pending_hits(runtime());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].path, hit.string());
  EXPECT_EQ(pending[0].rule, "Marker");

  auto_quarantine(true);
  AcceptingQuarantine accepting;
  {
    ScopedOverride<ThreatQuarantine> q(accepting);
    EXPECT_EQ(background_scan_file(hit), BackgroundScanOutcome::Quarantined);
  }
  ASSERT_EQ(accepting.runs.size(), 1u);
  EXPECT_EQ(accepting.runs[0], (std::vector<std::string>{hit.string()}));

  write_file(tmp_ / "data" / "clean.bin", "nothing");
  EXPECT_EQ(background_scan_file(tmp_.path() / "data" / "clean.bin"), BackgroundScanOutcome::Clean);
  ASSERT_TRUE(scan_ext_settings_change([&](ScanExtSettings& s) -> Status {
                s.exclusion_paths = {(tmp_.path() / "data").string()};
                return {};
              }).ok());
  // The file still holds the marker and quarantine is still allowed, so this result shows that the
  // exclusion is checked before anything else.
  EXPECT_EQ(background_scan_file(hit), BackgroundScanOutcome::Excluded);

  ::testing::internal::CaptureStderr();
  // This path lies outside the excluded data folder, so the scan gets as far as trying to open it.
  EXPECT_EQ(background_scan_file(tmp_.path() / "gone.bin"), BackgroundScanOutcome::NoAccess);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "velk background scan: Couldn't check: no access: " + (tmp_.path() / "gone.bin").string() + "\n");
}

TEST_F(BackgroundQueue, AnAllowedQuarantineSetsTheFileAsideThroughTheThreatQuarantine) {
  const fs::path hit = tmp_.path() / "data" / "hit.bin";
  write_file(hit, "velk-marker");
  auto_quarantine(true);
  EXPECT_EQ(background_scan_file(hit), BackgroundScanOutcome::Quarantined);
  EXPECT_FALSE(fs::exists(hit));
  EXPECT_TRUE(read_pending_hits(runtime()).empty()) << "the hit of a file set aside no longer waits";

  // One threat-quarantine folder whose manifest names the file.
  std::vector<fs::path> folders;
  // Other entries in the quarantine root are passed over; only folders with a manifest count.
  for (const auto& e : fs::directory_iterator(tmp_.path() / "quarantine")) {
    if (e.is_directory() && fs::exists(e.path() / "manifest.json")) folders.push_back(e.path());
  }
  ASSERT_EQ(folders.size(), 1u);
  const std::string manifest = read_file(folders[0] / "manifest.json");
  EXPECT_NE(manifest.find("\"originalPath\": \"" + hit.string() + "\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"quarantinedName\": \"000_hit.bin\""), std::string::npos) << manifest;
  EXPECT_TRUE(fs::exists(folders[0] / "000_hit.bin"));
  // The decision is in the evidence ledger.
  const std::string ledger = read_file(tmp_.path() / "local" / "OSTEL" / "EvidenceLedger" / "evidence.jsonl");
  EXPECT_NE(ledger.find("remediate_quarantined"), std::string::npos) << ledger;
  // The folder name is the quarantine id, which ties the ledger entry to the files on disk.
  EXPECT_NE(ledger.find("quarantine_id=" + folders[0].filename().string()), std::string::npos) << ledger;
}

// Each of four processes removes its own 25 of 100 entries. If one saved a list it had loaded
// before another's change, removed entries would come back and the final list would not be empty.
TEST_F(BackgroundQueue, RemovalsFromSeveralProcessesLoseNothing) {
  constexpr int kEach = 25;
  std::vector<fs::path> all;
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < kEach; ++i) all.push_back(tmp_.path() / ("w" + std::to_string(w) + "-" + std::to_string(i)));
  ASSERT_TRUE(background_queue_save(all).ok());
  auto remove_own = [&](int w) {
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      // Starts as a failure so that the loop makes its first attempt. Only a busy lock is tried
      // again, up to 50 times; any other error ends the attempts at once.
      Status st = err("not tried");
      for (int attempt = 0; attempt < 50 && !st.ok(); ++attempt) {
        // The list was filled process by process, so entry 3 of process 2 is at 2 * 25 + 3 = 53.
        st = background_queue_remove(all[static_cast<std::size_t>(w * kEach + i)]);
        if (!st.ok() && st.error() != kBackgroundQueueBusy) break;
      }
      if (!st.ok()) ++failures;
    }
    return failures;
  };
  std::vector<pid_t> children;
  for (int w = 1; w < 4; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit keeps the child from running the fixture's teardown and destructors, which belong to
    // the parent that is still using the folder.
    if (pid == 0) _exit(remove_own(w) == 0 ? 0 : 1);
    children.push_back(pid);
  }
  EXPECT_EQ(remove_own(0), 0);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(queue_text(), R"({"pending":[]})");
}

}  // namespace
}  // namespace velk

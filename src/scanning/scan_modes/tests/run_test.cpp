/*
 * Runs quick, deep and extensive scans from start to end over temporary folders, then checks the
 * returned status, the hits and the schedule file left on disk. The fixture puts fakes in place of
 * the platform services and points the environment at a temporary directory, so a run takes its
 * rules from beside the fake executable and its files from the tree or the home folder. The rules
 * and the stop flag outlive a single test, so they are reset before and after each one. Small
 * helpers turn hits into comparable strings and build a zip archive in memory.
 */
#include "scanning/scan_modes/run.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "fake_folders.h"
#include "fake_process_identity.h"
#include "fake_process_table.h"
#include "fake_system_activity.h"
#include "scanning/rules/rules.h"
#include "scanning/scan_modes/schedule.h"
#include "velk/platform/clock.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::scan_modes {
namespace {

namespace fs = std::filesystem;
using platform::ScopedOverride;
using platform::testing::FakeFolders;
using platform::testing::FakeProcessIdentity;
using platform::testing::FakeSystemActivity;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;
using velk::testing::write_file;

constexpr std::string_view kOne = "VELK-ONE-MARKER!";
constexpr std::string_view kTail = "VELK-TAIL-MARKER";
constexpr std::string_view kMany = "VELK-MANY-MARKER";
constexpr int kManyRules = 50;

// The product's program folder for the whole test program, with its rules
// folder: the own-file manifest is built once per process from it.
struct ProductFolder {
  // Has to stay the first member: exe and rule_file are initialised from dir.path(), and members
  // are initialised in declaration order.
  TempDir dir;
  fs::path exe = dir.path() / "bin" / "ostel";
  fs::path rule_file = dir.path() / "bin" / "yara-rules" / "velk-test.yar";
  ProductFolder() {
    std::string rules = "rule One { strings: $a = \"" + std::string(kOne) + "\" condition: $a }\n" +
                        "rule Tail { strings: $a = \"" + std::string(kTail) + "\" condition: $a }\n";
    // These rules all look for the same text, so one file holding kMany gives 50 hits and four
    // such files give 200, the count at which a run stops.
    for (int i = 0; i < kManyRules; ++i)
      rules += "rule Many" + std::to_string(i) + " { strings: $a = \"" + std::string(kMany) + "\" condition: $a }\n";
    write_file(rule_file, rules);
    write_file(exe, "program");
  }
};

// Pads the number to three digits so that name order equals number order: 7 gives f007.bin and 42
// gives f042.bin. The min keeps the unsigned subtraction from wrapping for longer numbers: 1000
// has four digits, gets no zeros and gives f1000.bin.
std::string fmt_name(int i) {
  std::string n = std::to_string(i);
  return "f" + std::string(3 - std::min<std::size_t>(n.size(), 3), '0') + n + ".bin";
}

// The folder is created on the first call and lives until the program exits, so its paths stay
// valid from one test to the next.
ProductFolder& product() {
  static ProductFolder folder;
  return folder;
}

// Gives one "path rule" string per hit, in the order of the status, so a comparison checks the
// order of the hits too. The path carries "#" and the start of the chunk, not the place of the
// match: a marker at byte 10 of a file still reads #0.
std::vector<std::string> hit_paths(const ScanJobStatus& s) {
  std::vector<std::string> out;
  for (const auto& h : s.hits) out.push_back(h.path + " " + h.rule);
  return out;
}

// Member order matters here. tmp_ comes first because later members take their paths from it, and
// each fake stands before the override that refers to it, so the override is undone while its fake
// still exists.
class ScanModeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.executable = product().exe;
    sys_.roots = {tree()};
    // One processor is the default for these tests; the test about files checked ahead raises it
    // to 4 to get several workers.
    sys_.processors = 1;
    sys_.set_idle(true);
    fs::create_directories(tree());
    velk::testing::reset_rules_slot();
    // A run can end with this flag set, as the findings limit shows, and a flag left set would
    // stop the next test's run after its first file.
    scan_mode_stop_requested() = false;
  }
  void TearDown() override {
    velk::testing::reset_rules_slot();
    scan_mode_stop_requested() = false;
  }
  fs::path tree() const { return tmp_.path() / "tree"; }
  // This is where a run keeps its checkpoint, under the LOCALAPPDATA value set below. The two must
  // change together, or the tests would look for the file in the wrong place.
  fs::path schedule() const { return tmp_.path() / "local" / "VELK" / "scan-modes" / "scan-mode-schedule.json"; }

  TempDir tmp_;
  FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> use_identity_{identity_};
  FakeSystemActivity sys_;
  ScopedOverride<platform::SystemActivity> use_sys_{sys_};
  platform::testing::FakeProcessTable processes_;  // no running programs to sweep
  ScopedOverride<platform::ProcessTable> use_processes_{processes_};
  FakeFolders folders_{tmp_.path() / "fake"};
  ScopedOverride<platform::Folders> use_folders_{folders_};
  // These variables keep a run out of the real user's folders. Quick scans find their files in
  // Downloads under the HOME given here.
  ScopedEnv local_{"LOCALAPPDATA", (tmp_.path() / "local").string()};
  ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  ScopedEnv profile_{"USERPROFILE", std::nullopt};
  ScopedEnv roaming_{"APPDATA", std::nullopt};
  ScopedEnv scan_ext_{"VELK_SCAN_EXT_DIR", (tmp_.path() / "scan-ext").string()};
};

TEST_F(ScanModeRunTest, WithoutRulesEveryModeEndsAtOnce) {
  identity_.executable = tmp_.path() / "elsewhere" / "bin" / "ostel";  // no rules folder beside it
  write_file(tree() / "a.bin", kOne);
  for (ScanMode mode : {ScanMode::Quick, ScanMode::Deep, ScanMode::Extensive}) {
    const ScanJobStatus s = run_scan_mode(mode, false, true);
    EXPECT_EQ(s.mode, mode_word(mode));
    EXPECT_EQ(s.phase, "finished");
    EXPECT_EQ(s.messageCode, "rules_unavailable");
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.filesScanned + s.checkpointFiles, 0u);
    // The returned status and the stored snapshot must agree; comparing the JSON covers the
    // encoded fields in one step.
    EXPECT_EQ(scan_job_status_json(scan_mode_status_snapshot()), scan_job_status_json(s));
  }
  // A run that ends for lack of rules leaves no checkpoint behind, so no schedule file is created.
  EXPECT_FALSE(fs::exists(schedule()));
}

// An empty list of roots is reported as not_started, which keeps it apart from a scan that
// finished and found nothing.
TEST_F(ScanModeRunTest, NoDrivesMeansNotStarted) {
  sys_.roots.clear();
  const ScanJobStatus s = run_scan_mode(ScanMode::Extensive, false, true);
  EXPECT_EQ(s.mode, "extensive");
  EXPECT_EQ(s.phase, "not_started");
  EXPECT_EQ(s.messageCode, "no_drives");
}

TEST_F(ScanModeRunTest, DeepReadsInOverlappingChunks) {
  // 1,048,577 bytes: chunks at 0 and 983,040; the tail marker ends on the
  // last byte, so only the second chunk holds it whole.
  std::string big(1'048'577, 'x');
  // At byte 10 this marker lies in the first chunk only, so it is reported once. The tail marker
  // takes bytes 1,048,561 to 1,048,576, and the first chunk ends one byte short of it.
  big.replace(10, kOne.size(), kOne);
  big.replace(big.size() - kTail.size(), kTail.size(), kTail);
  write_file(tree() / "a-big.bin", big);
  // Exactly 1,048,576 bytes fit in one chunk, so the tail marker is found at #0 and no second
  // chunk reports it again.
  std::string exact(1'048'576, 'y');
  exact.replace(exact.size() - kTail.size(), kTail.size(), kTail);
  write_file(tree() / "b-exact.bin", exact);
  write_file(tree() / "c-empty.bin", "");
  fs::create_directories(tmp_.path() / "outside");
  write_file(tmp_.path() / "outside" / "hidden.bin", kOne);
  // The walk must not follow a linked directory: hidden.bin would otherwise add a fourth file and
  // another hit for rule One.
  fs::create_directory_symlink(tmp_.path() / "outside", tree() / "d-link");

  const ScanJobStatus s = run_scan_mode(ScanMode::Deep, false, true);
  EXPECT_EQ(s.phase, "finished");
  EXPECT_EQ(s.messageCode, "deep_finished");
  EXPECT_EQ(hit_paths(s), (std::vector<std::string>{(tree() / "a-big.bin").string() + "#0 One",
                                                    (tree() / "a-big.bin").string() + "#983040 Tail",
                                                    (tree() / "b-exact.bin").string() + "#0 Tail"}));
  EXPECT_EQ(s.filesScanned, 3u);
  // The overlap is not counted twice. The second chunk of a-big.bin rereads 65,536 bytes, yet the
  // total is just the two file sizes, 2,097,153; the empty file adds a file but no bytes.
  EXPECT_EQ(s.bytesStreamed, 1'048'577u + 1'048'576u);
  EXPECT_EQ(s.checkpointFiles, 3u);
  EXPECT_TRUE(s.skipLines.empty());
  EXPECT_GT(sys_.processLowered, 0);  // deep runs always pace at lowered priority

  // A finished deep run leaves its checkpoint in the file, unlike a finished extensive run, which
  // clears it.
  const ScheduleFile file = scan_schedule_load(schedule());
  ASSERT_TRUE(file.checkpoint.has_value());
  EXPECT_EQ(file.checkpoint->mode, "deep");
  EXPECT_EQ(file.checkpoint->filesCompleted, 3u);
  EXPECT_FALSE(file.lastRunYmd.has_value());  // only the extensive end sets it
}

TEST_F(ScanModeRunTest, QuickStopsAtEightyFiles) {
  for (int i = 0; i < 100; ++i) write_file(tmp_.path() / "home" / "Downloads" / fmt_name(i), "clean");
  // By name 0-sub sorts ahead of f000.bin, and its file holds a marker, so the empty hit list
  // below also shows that the folder was not entered.
  write_file(tmp_.path() / "home" / "Downloads" / "0-sub" / "deeper.bin", kOne);  // below the depth limit
  const ScanJobStatus s = run_scan_mode(ScanMode::Quick, false, false);
  EXPECT_EQ(s.phase, "finished");
  EXPECT_EQ(s.messageCode, "quick_finished");
  EXPECT_EQ(s.filesScanned, 80u);
  EXPECT_EQ(s.checkpointFiles, 80u);
  EXPECT_TRUE(s.hits.empty());
  EXPECT_EQ(sys_.processLowered, 0);  // quick runs never lower it
}

TEST_F(ScanModeRunTest, TheTwoHundredthHitStopsTheRun) {
  // Files f000 to f002 bring 150 hits and f003 brings the 200th. That file is then listed as not
  // checked, so 3 files count as scanned while the checkpoint moves on to 4; f004 and f005 are not
  // reached.
  for (int i = 0; i < 6; ++i) write_file(tmp_.path() / "home" / "Downloads" / fmt_name(i), kMany);
  const ScanJobStatus s = run_scan_mode(ScanMode::Quick, false, false);
  EXPECT_EQ(s.phase, "limit_reached");
  EXPECT_EQ(s.messageCode, "findings_limit");
  EXPECT_EQ(s.hits.size(), 200u);
  EXPECT_EQ(s.filesScanned, 3u);
  EXPECT_EQ(s.checkpointFiles, 4u);
  EXPECT_EQ(s.skipLines,
            std::vector<std::string>{"Couldn't check file contents (" +
                                     (tmp_.path() / "home" / "Downloads" / fmt_name(3)).string() + ")"});
  // The run raises the shared stop flag itself when the list is full.
  EXPECT_TRUE(scan_mode_stop_requested());
}

TEST_F(ScanModeRunTest, StoppedExtensiveRunResumesAndSaysWhatItSkipped) {
  for (const char* n : {"a.bin", "b.bin", "c.bin"}) write_file(tree() / n, std::string(n) + std::string(kOne));
  // run_scan_mode does not clear a flag set beforehand, and it still completes one file before it
  // obeys, so the checkpoint says 1 and not 0.
  scan_mode_stop_requested() = true;  // the cancel command
  const ScanJobStatus stopped = run_scan_mode(ScanMode::Extensive, false, true);
  EXPECT_EQ(stopped.phase, "stopped");
  EXPECT_EQ(stopped.messageCode, "stopped");
  EXPECT_EQ(stopped.checkpointFiles, 1u);
  ScheduleFile file = scan_schedule_load(schedule());
  ASSERT_TRUE(file.checkpoint.has_value());
  EXPECT_EQ(file.checkpoint->mode, "extensive");
  EXPECT_EQ(file.checkpoint->filesCompleted, 1u);

  // Another mode's resume does not take the extensive checkpoint over.
  scan_mode_stop_requested() = false;
  // All three files are scanned although resume is true, because the stored checkpoint belongs to
  // the extensive mode.
  EXPECT_EQ(run_scan_mode(ScanMode::Deep, true, true).filesScanned, 3u);
  // The deep run has saved a checkpoint of its own, so the extensive one is written again by hand,
  // this time with a skip line from the interrupted run.
  file.checkpoint = Checkpoint{"extensive", 1, 0, {"Couldn't check file contents (/earlier)"}};
  ASSERT_TRUE(scan_schedule_save(schedule(), file).ok());

  const ScanJobStatus resumed = run_scan_mode(ScanMode::Extensive, true, true);
  EXPECT_EQ(resumed.phase, "finished");
  EXPECT_EQ(resumed.messageCode, "extensive_finished");
  // The counts cover this run only: a.bin was done before, which leaves b.bin and c.bin. Its hit
  // is not reported again either.
  EXPECT_EQ(resumed.filesScanned, 2u);
  EXPECT_EQ(resumed.checkpointFiles, 2u);
  // Lines carried over from the checkpoint come first, followed by the note on how many files were
  // passed over; for a count of 1 it says "file", not "files".
  EXPECT_EQ(resumed.skipLines, (std::vector<std::string>{"Couldn't check file contents (/earlier)",
                                                         "Skipped 1 file already checked by the interrupted scan"}));
  EXPECT_EQ(hit_paths(resumed), (std::vector<std::string>{(tree() / "b.bin").string() + "#0 One",
                                                          (tree() / "c.bin").string() + "#0 One"}));
  file = scan_schedule_load(schedule());
  // Reaching the end of an extensive run drops the checkpoint and records the day, ten characters
  // in the form 2026-12-01.
  EXPECT_FALSE(file.checkpoint.has_value());
  ASSERT_TRUE(file.lastRunYmd.has_value());
  EXPECT_EQ(file.lastRunYmd->size(), 10u);
}

TEST_F(ScanModeRunTest, ProgressWordsAndTheResumedCheckpointCount) {
  struct Case {
    ScanMode mode;
    GateState gate;
    bool idleUnknown;
    std::string phase, code;
  };
  // For the extensive mode the words follow the gate. A throttled gate reads as backed_off when
  // the idle state is known, and as throttled when it is not.
  const std::vector<Case> cases = {
      {ScanMode::Quick, GateState::NotStarted, false, "running", "quick_running"},
      {ScanMode::Deep, GateState::NotStarted, false, "running", "deep_running"},
      {ScanMode::Extensive, GateState::Running, false, "running", "extensive_running"},
      {ScanMode::Extensive, GateState::Throttled, false, "backed_off", "extensive_backed_off"},
      {ScanMode::Extensive, GateState::Throttled, true, "throttled", "extensive_throttled_idle_unknown"},
  };
  for (const Case& c : cases) {
    RunContext run;
    run.mode = c.mode;
    run.gate.state = c.gate;
    run.gate.idleUnknown = c.idleUnknown;
    run.lastIdleSample = platform::clock().monotonic_now();  // no new sample now
    // The status counts the files of this run, 2, while the saved checkpoint counts from the start
    // of the interrupted one: 1,000 + 2 = 1,002. Mixing the two up would make the next resume skip
    // the wrong number of files.
    run.resumeBase = 1'000;
    run.resumeSkipped = 1'000;
    BatchTotals totals;
    totals.filesCompleted = 2;
    totals.filesScanned = 2;
    // The same line given twice must appear once, both in the status and in the checkpoint.
    totals.couldNotCheckLines = {"line", "line"};
    report_batch_progress(run, totals);
    // The schedule file is read back only after this call has completed the checkpoint.
    finish_checkpoint(run);
    const ScanJobStatus s = scan_mode_status_snapshot();
    EXPECT_EQ(s.mode, mode_word(c.mode));
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.messageCode, c.code);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.checkpointFiles, 2u);
    const std::vector<std::string> lines = {"Skipped 1000 files already checked by the interrupted scan", "line"};
    EXPECT_EQ(s.skipLines, lines);
    const ScheduleFile file = scan_schedule_load(schedule());
    ASSERT_TRUE(file.checkpoint.has_value());
    EXPECT_EQ(*file.checkpoint, (Checkpoint{std::string(mode_word(c.mode)), 1'002, 0, lines}));
  }
}

// A zip archive built by hand: each member stored (method 0) or raw-deflated.
struct ZipMember {
  std::string name;
  std::string data;
  bool deflate;
};

// Writes the low 16 bits with the low byte first, as zip fields need; higher bits are dropped.
// put32 builds on it, so 0x04034b50 comes out as the bytes 50 4b 03 04.
void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// Compresses in a single call. The negative window bits make zlib leave out its own header and
// checksum, which zip members must not have. deflateBound gives a buffer large enough for Z_FINISH
// to end at once, and the resize then cuts it to the bytes really written.
std::string raw_deflate(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Each pass appends a local header and body to zip and a matching record to central, which goes in
// after the last member, followed by the end record. Sizes and offsets are 32 bits and the member
// count 16 bits, so this suits small archives only.
std::string build_zip(const std::vector<ZipMember>& members) {
  std::string zip, central;
  for (const auto& m : members) {
    const std::string body = m.deflate ? raw_deflate(m.data) : m.data;
    // The checksum is taken over the unpacked data, also for a deflated member, because a reader
    // checks it after unpacking.
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                                                      static_cast<uInt>(m.data.size())));
    // Taken before the header is appended, since the central record must point at the start of
    // that header; for the first member it is 0.
    const auto offset = static_cast<std::uint32_t>(zip.size());
    put32(zip, 0x04034b50);
    put16(zip, 20);
    put16(zip, 0);
    put16(zip, m.deflate ? 8 : 0);
    put32(zip, 0);
    put32(zip, crc);
    put32(zip, static_cast<std::uint32_t>(body.size()));
    put32(zip, static_cast<std::uint32_t>(m.data.size()));
    put16(zip, static_cast<std::uint32_t>(m.name.size()));
    put16(zip, 0);
    zip += m.name + body;
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, m.deflate ? 8 : 0);
    put32(central, 0);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(body.size()));
    put32(central, static_cast<std::uint32_t>(m.data.size()));
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += m.name;
  }
  // Must be read before central is appended, or the end record would point past the directory.
  const auto cd_start = static_cast<std::uint32_t>(zip.size());
  zip += central;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  // The count is written twice, for this disk and for the whole archive; a single-disk archive has
  // the same number in both.
  put16(zip, static_cast<std::uint32_t>(members.size()));
  put16(zip, static_cast<std::uint32_t>(members.size()));
  put32(zip, static_cast<std::uint32_t>(central.size()));
  put32(zip, cd_start);
  put16(zip, 0);
  return zip;
}

TEST_F(ScanModeRunTest, ExtensiveLooksInsideArchivesAndRefusesBombs) {
  // About 1,000 deflated bytes that would inflate to 1,000,000.
  const std::string bomb(1'000'000, '\0');
  // Makes sure the member really packs better than 100 to 1, so the refusal below is not tested
  // with a harmless ratio.
  ASSERT_LT(raw_deflate(bomb).size() * 100, bomb.size());
  const fs::path zip = tree() / "bundle.zip";
  write_file(zip, build_zip({{"inner.txt", "xx" + std::string(kOne), false}, {"bomb.bin", bomb, true}}));
  const ScanJobStatus s = run_scan_mode(ScanMode::Extensive, false, true);
  EXPECT_EQ(s.phase, "finished");
  // The bomb costs one refusal and one skip line, yet inner.txt in the same archive is still
  // checked. The archive counts as a single scanned file.
  EXPECT_EQ(s.archiveRefusals, 1u);
  EXPECT_EQ(s.filesScanned, 1u);
  EXPECT_EQ(s.skipLines, std::vector<std::string>{"Archive could not be safely unpacked (" + zip.string() + ")"});
  // The stored member is plain inside the zip's own bytes as well.
  EXPECT_EQ(hit_paths(s), (std::vector<std::string>{zip.string() + "#0 One", zip.string() + "!inner.txt#0 One"}));
}

// With several workers the files of the next batch are checked while the
// slowest file of the current one is still read; what they find counts only
// from their batch's turn.
TEST_F(ScanModeRunTest, FilesCheckedAheadCountOnlyInTheirOwnBatch) {
  sys_.processors = 4;
  // The first file is large, so the first batch ends well after the others.
  // `marker` ends the large file and fills every `every`-th small one.
  auto write_tree = [&](std::string_view marker, int every) {
    std::string big(4 << 20, 'x');
    big.replace(big.size() - marker.size(), marker.size(), marker);
    write_file(tree() / fmt_name(0), big);
    for (int i = 1; i < 23; ++i) write_file(tree() / fmt_name(i), i % every == 0 ? std::string(marker) : "clean");
  };
  write_tree(kOne, 3);
  const ScanJobStatus s = run_scan_mode(ScanMode::Extensive, false, true);
  EXPECT_EQ(s.phase, "finished");
  EXPECT_EQ(s.filesScanned, 23u);
  EXPECT_EQ(s.checkpointFiles, 23u);
  EXPECT_EQ(s.hits.size(), 8u);
  for (const auto& h : s.hits) EXPECT_EQ(h.rule, "One");

  // Each of the four files of the first batch brings 50 hits: they fill the
  // list, the large file finishing last is not checked, and the run stops.
  // The next batch, checked ahead meanwhile, leaves no trace.
  write_tree(kMany, 1);
  scan_mode_stop_requested() = false;
  const ScanJobStatus full = run_scan_mode(ScanMode::Extensive, false, true);
  EXPECT_EQ(full.phase, "limit_reached");
  EXPECT_EQ(full.hits.size(), 200u);
  EXPECT_EQ(full.filesScanned, 3u);
  EXPECT_EQ(full.checkpointFiles, 4u);
  EXPECT_EQ(full.skipLines, std::vector<std::string>{"Couldn't check file contents (" + (tree() / fmt_name(0)).string() + ")"});
  for (const auto& h : full.hits) {
    // Cuts the chunk suffix off at the last "#" to get the bare file name. The padded names
    // compare as text in number order, so anything below f004.bin belongs to the first batch.
    const std::string file = fs::path(h.path.substr(0, h.path.rfind('#'))).filename().string();
    EXPECT_LT(file, fmt_name(4)) << h.path;
  }
}

TEST_F(ScanModeRunTest, TheProductsOwnRuleFileIsNotAHit) {
  // The rule file contains the marker texts and would match its own rules. A byte-for-byte copy is
  // exempt even outside the product's folder, though it still counts as scanned.
  fs::copy_file(product().rule_file, tree() / "velk-test.yar");
  std::string altered = std::string(kOne) + " not the shipped file";
  // The same file name with other contents is reported, so the exemption does not rest on the
  // name.
  write_file(tree() / "other" / "velk-test.yar", altered);
  const ScanJobStatus s = run_scan_mode(ScanMode::Deep, false, true);
  EXPECT_EQ(s.filesScanned, 2u);
  EXPECT_EQ(hit_paths(s), std::vector<std::string>{(tree() / "other" / "velk-test.yar").string() + "#0 One"});
}

}  // namespace
}  // namespace velk::scan_modes

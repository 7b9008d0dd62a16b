// velk-daemon end to end: its command line, start-up failures, a resident
// run over a temporary root, and the sign-in entry. Every run has its own
// home, configuration and runtime folders; every resident started here is
// stopped before the test ends.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/version.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/process_probe.h"
#include "velk/testing/samples.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velk::testing::ChildStart;

struct Outcome {
  int code = -1;
  std::string out, err;
};

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "runtime");
  }
  ~DaemonTest() override {
    for (pid_t pid : residents_) velk::testing::stop_child(pid);
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e =
        velk::testing::environment_without({"HOME=", "XDG_", "LOCALAPPDATA=", "APPDATA=", "USERPROFILE=", "VELK_", "OSTEL_"});
    e.push_back("HOME=" + (dir_ / "home").string());
    e.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    e.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    e.push_back("XDG_RUNTIME_DIR=" + (dir_ / "runtime").string());
    e.push_back("LOCALAPPDATA=" + (dir_ / "local").string());
    e.push_back("APPDATA=" + (dir_ / "roaming").string());
    e.push_back("VELK_RESIDENT_RUNTIME=" + runtime().string());
    e.push_back("VELK_CANARY_DISABLE=1");
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  Outcome daemon(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    ChildStart start{VELK_DAEMON_PATH, args, env(extra), {}, dir_ / "out.txt", dir_ / "err.txt"};
    const pid_t pid = velk::testing::start_child(start);
    Outcome o;
    if (pid <= 0) return o;
    const std::optional<int> code = velk::testing::wait_child(pid, 60s);
    if (!code) velk::testing::stop_child(pid);
    o.code = code.value_or(-1);
    o.out = velk::testing::read_file(dir_ / "out.txt");
    o.err = velk::testing::read_file(dir_ / "err.txt");
    return o;
  }

  // A resident in the background; stopped at the end of the test at the latest.
  pid_t start_resident(const std::vector<std::string>& extra, const fs::path& program = VELK_DAEMON_PATH) {
    ChildStart start{program, {"run"}, env(extra), {}, dir_ / "resident.out", dir_ / "resident.err"};
    const pid_t pid = velk::testing::start_child(start);
    if (pid > 0) residents_.push_back(pid);
    return pid;
  }

  fs::path runtime() const { return dir_ / "resident-runtime"; }

  velk::testing::TempDir dir_;
  std::vector<pid_t> residents_;
};

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST_F(DaemonTest, UsageAndOneShotVerdicts) {
  Outcome o = daemon({"Status"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "usage: velk-daemon run|status|install|remove-persistence|evaluate\n");

  o = daemon({"evaluate"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "usage: velk-daemon evaluate PATH\n");

  velk::testing::write_file(dir_ / "calm.txt", "nothing to see here");
  o = daemon({"evaluate", (dir_ / "calm.txt").string(), "ignored"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "allow\n");

  velk::testing::write_file(dir_ / "sample.com", velk::testing::eicar());
  o = daemon({"evaluate", (dir_ / "sample.com").string()});
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_EQ(o.out.rfind("deny:", 0), 0u) << o.out;
}

TEST_F(DaemonTest, EveryStartIsRecordedInALogOfItsOwn) {
  EXPECT_EQ(daemon({"Status"}).code, 2);
  EXPECT_EQ(daemon({"evaluate"}).code, 2);
  const fs::path logs = dir_ / "local" / "VELK" / "logs";
  const std::string log = velk::testing::read_file(logs / "velk-daemon.log");
  std::size_t begins = 0;
  for (std::size_t at = log.find("] startup begin version=" + std::string(velk::kProductVersion) + " exe="); at != std::string::npos;
       at = log.find("] startup begin version=" + std::string(velk::kProductVersion) + " exe=", at + 1)) {
    ++begins;
  }
  EXPECT_EQ(begins, 2u) << log;
  EXPECT_NE(log.find(", \"Status\"]"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(logs / "startup.log")) << "the window program's log is left to it";
}

TEST_F(DaemonTest, StartUpFailuresNameTheCause) {
  velk::testing::write_file(dir_ / "a-file", "x");
  Outcome o = daemon({"run"}, {"VELK_RESIDENT_ROOTS=" + (dir_ / "a-file").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "velk resident: VELK_RESIDENT_ROOTS entry is not a directory: " + (dir_ / "a-file").string() + "\n");

  fs::create_directories(dir_ / "watched");
  velk::testing::write_file(runtime() / "ipc.key", std::string(63, 'a'));
  o = daemon({}, {"VELK_RESIDENT_ROOTS=" + (dir_ / "watched").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "velk resident: ipc key must be 32 bytes hex (64 chars)\n");
  EXPECT_FALSE(fs::exists(runtime() / "resident.pid"));
}

TEST_F(DaemonTest, InstallWritesTheSignInEntryAndRemovalDeletesIt) {
  Outcome o = daemon({"install"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "per-user sign-in task VELK-Antivirus\n");
  const fs::path entry = dir_ / "config" / "autostart" / "VELK-Antivirus.desktop";
  const std::string text = velk::testing::read_file(entry);
  EXPECT_NE(text.find("Exec=\"" + fs::canonical(VELK_DAEMON_PATH).string() + "\" \"--resident\"\n"),
            std::string::npos)
      << text;
  o = daemon({"remove-persistence"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "deleted task VELK-Antivirus\n");
  EXPECT_FALSE(fs::exists(entry));
  o = daemon({"--remove-persistence"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "\n");
}

// From the first status the resident writes, "healthy" comes only with the
// watched folder listed; before that it says "starting". The file is read as
// fast as it changes, so that a short-lived early state is seen.
TEST_F(DaemonTest, TheStatusSaysHealthyOnlyOnceTheWatchIsArmed) {
  const fs::path watched = dir_ / "velk-resident-watched";
  fs::create_directories(watched);
  const pid_t pid = start_resident({"VELK_RESIDENT_ROOTS=" + watched.string()});
  ASSERT_GT(pid, 0);
  const std::string root = "\"" + fs::canonical(watched).string() + "\"";
  bool listed = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!listed && std::chrono::steady_clock::now() < until) {
    const std::string text = velk::testing::read_file(runtime() / "resident-status.json");
    if (text.empty()) continue;
    const bool healthy = text.find("\"state\":\"healthy\"") != std::string::npos;
    listed = text.find(root) != std::string::npos;
    if (healthy) EXPECT_TRUE(listed) << text;
  }
  ASSERT_TRUE(listed) << velk::testing::read_file(dir_ / "resident.err");
  EXPECT_TRUE(eventually([&] {
    return velk::testing::read_file(runtime() / "resident-status.json").find("\"state\":\"healthy\"") !=
           std::string::npos;
  }, 10s));
}

TEST_F(DaemonTest, ARunningResidentIsReportedAndStoppedByTheRemoval) {
  // A folder named as this program's own temporary folder: only it is watched,
  // never the machine's other folders.
  const fs::path watched = dir_ / "velk-resident-watched";
  fs::create_directories(watched);
  const pid_t pid = start_resident({"VELK_RESIDENT_ROOTS=" + watched.string()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(runtime() / "resident.pid"); }, 5s))
      << velk::testing::read_file(dir_ / "resident.err");
  EXPECT_EQ(velk::testing::read_file(runtime() / "resident.pid"), std::to_string(pid) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((runtime() / "ipc.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(velk::testing::read_file(runtime() / "ipc.key").size(), 64u);
  Outcome o;
  EXPECT_TRUE(eventually([&] { return (o = daemon({"status"})).code == 0; }, 5s)) << o.out;
  EXPECT_NE(o.out.find("\"running\":true"), std::string::npos) << o.out;

  // A file that a rule matches is taken into quarantine and counted.
  const fs::path dropped = watched / "sample.com";
  velk::testing::write_file(dropped, velk::testing::eicar());
  EXPECT_TRUE(eventually([&] { return !fs::exists(dropped); }, 20s));
  EXPECT_TRUE(eventually([&] {
    o = daemon({"status"});
    return o.out.find("\"quarantined\":1") != std::string::npos;
  }, 10s)) << o.out;

  o = daemon({"remove-persistence"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(velk::testing::wait_child(pid, 10s), 128 + SIGKILL);
  residents_.clear();
  EXPECT_FALSE(fs::exists(runtime() / "resident.pid"));
  o = daemon({"status"});
  EXPECT_EQ(o.code, 1);
}

TEST_F(DaemonTest, ABackgroundHitIsSetAsideThroughTheThreatQuarantine) {
  // The program in a folder of its own, beside a rule folder whose one rule
  // matches the marker, so that a file too large for the in-line check
  // meets a rule in the background scan.
  const fs::path program = dir_ / "bin" / "velk-daemon";
  fs::create_directories(program.parent_path());
  std::error_code ec;
  fs::create_hard_link(VELK_DAEMON_PATH, program, ec);
  if (ec) fs::copy_file(VELK_DAEMON_PATH, program);
  velk::testing::write_file(dir_ / "bin" / "yara-rules" / "marker.yar",
                            "rule Marker { strings: $a = \"velk-marker\" condition: $a }");
  const fs::path watched = dir_ / "velk-resident-watched";
  fs::create_directories(watched);
  const pid_t pid = start_resident({"VELK_RESIDENT_ROOTS=" + watched.string()}, program);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(runtime() / "resident.pid"); }, 5s))
      << velk::testing::read_file(dir_ / "resident.err");

  // Written whole elsewhere and renamed in, so that the watcher sees it only
  // at its full size: one byte above what is checked in line.
  const fs::path staged = dir_ / "staged.bin";
  {
    std::string bytes(52'428'801, '\0');
    bytes.replace(1000, 11, "velk-marker");
    velk::testing::write_file(staged, bytes);
  }
  const fs::path dropped = watched / "large.bin";
  fs::rename(staged, dropped);
  // The queued file leaves the queue once its scan and its quarantine are done.
  ASSERT_TRUE(eventually([&] { return velk::testing::read_file(runtime() / "background-scan-queue.json") ==
                                      R"({"pending":[]})"; },
                         90s))
      << velk::testing::read_file(dir_ / "resident.err");
  EXPECT_FALSE(fs::exists(dropped));

  const fs::path root = dir_ / "local" / "OSTEL" / "Quarantine";
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(root)) {
    if (fs::exists(e.path() / "manifest.json")) folders.push_back(e.path());
  }
  ASSERT_EQ(folders.size(), 1u);
  const std::string manifest = velk::testing::read_file(folders[0] / "manifest.json");
  EXPECT_NE(manifest.find("\"originalPath\": \"" + dropped.string() + "\""), std::string::npos) << manifest;
  EXPECT_TRUE(fs::exists(folders[0] / "000_large.bin"));
  const std::string ledger =
      velk::testing::read_file(dir_ / "local" / "OSTEL" / "EvidenceLedger" / "evidence.jsonl");
  EXPECT_NE(ledger.find("quarantine_id=" + folders[0].filename().string() + " ok=true moved_items=1"),
            std::string::npos)
      << ledger;
  // Its hit no longer waits for the user either.
  EXPECT_EQ(velk::testing::read_file(runtime() / "resident-pending-hits.json"), "[]");
}

// A purge killed while it holds a process frozen leaves a record of it: the
// next integrity command resumes that process.
TEST_F(DaemonTest, AKilledPurgesFrozenProcessIsReleasedByTheNextIntegrityCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "suspending needs root here";
  const auto state = velk::testing::process_state;
  const pid_t frozen = velk::testing::start_copied_sleep(dir_.path(), 60);  // not a system image
  ASSERT_GT(frozen, 0);
  ChildStart start{VELK_DAEMON_PATH, {"dravik-purge", "--pid", std::to_string(frozen), "--timeout", "300", "--confirm"},
                   env(), {}, dir_ / "purge.out", dir_ / "purge.err"};
  const pid_t purge = velk::testing::start_child(start);
  ASSERT_GT(purge, 0);
  EXPECT_TRUE(eventually([&] { return state(frozen) == 'T'; }, 20s)) << velk::testing::read_file(dir_ / "purge.out");
  velk::testing::stop_child(purge);  // SIGKILL: no chance to resume anything
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state(frozen), 'T');

  const Outcome o = daemon({"dravik", "status"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_NE(state(frozen), 'T');
  velk::testing::stop_child(frozen);
}

}  // namespace

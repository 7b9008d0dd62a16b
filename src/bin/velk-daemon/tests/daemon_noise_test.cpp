// The decoy layer end to end: velk-daemon with the layer switched on plants
// its first decoys within three host ticks and reports them in
// "noise-status.json"; a connection to its loopback decoy is one "Connect"
// hit; after it is killed, the next resident's start removes its unchanged
// file decoys and keeps a changed one with the marker file that lists it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "skarn/noise/noise_marker.h"
#include "skarn/noise_host/noise_status.h"
#include "daemon_env.h"
#include "velk/testing/child_process.h"
#include "velk/testing/eventually.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::testing::eventually;
using namespace std::chrono_literals;
using namespace velk::skarn;

bool connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class DaemonNoiseTest : public ::testing::Test {
 protected:
  DaemonNoiseTest() {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "velk-resident-watched");
    fs::create_directories(xdg());
    ::chmod(xdg().c_str(), 0700);
    env_.set("VELK_RESIDENT_RUNTIME", runtime().string());
  }
  ~DaemonNoiseTest() override {
    for (pid_t pid : residents_) velk::testing::stop_child(pid);
  }

  std::vector<std::string> env() const {
    // A watched folder named as the program's own temporary folder: the
    // watcher watches only it and starts at once.
    std::vector<std::string> e =
        velk::testing::daemon_environment(dir_.path(), runtime(), dir_ / "velk-resident-watched");
    e.push_back("XDG_RUNTIME_DIR=" + xdg().string());
    e.push_back("VELK_MOSK_DISABLE=1");
    e.push_back("VELK_NOISE_ENABLE=1");
    return e;
  }
  pid_t start_resident(const std::string& name) {
    velk::testing::ChildStart start{VELK_DAEMON_PATH, {"run"}, env(), {}, dir_ / (name + ".out"),
                                    dir_ / (name + ".err")};
    const pid_t pid = velk::testing::start_child(start);
    residents_.push_back(pid);
    return pid;
  }
  std::optional<NoiseStatus> status() const {
    const fs::path path = runtime() / "skarn" / "noise-status.json";
    if (!fs::exists(path)) return std::nullopt;
    velk::Result<NoiseStatus> s = parse_noise_status(velk::testing::read_file(path));
    if (!s) return std::nullopt;
    return *s;
  }
  std::optional<noise::NoiseMarker> marker(pid_t pid) const {
    const fs::path path = noise::noise_marker_path(runtime() / "skarn" / "noise", static_cast<std::uint32_t>(pid));
    if (!fs::exists(path)) return std::nullopt;
    velk::Result<noise::NoiseMarker> m = noise::parse_noise_marker(velk::testing::read_file(path));
    if (!m) return std::nullopt;
    return *m;
  }

  fs::path runtime() const { return dir_ / "resident-runtime"; }
  fs::path xdg() const { return dir_ / "xdg"; }

  velk::testing::TempDir dir_;
  velk::testing::ScopedEnv env_;
  std::vector<pid_t> residents_;
};

TEST_F(DaemonNoiseTest, PlantsReportsHearsAConnectionAndTheNextStartSweepsTheUnchangedLeftovers) {
  const pid_t first = start_resident("first");
  ASSERT_GT(first, 0);
  std::optional<NoiseStatus> s;
  ASSERT_TRUE(eventually([&] {
    s = status();
    return s && s->objects_active >= 4;
  }, 60s)) << velk::testing::read_file(dir_ / "first.err");
  // Other programs on this machine may connect to the listener by chance
  // (a test that probes a port it just let go of, say); each such hit raises
  // the intensity and with it the number of decoys. Without one, the layer
  // stops at Low's four.
  if (s->recent.empty()) {
    EXPECT_EQ(s->objects_active, 4u) << "three file decoys and one loopback listener";
  }
  EXPECT_TRUE(s->running);
  EXPECT_EQ(s->kinds.size(), 6u);

  std::optional<noise::NoiseMarker> listed;
  ASSERT_TRUE(eventually([&] {
    listed = marker(first);
    return listed && listed->rows.size() >= 4;
  }, 30s));
  std::vector<fs::path> files;
  std::uint16_t port = 0;
  for (const noise::Row& r : listed->rows) {
    if (r.object.kind.tag() == noise::NoiseKindTag::TempFile) {
      files.emplace_back(r.locator);
      EXPECT_TRUE(fs::exists(r.locator)) << r.locator;
      EXPECT_TRUE(fs::path(r.locator).parent_path() == xdg() / ".lsync-cache") << r.locator;
    }
    if (const auto* e = std::get_if<noise::LocalEndpointDecoy>(&r.object.kind)) port = e->port;
  }
  ASSERT_GE(files.size(), 3u);
  ASSERT_NE(port, 0);

  const std::uint64_t hits_before = s->resonance_hits_last_hour;
  ASSERT_TRUE(connect_loopback(port));
  ASSERT_TRUE(eventually([&] {
    s = status();
    return s && s->resonance_hits_last_hour > hits_before && !s->recent.empty();
  }, 30s));
  // One hit for the connection. Other programs on this machine may also
  // happen to connect to the port while the test runs; each of theirs is a
  // hit of the same kind.
  for (const ResonanceSignal& hit : s->recent) {
    EXPECT_EQ(hit.action, ResonanceAction::Connect);
    EXPECT_DOUBLE_EQ(hit.confidence, 0.36);
    EXPECT_EQ(hit.pid, 0u);
  }

  // Killed, it cleans nothing up; one of its decoys is then changed.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  (void)velk::testing::wait_child(first, 30s);
  std::erase(residents_, first);
  velk::testing::write_file(files[0], "changed by someone else");

  const pid_t second = start_resident("second");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(eventually([&] { return !fs::exists(files[1]) && !fs::exists(files[2]); }, 60s))
      << velk::testing::read_file(dir_ / "second.err");
  EXPECT_TRUE(fs::exists(files[0])) << "a changed decoy is not ours to remove";
  listed = marker(first);
  ASSERT_TRUE(listed) << "the marker that lists it stays";
  bool lists_changed = false;
  for (const noise::Row& r : listed->rows) lists_changed = lists_changed || fs::path(r.locator) == files[0];
  EXPECT_TRUE(lists_changed);
}

}  // namespace

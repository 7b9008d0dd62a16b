// The realtime watcher under a burst of writes, compared in the same run with
// `yara -r` over the same tree and rules, and its idle cost over a large tree.
//
//   bench_realtime [files=2000] [idle-folders=20000] [idle-seconds=30]
//
// A writer process writes the files (1 KiB to 1 MiB; documents, scripts and
// executables) as fast as it can into a watched folder and notes when it
// closed each one; the watcher (this process, so its processor time is the
// watcher's own) notes when it checked each. Then yara scans the same tree
// with the same rules on one thread. Last, a second watcher sits over a tree
// of idle folders and its processor time is taken for a while.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../common/bench_tree.h"
#include "../common/installed_program.h"
#include "protection/realtime/realtime_start.h"
#include "protection/resident/resident_bootstrap.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Planned {
  std::string path;
  std::size_t size = 0;
};

// Sizes spread evenly on a log scale from 1 KiB to 1 MiB; six kinds.
std::vector<Planned> plan_files(const fs::path& corpus, int files) {
  static const char* const kinds[] = {"docx", "txt", "ps1", "js", "exe", "dll"};
  std::vector<Planned> out;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < files; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double exponent = 10.0 + static_cast<double>(x % 1000) / 1000.0 * 10.0;  // 2^10 .. 2^20
    const fs::path dir = corpus / fmt::format("d{:02}", i % 20);
    out.push_back({(dir / fmt::format("f{:05}.{}", i, kinds[i % 6])).string(),
                   static_cast<std::size_t>(std::exp2(exponent))});
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int idle_folders = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
  const int idle_seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 30;

  // The folder's name holds the watcher's own marker, so the watcher stays on
  // it alone (no home folder, no launch watcher, no drives).
  const fs::path root = velk_bench::make_temp_root("velk-rt-bench");
  if (root.empty()) return 1;
  const velk_bench::InstalledProgram program(root);
  const fs::path rules_dir = root / "resources" / "yara-rules";
  fs::create_directories(rules_dir);
  std::ofstream(rules_dir / "bench.yar") << velk_bench::rule_source();
  const fs::path corpus = root / "corpus";
  for (int d = 0; d < 20; ++d) fs::create_directories(corpus / fmt::format("d{:02}", d));
  if (chdir(root.c_str()) != 0) return 1;
  for (const auto& [name, value] :
       {std::pair{"VELK_SCAN_EXT_DIR", root / "scan-ext"}, {"VELK_RESIDENT_RUNTIME", root / "runtime"},
        {"VELK_RESIDENT_PREFS", root / "resident-prefs.json"}, {"OSTEL_QUARANTINE_ROOT", root / "quarantine"},
        {"HOME", root / "home"}, {"USERPROFILE", root / "home"}, {"LOCALAPPDATA", root / "local"}}) {
    setenv(name, value.c_str(), 1);
  }
  velk::ResidentPrefs prefs;
  prefs.disclosure_accepted = true;
  prefs.background_auto_quarantine = false;  // detections are listed, not moved
  (void)velk::write_resident_prefs(prefs);

  const std::vector<Planned> planned = plan_files(corpus, files);
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < planned.size(); ++i) index[planned[i].path] = i;
  std::vector<std::int64_t> checked_at(planned.size(), 0);
  std::mutex mu;
  std::atomic<int> checked{0};

  velk::RealtimeWatcherCallouts callouts = velk::default_realtime_watcher_callouts();
  callouts.checked = [&](const fs::path& p, velk::RealtimeCheckOutcome::Kind) {
    const std::int64_t now = mono_ns();
    std::lock_guard g(mu);
    auto it = index.find(p.string());
    if (it == index.end() || checked_at[it->second] != 0) return;
    checked_at[it->second] = now;
    ++checked;
  };
  auto started = velk::start_realtime_watcher({corpus}, callouts);
  if (!started) {
    fmt::print(stderr, "watcher: {}\n", started.error());
    return 1;
  }
  std::unique_ptr<velk::RealtimeWatcherHandle> watcher = std::move(started.value());

  // The writer's buffer and its close times live where both processes see them.
  std::vector<char> buffer(1 << 20);
  std::uint64_t x = 42;
  for (char& c : buffer) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(x >> 56);
  }
  auto* closed_at = static_cast<std::int64_t*>(
      mmap(nullptr, planned.size() * sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (closed_at == MAP_FAILED) return 1;

  const double cpu0 = velk_bench::cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t writer = fork();
  if (writer == 0) {
    // Only system calls here: the parent's threads hold locks of their own.
    for (std::size_t i = 0; i < planned.size(); ++i) {
      char* data = buffer.data();
      char saved[32];
      std::memcpy(saved, data + 100, sizeof saved);
      if (i % 37 == 0) {  // one file in 37 is a detection
        char needle[32];
        const int n = std::snprintf(needle, sizeof needle, "velk-bench-needle-%04zu", i % 200);
        std::memcpy(data + 100, needle, static_cast<std::size_t>(n));
      }
      const int fd = ::open(planned[i].path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) _exit(1);
      std::size_t done = 0;
      while (done < planned[i].size) {
        const ssize_t w = ::write(fd, data + done, planned[i].size - done);
        if (w <= 0) _exit(1);
        done += static_cast<std::size_t>(w);
      }
      ::close(fd);
      closed_at[i] = mono_ns();
      std::memcpy(data + 100, saved, sizeof saved);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(writer, &status, 0);
  const double write_s = velk_bench::seconds_since(t0);

  // Every file checked, or no progress for 15 s.
  int last = -1;
  auto last_progress = std::chrono::steady_clock::now();
  while (checked.load() < files) {
    std::this_thread::sleep_for(100ms);
    if (checked.load() != last) {
      last = checked.load();
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > 15s) {
      break;
    }
  }
  const double all_s = velk_bench::seconds_since(t0);
  const double watcher_cpu = velk_bench::cpu_seconds() - cpu0;
  const std::uint64_t dropped = watcher->dropped_events();
  const velk::RealtimeState state = watcher->snapshot();
  watcher->stop();

  std::vector<double> delays_ms;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (checked_at[i] != 0 && closed_at[i] != 0) {
      delays_ms.push_back(static_cast<double>(checked_at[i] - closed_at[i]) / 1e6);
    }
  }
  std::uint64_t bytes = 0;
  for (const Planned& p : planned) bytes += p.size;

  const velk_bench::YaraRun yara = velk_bench::run_yara(1, rules_dir / "bench.yar", corpus);
  const double yara_cpu = velk_bench::cpu_seconds(true);

  const int n_checked = checked.load();
  const double ours_per_file = n_checked > 0 ? watcher_cpu / n_checked * 1000.0 : 0;
  const double yara_per_file = yara_cpu / files * 1000.0;
  fmt::print("tree: {} files, {:.1f} MiB, written in {:.2f} s; all checks done {:.2f} s after the first write\n", files,
             static_cast<double>(bytes) / (1024.0 * 1024.0), write_s, all_s);
  fmt::print("velk realtime : checked {} dropped {} hits {} (filesScanned {}, filesSkipped {})\n", n_checked, dropped,
             state.hit_count, state.files_scanned, state.files_skipped);
  fmt::print("delay close->check: median {:.0f} ms, p99 {:.0f} ms\n", percentile(delays_ms, 0.5),
             percentile(delays_ms, 0.99));
  fmt::print("yara -r -p 1  : {:.3f} s  hits {}\n", yara.seconds, yara.lines);
  fmt::print("processor time: velk {:.2f} s, yara {:.2f} s\n", watcher_cpu, yara_cpu);
  fmt::print("processor time per checked file: velk {:.3f} ms, yara {:.3f} ms, ratio {:.2f} (target at most 1.5)\n",
             ours_per_file, yara_per_file, yara_per_file > 0 ? ours_per_file / yara_per_file : 0.0);

  // Idle: a watcher over many folders in which nothing happens.
  const fs::path idle = root / "idle";
  const int per = 100;
  for (int i = 0; i < idle_folders; ++i) fs::create_directories(idle / fmt::format("a{:04}", i / per) / fmt::format("b{:03}", i % per));
  auto idle_started = velk::start_realtime_watcher({idle});
  if (!idle_started) {
    fmt::print(stderr, "idle watcher: {}\n", idle_started.error());
  } else {
    std::this_thread::sleep_for(1s);  // the watches are in place
    const double c0 = velk_bench::cpu_seconds();
    const auto i0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double idle_cpu = velk_bench::cpu_seconds() - c0;
    const double idle_wall = velk_bench::seconds_since(i0);
    fmt::print("idle processor: {:.3f} % of one core ({:.3f} s over {} folders for {} s; target under 1 %)\n",
               idle_cpu / idle_wall * 100.0, idle_cpu, idle_folders, idle_seconds);
    idle_started.value()->stop();
  }
  fmt::print("peak RSS: {} KiB\n", velk_bench::peak_rss_kib());

  munmap(closed_at, planned.size() * sizeof(std::int64_t));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

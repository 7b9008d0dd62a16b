// The pre-execution gate over a scripted port: 1,000 requests over 100 files
// of 4 KiB to 20 MiB (log-spaced), the first request of each file and the
// repeated ones timed apart (median and p99), compared in the same run with
// `yara RULES FILE` started once per file.
//
//   bench_preexec_gate [requests=1000] [files=100]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../common/bench_tree.h"
#include "../common/installed_program.h"
#include "protection/realtime/minifilter_gate/minifilter_gate.h"
#include "scanning/rules/rules.h"
#include "velk/platform/preexec_port.h"
#include "velk/preexec/request_bytes.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A port that hands out the scripted requests and times each one from its
// delivery to its reply.
class TimedPort final : public velk::platform::PreExecPort {
 public:
  // Filled by main before the gate runs and consumed from the front. The queue belongs to the
  // port, so a second connection would carry on where the first stopped.
  std::deque<std::vector<std::uint8_t>> messages;
  // One entry per reply, in reply order. main splits this list by position into first and repeated
  // requests, which holds only while replies come in the order of delivery.
  std::vector<double> latencies_ms;

  // The port name is ignored. The connection keeps a plain pointer to this port, so the port must
  // outlive it.
  velk::Result<std::unique_ptr<velk::platform::PreExecConnection>> connect(std::u16string_view) override {
    return std::unique_ptr<velk::platform::PreExecConnection>(new Connection(this));
  }

 private:
  class Connection final : public velk::platform::PreExecConnection {
   public:
    explicit Connection(TimedPort* port) : port_(port) {}
    velk::Status get_message(std::span<std::uint8_t> buffer) override {
      // An empty queue returns an error instead of waiting; this is the script's only end signal
      // to the gate.
      if (port_->messages.empty()) return velk::err("done");
      const auto& m = port_->messages.front();
      std::copy(m.begin(), m.end(), buffer.begin());
      // The pop destroys the message that m refers to, so it has to follow the copy. The clock is
      // read last, which keeps the copying out of the latency.
      port_->messages.pop_front();
      delivered_ = Clock::now();
      return {};
    }
    // The reply's bytes are not looked at: the benchmark measures how fast the gate answers, not
    // what it decides.
    void reply(std::span<const std::uint8_t>) override {
      port_->latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - delivered_).count());
    }

   private:
    TimedPort* port_;
    Clock::time_point delivered_;
  };
};

// Takes the list by value, so sorting leaves the caller's order alone. It picks the nearest rank:
// for 100 values, q 0.5 gives index 49 and q 0.99 gives index 98, the second largest. The empty
// case returns first because the subtraction would otherwise work on a missing rank.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

// Widens byte by byte without decoding UTF-8, so the result matches the path only for ASCII names.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  // At least two files are needed because the size formula below divides by files - 1.
  const int files = std::max(2, argc > 2 ? std::atoi(argv[2]) : 100);

  const fs::path root = velk_bench::make_temp_root("velk-preexec-bench");
  if (root.empty()) return 1;
  const velk_bench::InstalledProgram program(root);
  const fs::path rules_dir = root / "resources" / "yara-rules";
  fs::create_directories(rules_dir);
  std::ofstream(rules_dir / "bench.yar") << velk_bench::rule_source();
  if (chdir(root.c_str()) != 0) return 1;
  setenv("VELK_SCAN_EXT_DIR", (root / "scan-ext").c_str(), 1);

  // Sizes from 4 KiB to 20 MiB, evenly spaced on a log scale.
  std::vector<fs::path> paths;
  std::uint64_t total = 0;
  // The fixed seed gives the same file contents on each run with the same arguments, so results
  // can be compared.
  std::mt19937_64 rng(11);
  const double lo = std::log(4096.0), hi = std::log(20.0 * 1024 * 1024);
  for (int i = 0; i < files; ++i) {
    // With 100 files each is about 9% larger than the one before, so half of them stay below
    // roughly 286 KiB and the median describes small files, while p99 shows the large ones.
    const auto size = static_cast<std::size_t>(std::exp(lo + (hi - lo) * i / (files - 1)));
    std::string bytes(size, '\0');
    // Filling goes eight bytes at a time and stops before it would pass the end, so up to seven
    // trailing bytes stay zero.
    for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + k, &v, 8);
    }
    const fs::path p = root / "apps" / fmt::format("app{:03}.exe", i);
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything scans it.
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    paths.push_back(p);
    total += size;
  }

  TimedPort port;
  std::vector<std::u16string> names;
  for (const fs::path& p : paths) names.push_back(wide(p.string()));
  for (int i = 0; i < requests; ++i) {
    velk::preexec::RequestFields f;
    f.message_id = static_cast<std::uint64_t>(i + 1);
    // Round robin: with the defaults, requests 0 to 99 touch each file once and 100 to 999 are
    // repeats. The split of the latencies below depends on this order.
    f.path = names[static_cast<std::size_t>(i % files)];
    port.messages.push_back(velk::preexec::request_bytes(f));
  }
  // Decisions remembered from earlier must be gone before the run, or a file's first request could
  // be timed as a repeated one.
  velk::forget_preexec_decisions();
  velk::ScopedOverride<velk::platform::PreExecPort> over(port);
  // The rules are compiled once per process, before the first launch.
  (void)velk::decide_preexec("");
  (void)velk::rules_slot();
  const auto t0 = Clock::now();
  // The latencies are read without a lock afterwards, so the gate must have sent its last reply by
  // the time this returns.
  velk::run_preexec_gate();
  const double gate_s = velk_bench::seconds_since(t0);

  // The minimum keeps the iterators in range when there are fewer answers than files: 50 answers
  // over 100 files give 50 first decisions and no repeated ones.
  const std::size_t first_count = std::min<std::size_t>(static_cast<std::size_t>(files), port.latencies_ms.size());
  const std::vector<double> first(port.latencies_ms.begin(), port.latencies_ms.begin() + static_cast<long>(first_count));
  const std::vector<double> repeated(port.latencies_ms.begin() + static_cast<long>(first_count), port.latencies_ms.end());

  std::vector<double> yara_ms;
  // Each pass pays for process start and rule loading as well as the scan, whereas the gate had
  // its rules ready before timing began.
  for (const fs::path& p : paths) {
    const std::string cmd = fmt::format("yara '{}' '{}' >/dev/null 2>&1", (rules_dir / "bench.yar").string(), p.string());
    const auto y0 = Clock::now();
    (void)std::system(cmd.c_str());
    yara_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - y0).count());
  }

  fmt::print("preexec_gate: {} requests over {} files ({:.1f} MiB), {} answered in {:.2f} s\n", requests, files,
             static_cast<double>(total) / (1024.0 * 1024.0), port.latencies_ms.size(), gate_s);
  fmt::print("  first decisions     median {:8.3f} ms  p99 {:8.3f} ms\n", percentile(first, 0.5), percentile(first, 0.99));
  fmt::print("  repeated decisions  median {:8.3f} ms  p99 {:8.3f} ms\n", percentile(repeated, 0.5),
             percentile(repeated, 0.99));
  fmt::print("  yara per file       median {:8.3f} ms  p99 {:8.3f} ms\n", percentile(yara_ms, 0.5), percentile(yara_ms, 0.99));
  // Above 1 the gate is faster: a yara median of 30 ms against 10 ms prints 3.00x. The check
  // avoids dividing by the 0 that an empty list yields.
  const double ratio = percentile(first, 0.5) > 0 ? percentile(yara_ms, 0.5) / percentile(first, 0.5) : 0;
  fmt::print("  ratio (yara median / first-decision median): {:.2f}x\n", ratio);
  fmt::print("  repeated median under 1 ms: {}\n", percentile(repeated, 0.5) < 1.0 ? "yes" : "no");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

// Shared pieces of the scan benchmarks: a private folder, a generated tree
// of random files with planted needles, the yara command line over it, a
// stopwatch, processor time and the peak memory.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velk_bench {

namespace fs = std::filesystem;

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `cmd` through the shell and answers the seconds it took; a command
// that fails is named on standard error.
inline double timed_shell(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return seconds_since(t0);
}

// The peak resident memory of this process so far (the tools it started
// not counted).
inline long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The peaks of this process's resident memory until stop(), split as the
// kernel counts it (/proc/self/status, read every 2 ms): anonymous memory
// (the heap, stacks, buffers) and pages of mapped files. A file mapped for
// reading is the kernel's page cache, shared and dropped under pressure,
// which the whole peak (peak_rss_kib) counts as the process's own.
class MemorySampler {
 public:
  MemorySampler() : thread_([this] { run(); }) {}
  ~MemorySampler() { stop(); }
  MemorySampler(const MemorySampler&) = delete;
  MemorySampler& operator=(const MemorySampler&) = delete;
  void stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
  }
  long peak_anon_kib() const { return anon_; }
  long peak_file_kib() const { return file_; }

 private:
  void run() {
    while (!done_) {
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);) {
        const auto kib = [&line] { return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10); };
        if (line.starts_with("RssAnon:")) anon_ = std::max(anon_.load(), kib());
        if (line.starts_with("RssFile:")) file_ = std::max(file_.load(), kib());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::atomic<bool> done_{false};
  std::atomic<long> anon_{0};
  std::atomic<long> file_{0};
  std::thread thread_;
};

// Processor time (user and system) of this process, or with `children` of
// the tools it has started and waited for. On a busy machine the wall times
// of two programs depend on what else runs; their processor times do not.
inline double cpu_seconds(bool children = false) {
  rusage u{};
  getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// A new folder below the temporary folder, or an empty path.
inline fs::path make_temp_root(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// A file of `bytes` random bytes from `rng`, written 1 MiB at a time.
inline void write_random_file(const fs::path& p, std::uint64_t bytes, std::mt19937_64& rng) {
  std::vector<char> buf(1u << 20);
  std::ofstream out(p, std::ios::binary);
  while (bytes > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buf.size()));
    for (std::size_t k = 0; k + 8 <= n; k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(buf.data() + k, &v, 8);
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

struct Tree {
  std::vector<fs::path> paths;
  std::uint64_t bytes = 0;
};

// `files` files of `kib` KiB of random bytes in 50 folders; every 37th holds
// the text needle "velk-bench-needle-NNNN" at offset 100, and every
// `plant_every`-th (when not 0) the bytes `planted` in its middle.
inline Tree write_tree(const fs::path& corpus, int files, int kib, const std::string& planted = {},
                       int plant_every = 0) {
  Tree tree;
  std::mt19937_64 rng(42);
  std::string buf(static_cast<std::size_t>(kib) * 1024, '\0');
  for (int i = 0; i < files; ++i) {
    const fs::path dir = corpus / fmt::format("d{:03}", i % 50);
    fs::create_directories(dir);
    for (std::size_t k = 0; k + 8 <= buf.size(); k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(buf.data() + k, &v, 8);
    }
    if (plant_every > 0 && i % plant_every == 0) buf.replace(buf.size() / 2, planted.size(), planted);
    if (i % 37 == 0) {
      const std::string needle = fmt::format("velk-bench-needle-{:04}", i % 200);
      buf.replace(100, needle.size(), needle);
    }
    const fs::path p = dir / fmt::format("f{:05}.bin", i);
    std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    tree.paths.push_back(p);
    tree.bytes += buf.size();
  }
  return tree;
}

struct YaraRun {
  double seconds = 0;
  std::uint64_t lines = 0;  // one per match
};

// `yara -r -p THREADS RULES CORPUS`, timed, its output lines counted.
inline YaraRun run_yara(int threads, const fs::path& rules, const fs::path& corpus) {
  const std::string cmd = fmt::format("yara -r -p {} '{}' '{}' 2>&1", threads, rules.string(), corpus.string());
  YaraRun run;
  const auto t0 = std::chrono::steady_clock::now();
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) ++run.lines;
    if (::pclose(pipe) != 0) std::fprintf(stderr, "yara exited with an error\n");
  } else {
    std::fprintf(stderr, "yara could not be started\n");
  }
  run.seconds = seconds_since(t0);
  return run;
}

// 200 generated rules (two random 8-byte hex strings and one text needle
// each) and an EICAR rule: the rule set the scan benchmarks share.
inline std::string rule_source() {
  std::string s;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    // Each rule: two random 8-byte hex strings and one text needle.
    s += fmt::format(
        "rule gen_{} {{ meta: family = \"bench\" severity = \"low\"\n"
        "  strings: $h1 = {{ {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} }}\n"
        "           $h2 = {{ {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} {:02X} }}\n"
        "           $t = \"velk-bench-needle-{:04}\"\n"
        "  condition: any of them }}\n\n",
        i, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF,
        rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF, rng() & 0xFF,
        rng() & 0xFF, rng() & 0xFF, i);
  }
  s += "rule eicar { strings: $a = \"EICAR-STANDARD-ANTIVIRUS-TEST-FILE\" condition: $a }\n";
  return s;
}


}  // namespace velk_bench

// bench_fp_harness [--max-files N] [--rules DIR] [ROOT...]
//
// The false-positive harness's corpus walk (the compile of the joined rule
// files included) with the shipped rules over ROOT (default /usr/bin and
// /usr/lib), then the yara command line with the same rules, joined exactly
// as the harness joins them, over the same roots: once with -p 1 and once
// with its default threads. Prints files scanned, hits, seconds, the ratio
// to `yara -r -p 1` and whether the two sets of (path, rule) pairs are
// equal. A budget of 0 (the default) scans every file; with another budget
// the yara side still scans everything, so the sets are not compared.
//
// yara's -z skips files of exactly the size it is given, while the harness
// scans files of up to 1,048,576 bytes: the command line gets one byte more.
// yara -r follows links to folders without remembering them, so a link back
// to a parent (/usr/lib/llvm-14/build/Release and Debug+Asserts lead back to
// /usr/lib/llvm-14 on Debian) makes it walk for a very long time; each of its
// runs is stopped after 300 seconds and then reported as not finished.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../common/bench_tree.h"
#include "scanning/yara_fp_harness/fp_harness.h"

namespace fs = std::filesystem;
using namespace velk::fp_harness;
using Pairs = std::set<std::pair<std::string, std::string>>;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Pairs yara_pairs(const fs::path& out) {
  Pairs pairs;
  std::istringstream lines(read_all(out));
  for (std::string line; std::getline(lines, line);) {
    const auto blank = line.find(' ');
    if (blank != std::string::npos) pairs.insert({line.substr(blank + 1), line.substr(0, blank)});
  }
  return pairs;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t budget = 0;
  fs::path rules_dir = fs::path(VELK_SOURCE_DIR) / "resources" / "yara-rules";
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--max-files" && i + 1 < argc) {
      budget = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rules" && i + 1 < argc) {
      rules_dir = argv[++i];
    } else {
      roots.push_back(a);
    }
  }
  if (roots.empty()) roots = {"/usr/bin", "/usr/lib"};

  auto files = sorted_rule_files(rules_dir);
  if (!files.ok() || files.value().empty()) {
    fmt::print(stderr, "no rule files in {}\n", rules_dir.string());
    return 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < files.value().size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += read_all(files.value()[i]);
  }
  const fs::path work = velk_bench::make_temp_root("velk-bench-fp-harness");
  const fs::path rules_file = work / "joined.yar";
  std::ofstream(rules_file, std::ios::binary) << joined;

  std::string root_args;
  for (const std::string& r : roots) root_args += " " + quoted(r);
  // The command line takes one target: one run per root, hits joined.
  auto yara = [&](const std::string& threads, Pairs& pairs) {
    double seconds = 0;
    for (const std::string& r : roots) {
      const fs::path out = work / "yara.out";
      seconds += velk_bench::timed_shell("timeout 300 yara -r -z 1048577 " + threads + quoted(rules_file.string()) + " " + quoted(r) +
                                         " > " + quoted(out.string()) + " 2>/dev/null");
      const Pairs found = yara_pairs(out);
      pairs.insert(found.begin(), found.end());
    }
    return seconds;
  };
  // One untimed pass first, so that both sides read from a warm page cache.
  {
    Pairs ignored;
    (void)yara("", ignored);
  }

  // The harness: compile, then one walk with one budget across the roots.
  const double cpu0 = velk_bench::cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto compiled = compile_rule_source(joined);
  if (!compiled.ok()) {
    fmt::print(stderr, "{}\n", compiled.error());
    return 1;
  }
  const RootWalk walk = walk_corpus_roots(roots, *compiled.value(), budget == 0 ? std::nullopt : std::optional(budget));
  const double ours = velk_bench::seconds_since(t0);
  const double ours_cpu = velk_bench::cpu_seconds() - cpu0;
  Pairs ours_pairs;
  for (const FpHit& h : walk.hits) ours_pairs.insert({h.path, h.rule});

  Pairs one_pairs, many_pairs;
  const double cpu_tools0 = velk_bench::cpu_seconds(true);
  const double one = yara("-p 1 ", one_pairs);
  const double one_cpu = velk_bench::cpu_seconds(true) - cpu_tools0;
  const double many = yara("", many_pairs);

  fmt::print("rules: {} ({} files); roots:{}\n", rules_dir.string(), files.value().size(), root_args);
  fmt::print("velk fp harness walk: {:.3f} s, files {}, skipped {}, hits {}\n", ours, walk.files_scanned, walk.skipped,
             ours_pairs.size());
  fmt::print("yara -r -p 1        : {:.3f} s, hits {}\n", one, one_pairs.size());
  fmt::print("yara -r (threads)   : {:.3f} s, hits {}\n", many, many_pairs.size());
  fmt::print("ratio harness/yara -p 1 (time): {:.2f} (target at most 1.5)\n", one > 0 ? ours / one : 0.0);
  fmt::print("processor time: harness {:.3f} s, yara -p 1 {:.3f} s, ratio {:.2f}\n", ours_cpu, one_cpu,
             one_cpu > 0 ? ours_cpu / one_cpu : 0.0);
  if (budget == 0) {
    fmt::print("hit sets equal: {}\n", ours_pairs == one_pairs && one_pairs == many_pairs ? "yes" : "no");
  } else {
    fmt::print("hit sets equal: not compared (budget {})\n", budget);
  }
  fmt::print("peak RSS: {} KiB\n", velk_bench::peak_rss_kib());
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}

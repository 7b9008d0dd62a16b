// The harness's files: the JSON report and its text summary, the
// clean-corpus manifest, and the benchmark step that fills the report's
// benchmark block. Also the program's entry.
#include <algorithm>
#include <system_error>

#include "scanning/yara_fp_harness/fp_harness.h"
#include "scanning/yara_fp_harness/fp_internal.h"
#include "support/files.h"
#include "support/hash.h"
#include "velk/base/json/writer.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/platform/clock.h"
#include "velk/platform/folder_walk.h"

namespace velk::fp_harness {
namespace fs = std::filesystem;

// ---- report and summary -----------------------------------------------------

std::string report_json(const FpHarnessReport& report) {
  // The report is written as a whole through the JSON layer's own description of its type, so no
  // key is named here.
  json::Writer w(json::Writer::Style::Pretty);
  json::detail::write_any(w, report);
  return w.take();
}

// Builds the text that goes both to the summary file and to the program's output. The lines up to
// the self-check are there in each summary; the benchmark and hit sections appear only when the
// report has them.
std::string report_summary(const FpHarnessReport& r) {
  auto word = [](bool b) { return b ? "true" : "false"; };
  std::string s = "VELK false-positive harness (read-only)";
  s += "\nHost: " + r.host_os;
  s += "\nRules: " + r.rules_dir;
  s += "\nRule pack SHA-256: " + r.rule_pack_sha256;
  s += "\nFiles scanned: " + std::to_string(r.files_scanned);
  s += "\nHits: " + std::to_string(r.hits.size());
  s += "\nElapsed: " + std::to_string(r.elapsed_ms) + " ms";
  s += std::string("\nSelf-check: EICAR=") + word(r.self_check.eicar_detected) +
       " benign-marker=" + word(r.self_check.benign_marker_detected);
  if (r.benchmark) {
    s += "\nBenchmark packs: " + std::to_string(r.benchmark->packs.size());
    for (const FpPackMetrics& p : r.benchmark->packs) {
      s += "\n  pack=" + p.pack_id + " fp_count=" + std::to_string(p.false_positive_count) + " fp_rate=";
      json::append_fixed(s, p.false_positive_rate, 6);
      s += " files/s=";
      json::append_fixed(s, p.files_per_second, 1);
      // A peak that was not measured prints as "n/a", which keeps it apart from a measured 0.
      s += " elapsed_ms=" + std::to_string(p.elapsed_ms) + " peak_rss=" +
           (p.peak_rss_bytes ? std::to_string(*p.peak_rss_bytes) : std::string("n/a"));
    }
  }
  if (!r.hits.empty()) {
    s += "\n--- hits (path | sha256 | rule) ---";
    for (const FpHit& h : r.hits) s += "\n" + h.path + " | " + h.sha256 + " | " + h.rule;
  }
  return s;
}

// The result always differs from the report's own path, which the caller relies on when it writes
// both files one after the other.
fs::path summary_path_for(const fs::path& report_path) {
  // A report already named .txt would otherwise be overwritten by its own
  // summary: the summary then goes beside it with ".txt" added. Letter case
  // does not count, since Windows names do not tell "r.TXT" from "r.txt".
  if (!report_path.has_extension() || equals_ignore_ascii_case(path_utf8(report_path.extension()), ".txt")) {
    // Adding keeps the old name whole: "r.txt" gives "r.txt.txt" and "report" gives "report.txt".
    fs::path p = report_path;
    p += ".txt";
    return p;
  }
  // Only the last extension is replaced: "run.1.json" gives "run.1.txt".
  fs::path p = report_path;
  p.replace_extension(".txt");
  return p;
}

// Windows allows no colon in a file name, so a start time ending in "+00:00" ends in "+00-00"
// here. The path is relative, and the report therefore lands in the current folder.
fs::path default_report_path(std::string_view started_at) {
  std::string name = "velk-fp-harness-" + std::string(started_at) + ".json";
  std::replace(name.begin(), name.end(), ':', '-');
  return utf8_path(name);
}

// ---- manifest ---------------------------------------------------------------

Result<FpCleanCorpusManifest> parse_manifest(std::string_view text) {
  // The fuzz entry traps on a failure without the "manifest json: " prefix set below, so the two
  // must change together.
  auto m = json::decode_text<FpCleanCorpusManifest>(text);
  if (!m.ok()) return err("manifest json: " + m.error());
  return std::move(m).value();
}

// ---- benchmark --------------------------------------------------------------

std::uint32_t count_positive_detections(const HarnessRules& rules, const std::vector<FpManifestPositive>& positives) {
  // Counts the positives whose expected rules were hit, using the rules of one pack. Without a
  // work folder the marker positives are passed over, while the EICAR ones, scanned from memory,
  // still count.
  std::uint32_t count = 0;
  auto work = make_work_folder("velk-fp-pos-");  // a folder already there is passed over
  for (const FpManifestPositive& p : positives) {
    std::vector<std::string> matched;
    if (p.kind == "benign_marker") {
      if (!work.ok()) continue;
      // Each marker positive writes the same file again, so one folder serves them all.
      const fs::path marker = work.value() / utf8_path(std::string(kMarkerFileName));
      (void)atomic_write(marker, kMarkerContent, 0600);
      matched = scan_file_matches(rules, marker);
    } else if (p.kind == "eicar") {
      matched = scan_bytes_matches(rules, eicar_bytes());
    } else {
      continue;
    }
    // One expected rule among the matches is enough. A positive with an empty expect_rules is
    // never detected, since any_of over nothing is false.
    const bool detected = std::any_of(p.expect_rules.begin(), p.expect_rules.end(), [&](const std::string& want) {
      return std::find(matched.begin(), matched.end(), want) != matched.end();
    });
    // The count stops at the largest 32-bit value instead of wrapping round to 0.
    if (detected && count < UINT32_MAX) ++count;
  }
  if (work.ok()) (void)platform::remove_all(work.value());
  return count;
}

namespace {

// One set of rule files measured on its own. The order of the files matters: it decides both the
// digest and the joined source that is compiled.
struct Pack {
  std::string id;
  std::vector<fs::path> files;
};

// Digests, compiles and runs one pack over the whole corpus. A rule file that cannot be read or a
// source that does not compile fails the pack; files skipped during the walk are only counted.
Result<FpPackMetrics> measure_pack(const Pack& pack, const std::vector<std::string>& roots,
                                   std::optional<std::uint64_t> max_files,
                                   const std::optional<FpCleanCorpusManifest>& manifest) {
  // Taken before the digest, so the elapsed time covers reading, compiling and the positives as
  // well as the walk, and files per second is lowered by that work too.
  const auto started = platform::clock().monotonic_now();
  // Digest: the id, then every file's full path and bytes.
  Sha256 digest;
  // With the id and the full paths in the digest, the same files give another value under another
  // pack id or in another folder.
  digest.update(pack.id);
  for (const fs::path& f : pack.files) {
    auto bytes = read_file_bounded(f, kMaxRuleFileBytes, platform::ReadWait::NoWait);
    if (!bytes.ok()) return err(bytes.error());
    digest.update(path_utf8(f));
    digest.update(bytes.value());
  }
  // The call of front() further down needs at least one file, and this check guarantees it.
  if (pack.files.empty()) return err("no rule paths for compile");
  auto joined = joined_rule_texts(pack.files);
  if (!joined.ok()) return err(joined.error());
  auto rules = compile_rule_source(joined.value());
  if (!rules.ok()) return err(rules.error());
  FpPackMetrics m;
  m.pack_id = pack.id;
  if (manifest) m.positive_detections = count_positive_detections(*rules.value(), manifest->positives);
  // Every pack gets the full max_files again, so no pack uses up the budget of the next.
  const RootWalk walked = walk_corpus_roots(roots, *rules.value(), max_files);
  m.elapsed_ms = ms_since(started);
  // A bare file name has an empty parent, which is reported as ".".
  const fs::path parent = pack.files.front().parent_path();
  m.rules_dir = parent.empty() ? std::string(".") : path_utf8(parent);
  m.rule_pack_sha256 = to_hex(digest.finish());
  m.rule_file_count = static_cast<std::uint32_t>(std::min<std::size_t>(pack.files.size(), UINT32_MAX));
  // A hit is one path with one rule, so a file that matches two rules adds 2. With 3 hits in 2
  // files the rate below is 1.5: it is hits per file, not a share of files.
  m.false_positive_count = walked.hits.size();
  m.files_scanned = walked.files_scanned;
  m.files_skipped = walked.skipped;
  m.false_positive_rate =
      m.files_scanned == 0 ? 0.0 : static_cast<double>(m.false_positive_count) / static_cast<double>(m.files_scanned);
  // 500 files in 2000 ms give 250.0. A run shorter than one millisecond gives 0.0, which avoids a
  // division by zero.
  m.files_per_second =
      m.elapsed_ms == 0 ? 0.0 : static_cast<double>(m.files_scanned) / (static_cast<double>(m.elapsed_ms) / 1000.0);
  return m;
}

}  // namespace

// Measures up to three packs over the same roots. The first failure ends the benchmark, and packs
// already measured are dropped with it.
Result<FpBenchmark> run_benchmark(const fs::path& rules_dir, const std::vector<std::string>& roots,
                                  std::optional<std::uint64_t> max_files, const std::optional<fs::path>& manifest_path) {
  // 1. The manifest.
  std::optional<FpCleanCorpusManifest> manifest;
  // Read first, so a bad manifest fails before any rule is compiled or file scanned.
  if (manifest_path) {
    auto text = read_file_bounded(*manifest_path, kMaxRuleFileBytes, platform::ReadWait::NoWait);
    if (!text.ok()) return err(text.error());
    auto parsed = parse_manifest(text.value());
    if (!parsed.ok()) return err(parsed.error());
    manifest = std::move(parsed).value();
  }
  // 2. The rule files.
  auto full = sorted_rule_files(rules_dir);
  if (!full.ok()) return err(full.error());
  if (full.value().empty()) return err("no rule files");
  // 3. The packs.
  std::vector<Pack> packs{{"full", full.value()}};
  // With a.yar and imported/b.yar, "full" holds both files, "imported" holds b.yar and "in_house"
  // holds a.yar. Without the folder only "full" is measured.
  const fs::path imported = rules_dir / "imported";
  if (platform::kind(imported, platform::Links::Followed) == platform::EntryKind::Folder) {
    auto own = sorted_rule_files(imported);
    if (!own.ok()) return err(own.error());
    if (!own.value().empty()) packs.push_back({"imported", own.value()});
    Pack in_house{"in_house", {}};
    for (const fs::path& f : full.value())
      if (!path_lies_under(f, imported)) in_house.files.push_back(f);
    // An empty pack must not be added, since measure_pack fails on one and that would end the
    // whole benchmark.
    if (!in_house.files.empty()) packs.push_back(std::move(in_house));
  }
  // 4, 5. Each pack in order.
  FpBenchmark block;
  if (manifest_path) block.manifest_path = path_utf8(*manifest_path);
  for (const Pack& pack : packs) {
    auto measured = measure_pack(pack, roots, max_files, manifest);
    if (!measured.ok()) return err(measured.error());
    block.packs.push_back(std::move(measured).value());
  }
  return block;
}

// ---- the program --------------------------------------------------------------

namespace {

// atomic_write's failure text begins with the path, which the line names
// already.
std::string reason_of(const std::string& failure, const fs::path& path) {
  const std::string prefix = path.string() + ": ";
  // Text without the prefix is passed on unchanged, so no reason is lost.
  return failure.starts_with(prefix) ? failure.substr(prefix.size()) : failure;
}

}  // namespace

// Exit codes: the parser's own for help or bad arguments, 1 when the run, the benchmark or a write
// fails, and 0 otherwise.
int fp_harness_main(std::span<const std::string> args, std::ostream& out, std::ostream& err_out) {
  ParsedArgs parsed = parse_harness_args(args, err_out);
  if (!parsed.options) return parsed.exit_code;
  const HarnessOptions& o = *parsed.options;
  const fs::path rules_dir = o.rules_dir ? *o.rules_dir : locate_rules_dir();
  const std::vector<std::string> roots = corpus_roots(o.extra_roots);
  auto report = run_harness(rules_dir, roots, o.max_files);
  if (!report.ok()) {
    err_out << "velk-fp-harness: " << report.error() << "\n";
    return 1;
  }
  // The benchmark walks the roots again after the main run. If it fails, the program returns
  // before the writing step and leaves no report, not even for the run that succeeded.
  if (o.benchmark) {
    auto block = run_benchmark(rules_dir, roots, o.max_files, o.manifest);
    if (!block.ok()) {
      err_out << "velk-fp-harness: " << block.error() << "\n";
      return 1;
    }
    report.value().benchmark = std::move(block).value();
  }
  // Writing: the report, then its summary beside it.
  const fs::path report_path = o.out ? *o.out : default_report_path(report.value().started_at);
  const fs::path summary_path = summary_path_for(report_path);
  // The result is dropped because a folder that could not be made shows up as a failed write
  // below.
  if (report_path.has_parent_path()) (void)platform::create_directories(report_path.parent_path());
  // Both strings must outlive the loop, which holds only views of them.
  const std::string json_text = report_json(report.value());
  const std::string summary = report_summary(report.value());
  for (const auto& [path, bytes] : {std::pair{report_path, std::string_view(json_text)},
                                    std::pair{summary_path, std::string_view(summary)}}) {
    // The report comes first in the list, so when the summary fails the report is already on disk.
    if (auto written = atomic_write(path, bytes); !written.ok()) {
      err_out << "write " << path_utf8(path) << ": " << reason_of(written.error(), path) << "\n";
      return 1;
    }
  }
  out << summary << "\n";
  out << "Wrote " << path_utf8(report_path) << " and " << path_utf8(summary_path) << "\n";
  const FpSelfCheck& c = report.value().self_check;
  // Hits do not change the exit code: a run that found false positives still returns 0, and a
  // caller has to read the report to learn of them.
  return c.eicar_detected && c.benign_marker_detected ? 0 : 1;
}

}  // namespace velk::fp_harness

/*
 * Tests the harness from its argument parser through the corpus walk to a whole run, with real
 * files in temporary folders and small YARA rules compiled on the spot. The walk tests call the
 * walk functions directly with rules that look for two coloured needles. The run tests write rule
 * files to disk and go through run_harness, which also needs a rule for the EICAR bytes and one
 * for the benign marker, or its self-check fails. One test compares the hits with those of the
 * yara program, and another fixes clock, process id and system folders to make a folder name
 * predictable. The expected roots and host text are those of a Linux build.
 */
#include "scanning/yara_fp_harness/fp_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "fake_clock.h"
#include "fake_folders.h"
#include "fake_process_identity.h"
#include "velk/base/paths.h"
#include "velk/testing/fifo.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::fp_harness {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;
using velk::testing::write_file;

// Rules for a generated corpus: markers that files carry, and the two
// rules the self-check needs.
constexpr std::string_view kMarkerRule =
    "rule Marker { strings: $m = \"VELK_FP_HARNESS_BENIGN_MARKER_v1\" condition: $m at 0 and filesize == 32 }";
// Matches part of the test string at any offset, whereas the marker rule above wants its 32
// characters to be the entire file.
constexpr std::string_view kEicarRule =
    "rule Eicar { strings: $e = \"EICAR-STANDARD-ANTIVIRUS-TEST-FILE\" condition: $e }";
// Neither needle occurs in the self-check's bytes, so these rules add nothing to the self-check's
// lists of matched rules.
constexpr std::string_view kCorpusRules =
    "rule Red { strings: $r = \"red-needle\" condition: $r }\n"
    "rule Blue { strings: $b = \"blue-needle\" condition: $b }";

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure the caller
// gets a null pointer, and the tests dereference it unchecked, so the source passed in must
// compile.
HarnessRuleSet compiled(std::string_view source) {
  auto r = compile_rule_source(source);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : nullptr;
}

// Drops order, digests and duplicates, leaving just what the yara command line can also report.
std::set<std::pair<std::string, std::string>> pairs_of(const std::vector<FpHit>& hits) {
  std::set<std::pair<std::string, std::string>> out;
  for (const FpHit& h : hits) out.insert({h.path, h.rule});
  return out;
}

// The parser's result together with all it wrote to its error stream.
struct Parsed {
  ParsedArgs result;
  std::string err;
};
Parsed parse(std::vector<std::string> args) {
  std::ostringstream err;
  // The text stays empty here and is filled in on the next line, once the parser has finished
  // writing.
  Parsed p{parse_harness_args(args, err), ""};
  p.err = err.str();
  return p;
}

TEST(FpHarnessArgs, HelpFirstThenOptionsLeftToRight) {
  const std::string usage = std::string(kUsage) + "\n";
  // Help wins wherever it stands: after --rules it is not taken as a path, after --max-files it is
  // not a bad number, and a root before it does not matter.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--rules", "--help"}, {"x", "--max-files", "-h"}}) {
    const Parsed p = parse(args);
    EXPECT_FALSE(p.result.options);
    EXPECT_EQ(p.result.exit_code, 0);
    EXPECT_EQ(p.err, usage);
  }
  // The argument after --out is taken as it is, even with a leading dash. An empty argument is a
  // root like any other, and "+5" is read as 5.
  const Parsed ok = parse({"--out", "-r.json", "--rules", "a", "--rules", "b", "", "root", "--max-files", "+5",
                           "--manifest", "m.json", "--benchmark"});
  ASSERT_TRUE(ok.result.options) << ok.err;
  const HarnessOptions& o = *ok.result.options;
  EXPECT_EQ(o.out, fs::path("-r.json"));
  EXPECT_EQ(o.rules_dir, fs::path("b"));  // the later one
  EXPECT_EQ(o.extra_roots, (std::vector<std::string>{"", "root"}));
  EXPECT_EQ(o.max_files, 5u);
  EXPECT_EQ(o.manifest, fs::path("m.json"));
  EXPECT_TRUE(o.benchmark);

  // 18446744073709551616 is 2 to the power of 64, one more than a 64-bit count can hold. A missing
  // or bad value gives one line only, while an unknown flag, a lone "-" included, is followed by
  // the usage text.
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"--rules"}, "--rules requires a path\n"},
      {{"--out"}, "--out requires a path\n"},
      {{"--manifest"}, "--manifest requires a path\n"},
      {{"--max-files"}, "--max-files requires a number\n"},
      {{"--max-files", ""}, "invalid --max-files\n"},
      {{"--max-files", "+"}, "invalid --max-files\n"},
      {{"--max-files", "-1"}, "invalid --max-files\n"},
      {{"--max-files", "5x"}, "invalid --max-files\n"},
      {{"--max-files", "18446744073709551616"}, "invalid --max-files\n"},
      {{"root", "-"}, "unknown flag: -\n" + usage},
      {{"--verbose"}, "unknown flag: --verbose\n" + usage},
  };
  for (const auto& [args, message] : errors) {
    const Parsed p = parse(args);
    EXPECT_FALSE(p.result.options) << message;
    EXPECT_EQ(p.result.exit_code, 2) << message;
    EXPECT_EQ(p.err, message);
  }
}

// Gives each walk test its own temporary folder. The corpus lies one level below it, so a test can
// put rules and output beside the corpus without their being scanned.
class FpWalkTest : public ::testing::Test {
 protected:
  fs::path corpus() const { return tmp_.path() / "corpus"; }
  TempDir tmp_;
};

TEST_F(FpWalkTest, ALinkBackToTheRootFinishesWithEachFileScannedOnce) {
  const HarnessRuleSet rules = compiled(kCorpusRules);
  write_file(corpus() / "a.bin", "red-needle");
  write_file(corpus() / "sub" / "b.bin", "nothing");
  write_file(corpus() / "sub" / "deeper" / "c.bin", "blue-needle");
  // This link closes a loop, and the next one opens a second way to the same folder. A walk
  // without a record of visited folders would not end or would count files twice.
  fs::create_directory_symlink(corpus(), corpus() / "sub" / "deeper" / "back-to-root");
  fs::create_directory_symlink(corpus() / "sub", corpus() / "sub-again");
  fs::create_symlink(corpus() / "a.bin", corpus() / "link-to-a.bin");  // a link to a file is a file
  fs::create_symlink(corpus() / "missing", corpus() / "dangling");
  ASSERT_TRUE(velk::testing::make_fifo(corpus() / "sub" / "pipe"));

  RootWalk walk;
  // Opening a FIFO for reading can block until a writer comes, so the walk runs under a helper
  // that notices this instead of hanging the test.
  ASSERT_TRUE(velk::testing::returns_without_blocking(
      [&] { walk = walk_corpus_root(corpus().string(), *rules, false, 0); }, {corpus() / "sub" / "pipe"}));
  EXPECT_EQ(walk.files_scanned, 4u);  // a, the link to a, b, c; the FIFO is not a file
  EXPECT_EQ(walk.skipped, 0u);
  const std::string root = corpus().string();
  // c.bin is reached through sub or through sub-again, whichever the
  // listing gives first, and only once.
  ASSERT_EQ(walk.hits.size(), 3u);
  std::multiset<std::string> found;
  // Cuts the path at "/deeper/", so c.bin leaves just the folder it was reached through, as in
  // "Blue <root>/sub". Other paths do not contain that text and stay whole, because find then
  // gives npos.
  for (const FpHit& h : walk.hits) found.insert(h.rule + " " + h.path.substr(0, h.path.find("/deeper/")));
  const std::string via_sub = "Blue " + root + "/sub", via_again = "Blue " + root + "/sub-again";
  // The sum must be exactly 1: 0 would mean c.bin was missed, and 2 that it was scanned by both
  // ways.
  EXPECT_EQ(found.count(via_sub) + found.count(via_again), 1u);
  EXPECT_EQ(found.count("Red " + root + "/a.bin"), 1u);
  EXPECT_EQ(found.count("Red " + root + "/link-to-a.bin"), 1u);
  // Each walk of a root keeps its own record: a second root below the first
  // (which leads back up to it) scans all four again.
  const RootWalk twice = walk_corpus_roots({root, root + "/sub"}, *rules, std::nullopt);
  EXPECT_EQ(twice.files_scanned, 8u);
}

TEST_F(FpWalkTest, SizesRulesAndHashesOfScannedFiles) {
  const HarnessRuleSet rules = compiled(kCorpusRules);
  std::string at_limit(kMaxScanBytes, 'x');
  // The needle fills the last ten bytes, so a hit proves that a file of exactly the limit is read
  // to its end.
  at_limit.replace(kMaxScanBytes - 10, 10, "red-needle");
  write_file(corpus() / "at-limit.bin", at_limit);
  write_file(corpus() / "over-limit.bin", at_limit + "x");
  write_file(corpus() / "both.bin", "red-needle blue-needle");
  // The false switches the budget off; the 0 after it is then no limit, as the three scanned files
  // show.
  const RootWalk walk = walk_corpus_root(corpus().string(), *rules, false, 0);
  EXPECT_EQ(walk.files_scanned, 3u);  // the file over the limit counts, unread
  std::vector<FpHit> hits = walk.hits;
  // The listing order is not fixed, so the hits are sorted by path and then rule: at-limit.bin
  // first, then both.bin with Blue before Red.
  std::sort(hits.begin(), hits.end(), [](const FpHit& a, const FpHit& b) { return std::tie(a.path, a.rule) < std::tie(b.path, b.rule); });
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].path, (corpus() / "at-limit.bin").string());
  EXPECT_EQ(hits[1].rule, "Blue");
  EXPECT_EQ(hits[2].rule, "Red");
  EXPECT_EQ(hits[1].sha256, hits[2].sha256);  // one file, two rules, one digest
  // A fixed value also catches a digest that is equal for both hits but taken over the wrong
  // bytes.
  EXPECT_EQ(hits[1].sha256, "3601a6d6013450d14aadee7b70da082d9af5af307237315ec8247227ab604e61");
  // Nothing but regular files is scanned, even by path.
  EXPECT_TRUE(scan_file_matches(*rules, corpus()).empty());
  // This file holds the needle too, so the empty result comes from its size and not from its
  // content.
  EXPECT_TRUE(scan_file_matches(*rules, corpus() / "over-limit.bin").empty());
}

TEST_F(FpWalkTest, OneBudgetRunsAcrossTheRoots) {
  const HarnessRuleSet rules = compiled(kCorpusRules);
  for (int i = 0; i < 2; ++i) write_file(corpus() / "one" / ("f" + std::to_string(i)), "x");
  for (int i = 0; i < 5; ++i) write_file(corpus() / "two" / ("f" + std::to_string(i)), "x");
  write_file(corpus() / "plain-file", "x");
  const std::string one = (corpus() / "one").string(), two = (corpus() / "two").string();
  const std::string missing = (corpus() / "missing").string(), file = (corpus() / "plain-file").string();

  // Two files from the first root leave a budget of 1 for the second, which has five.
  RootWalk w = walk_corpus_roots({one, two, missing}, *rules, 3);
  EXPECT_EQ(w.files_scanned, 3u);
  EXPECT_EQ(w.skipped, 0u);  // the missing root after the budget ran out is never visited
  // The first two roots each add 1 to the skipped count, and the walk still goes on to the two
  // files of the third.
  w = walk_corpus_roots({missing, file, one}, *rules, std::nullopt);
  EXPECT_EQ(w.files_scanned, 2u);
  EXPECT_EQ(w.skipped, 2u);  // a missing root, and a root that cannot be listed
  // A budget of 0 is a limit already reached, unlike nullopt, which sets none.
  w = walk_corpus_roots({one}, *rules, 0);
  EXPECT_EQ(w.files_scanned, 0u);
}

// The yara command line over the same corpus with the same rules reports
// the same (path, rule) pairs. Its -z skips files of exactly the size given
// as well, so it is given one byte more than the harness's limit.
TEST_F(FpWalkTest, HitsAreThoseOfTheYaraCommandLine) {
  if (!fs::exists("/usr/bin/yara")) GTEST_SKIP() << "the yara command line is not installed";
  const std::string rules_text = std::string(kCorpusRules);
  const HarnessRuleSet rules = compiled(rules_text);
  std::string at_limit(kMaxScanBytes, 'y');
  // Here the needle stands at the start, so over-limit.bin would match as well if its size did not
  // rule it out.
  at_limit.replace(0, 10, "red-needle");
  write_file(corpus() / "at-limit.bin", at_limit);
  write_file(corpus() / "over-limit.bin", at_limit + "y");
  write_file(corpus() / "a" / "both.txt", "blue-needle red-needle");
  write_file(corpus() / "a" / "b" / "c" / "red.dat", "..red-needle..");
  write_file(corpus() / "a" / "quiet.dat", "nothing here");
  write_file(corpus() / "empty", "");
  fs::create_symlink(corpus() / "a" / "both.txt", corpus() / "link.txt");
  write_file(tmp_.path() / "rules.yar", rules_text);

  const fs::path out = tmp_.path() / "yara.out";
  // The shell splits this text at blanks, so the temporary folder's path must not contain any.
  const std::string cmd = "/usr/bin/yara -r -z 1048577 " + (tmp_.path() / "rules.yar").string() + " " +
                          corpus().string() + " > " + out.string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::set<std::pair<std::string, std::string>> expected;
  std::istringstream lines(velk::testing::read_file(out));
  for (std::string line; std::getline(lines, line);) {
    // Each output line is the rule, a blank and the path. Cutting at the first blank keeps paths
    // with blanks whole, and the two parts are swapped to match pairs_of.
    const auto blank = line.find(' ');
    expected.insert({line.substr(blank + 1), line.substr(0, blank)});
  }
  // One hit for at-limit.bin, two for both.txt, two more through link.txt and one for red.dat make
  // 6. Without this check, two empty sets would pass as equal.
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(pairs_of(walk_corpus_root(corpus().string(), *rules, false, 0).hits), expected);
}

// Runs the whole harness on a rules folder and a corpus folder. Neither exists until a test writes
// to it, which the missing-folder case depends on.
class FpRunTest : public ::testing::Test {
 protected:
  fs::path rules() const { return tmp_.path() / "rules"; }
  fs::path corpus() const { return tmp_.path() / "corpus"; }
  // The second rule lies in a subfolder and ends in ".yara", so each run that passes also shows
  // that both are picked up.
  void write_self_check_rules() {
    write_file(rules() / "marker.yar", kMarkerRule);
    write_file(rules() / "nested" / "eicar.yara", kEicarRule);
  }
  Result<FpHarnessReport> run(std::optional<std::uint64_t> budget = std::nullopt) {
    // corpus_roots puts two Windows folders before the corpus. They are missing on the test
    // machine, so a run without a budget counts them as skipped.
    return run_harness(rules(), corpus_roots({corpus().string()}), budget);
  }
  TempDir tmp_;
};

TEST_F(FpRunTest, ARunReportsSortedUniqueHitsAfterItsSelfCheck) {
  write_self_check_rules();
  write_file(rules() / "corpus.yar", kCorpusRules);
  // The text is no valid rule, so the run would fail to compile if this file were taken in.
  write_file(rules() / "IGNORED.YAR", "not a rule file {");  // the extension test is case-sensitive
  write_file(corpus() / "z.bin", "red-needle");
  write_file(corpus() / "a.bin", "blue-needle red-needle");
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  const FpHarnessReport& report = r.value();
  EXPECT_EQ(report.roots, (std::vector<std::string>{"C:\\Windows\\System32", "C:\\Program Files", corpus().string()}));
  EXPECT_EQ(report.files_scanned, 2u);
  EXPECT_EQ(report.files_skipped, 2u);  // the two Windows roots do not exist here
  // a.bin matches both rules and z.bin one. The order below is by path, then by rule, although
  // z.bin was written first.
  ASSERT_EQ(report.hits.size(), 3u);
  EXPECT_EQ(report.hits[0].path, (corpus() / "a.bin").string());
  EXPECT_EQ(report.hits[0].rule, "Blue");
  EXPECT_EQ(report.hits[1].rule, "Red");
  EXPECT_EQ(report.hits[2].path, (corpus() / "z.bin").string());
  EXPECT_EQ(report.self_check.eicar_rules, std::vector<std::string>{"Eicar"});
  EXPECT_EQ(report.self_check.benign_rules, std::vector<std::string>{"Marker"});
  // The report still names the self-check's folder after the folder itself has been removed.
  EXPECT_FALSE(fs::exists(report.self_check.temp_dir));
  EXPECT_EQ(report.rule_pack_sha256.size(), 64u);
  EXPECT_TRUE(report.started_at.ends_with("+00:00"));
  EXPECT_TRUE(report.read_only);

  // Moving a rule file inside the folder changes the digest.
  fs::rename(rules() / "corpus.yar", rules() / "nested" / "corpus.yar");
  auto moved = run();
  ASSERT_TRUE(moved.ok());
  // The bytes are the same as before, so the file's place in the folder must be part of the
  // digest.
  EXPECT_NE(moved.value().rule_pack_sha256, report.rule_pack_sha256);
  // A budget of 0 scans nothing, but the self-check still runs.
  auto none = run(0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().files_scanned, 0u);
  // The roots are listed even though the empty budget kept the walk from scanning anything in
  // them.
  EXPECT_EQ(none.value().roots.size(), 3u);
}

// Each step mends the failure before it and brings up the next, so the order of the steps matters.
TEST_F(FpRunTest, RunFailuresNameTheirCause) {
  EXPECT_EQ(run().error(), "Rules directory missing: " + rules().string());
  fs::create_directories(rules());
  write_file(rules() / "notes.txt", "x");
  EXPECT_EQ(run().error(), "No .yar rule files found.");
  write_file(rules() / "marker.yar", kMarkerRule);
  // Without a rule for the EICAR bytes the self-check fails.
  EXPECT_EQ(run().error(), "detection self-check failed: eicar=false benign=true");
  // Overwrites the marker rule, so now the EICAR side passes and the marker side fails.
  write_file(rules() / "marker.yar", "rule Other { strings: $a = \"x-y-z\" condition: $a }");
  write_file(rules() / "eicar.yar", kEicarRule);
  EXPECT_EQ(run().error(), "detection self-check failed: eicar=true benign=false");
  // The rule name Other is already used in marker.yar. All files are compiled as one source, so
  // the repeated name is an error even across files.
  write_file(rules() / "twice.yar", "rule Other { condition: false }");  // one namespace for all files
  EXPECT_TRUE(run().error().starts_with("yara compile error: line ")) << run().error();
  // Has to go before the next case, which should fail on its encoding alone.
  fs::remove(rules() / "twice.yar");
  // The byte E9 followed by a blank is not valid UTF-8. Unlike the compile error above, this
  // failure names the file.
  write_file(rules() / "latin1.yar", "rule Caf\xE9 { condition: false }");
  EXPECT_TRUE(run().error().starts_with((rules() / "latin1.yar").string() + ": ")) << run().error();
}

TEST_F(FpRunTest, TheSelfCheckNeverUsesAFolderSomeoneElseMade) {
  write_self_check_rules();
  // Clock and process id together fix the name of the folder the self-check will ask for: prefix,
  // 777, a dash and the nanoseconds.
  platform::testing::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789)));
  ScopedOverride<platform::Clock> use_clock(clock);
  platform::testing::FakeProcessIdentity identity;
  identity.pid_value = 777;
  ScopedOverride<platform::ProcessIdentity> use_identity(identity);
  platform::testing::FakeFolders folders(tmp_.path() / "system");
  ScopedOverride<platform::Folders> use_folders(folders);
  const fs::path planted = tmp_.path() / "system" / "Temp" / "velk-fp-selfcheck-777-1700000000123456789";
  // Takes the name before the run does. The self-check must then fail instead of using the folder,
  // and the folder must stay empty.
  fs::create_directories(planted);
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::file_exists).message());
  EXPECT_TRUE(fs::is_empty(planted));
  // The fake clock has not moved, so the second run asks for the same name and now gets it.
  fs::remove(planted);
  auto made = run();
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value().self_check.temp_dir, planted.string());
  EXPECT_FALSE(fs::exists(planted));  // removed again
}

TEST(FpEicar, TheBytesAreThePublishedTestString) {
  // Kept in two halves so that the full 68-character string does not stand in this source, where a
  // virus scanner could react to it. The doubled backslash is a single character in the string.
  const std::string half1 = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-";
  const std::string half2 = "STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  const auto bytes = eicar_bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), half1 + half2);
}

TEST(FpHostOs, TheBuildsPlatformWordAndTheOsVariable) {
  velk::testing::ScopedEnv env;
  env.unset("OS");
  // With OS unset the second word falls back to "Linux".
  EXPECT_EQ(host_os_text(), "linux Linux");
  env.set("OS", "Windows_NT");
  // The variable replaces the second word only; the first comes from the build and stays as it is.
  EXPECT_EQ(host_os_text(), "linux Windows_NT");
}

}  // namespace
}  // namespace velk::fp_harness

// The engine root: layout, seed rule, indicators, labelled samples, rule
// files, and the process's controlled engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/engine/engine_root.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace velk::engine;
using velk::testing::read_file;
using velk::testing::TempDir;

namespace {

using velk::testing::ScopedEnv;

// Kept as a separate copy of the seed rule, so a change to kEicarSeedRule or to the file written
// at open shows up as a difference.
const std::string kSeed =
    "rule vantrel_eicar_public\n{\n    meta:\n        source = \"industry test string\"\n    strings:\n"
    "        $a = \"EICAR-STANDARD-ANTIVIRUS-TEST-FILE\"\n    condition:\n        $a\n}\n";

// The same digest in both cases, because the parser stores digests in lower case. kOther has no
// letters and reads the same either way.
const std::string kDigestUpper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
const std::string kDigestLower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
const std::string kOther = "1111111111111111111111111111111111111111111111111111111111111111";

TEST(EngineRoot, LayoutSeedAndTelemetry) {
  TempDir dir;
  const fs::path root = dir / "r";
  fs::create_directories(root / "catalog" / "staves");
  // A changed seed file is put in place before the open. Finding kSeed there afterwards shows that
  // the open rewrites this file every time and does not only fill it in when missing.
  velk::testing::write_file(root / "catalog" / "staves" / "eicar.yar", "rule edited { $a = \"x\" }\n");

  auto opened = open_engine_root(root);
  ASSERT_TRUE(opened) << opened.error().display();
  for (const char* folder : {"data/quarantine", "data/pen", "catalog/staves"}) EXPECT_TRUE(fs::is_directory(root / folder));
  EXPECT_EQ(kSeed.size(), 169u);
  EXPECT_EQ(read_file(root / "catalog" / "staves" / "eicar.yar"), kSeed);
  EXPECT_EQ(kEicarSeedRule, kSeed);

  // The state may be read only while the guard is held, so it stays in scope for all the checks on
  // s.
  auto guard = lock_engine(**opened);
  ASSERT_TRUE(guard);
  const EngineState& s = **guard;
  EXPECT_EQ(s.root, root);
  EXPECT_EQ(s.vault.vault, root / "data" / "quarantine");
  EXPECT_EQ(s.vault.ledger, root / "data" / "ledger.tsv");
  EXPECT_EQ(s.telemetry.file, root / "data" / "telemetry.jsonl");
  // Built-in tells first, then the seed rule (its meta string is read as a needle too).
  ASSERT_EQ(s.tells.size(), 3u);
  EXPECT_EQ(s.tells[0].name, "eicar_public_test");
  EXPECT_EQ(s.tells[2].name, "vantrel_eicar_public");
  // The rule reader collects quoted strings without regard to the section they stand in, in file
  // order. The meta text therefore comes before the real pattern.
  EXPECT_EQ(s.tells[2].needles,
            (std::vector<std::string>{"industry test string", "EICAR-STANDARD-ANTIVIRUS-TEST-FILE"}));
  EXPECT_TRUE(s.indicators.empty());
  EXPECT_TRUE(s.labels.empty());
  EXPECT_FALSE(*s.watch.running);
  // Before any watch has started, running is false and stop is already true.
  EXPECT_TRUE(*s.watch.stop);

  const std::string log = read_file(root / "data" / "telemetry.jsonl");
  const auto first = log.find('\n');
  ASSERT_NE(first, std::string::npos);
  // Only the end of each line is compared, since what stands before it is not fixed by this test.
  // The open leaves exactly two lines, in this order.
  EXPECT_TRUE(log.substr(0, first).ends_with("\tprocess\tengine open"));
  EXPECT_TRUE(log.substr(first + 1).ends_with("\tapi\tinspect\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(EngineRoot, RequiredFolderFailureEndsTheOpen) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so the root's folders cannot be created
  // and the open fails instead of returning a partial engine.
  velk::testing::write_file(dir / "blocker", "x");
  auto opened = open_engine_root(dir / "blocker" / "root");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is_io());
}

TEST(EngineRoot, RuleFilesByExactExtension) {
  TempDir dir;
  const fs::path staves = dir / "catalog" / "staves";
  // A folder with a rule file's extension is neither read as a rule nor searched, so inner.yar
  // inside it adds nothing.
  fs::create_directories(staves / "nested.yar");
  velk::testing::write_file(staves / "caps.YAR", "rule caps { $a = \"c\" }\n");
  velk::testing::write_file(staves / "long.yara", "rule long { $a = \"l\" }\n");
  velk::testing::write_file(staves / "kept.stave", "rule kept { $a = \"k\" }\n");
  // The byte 0xFF cannot occur in UTF-8. The file is skipped and the open still succeeds.
  velk::testing::write_file(staves / "bad.yar", "rule bad { $a = \"\xFF\" }\n");
  velk::testing::write_file(staves / "nested.yar" / "inner.yar", "rule inner { $a = \"i\" }\n");

  auto opened = open_engine_root(dir.path());
  ASSERT_TRUE(opened);
  auto guard = lock_engine(**opened);
  std::vector<std::string> names;
  for (const auto& t : (*guard)->tells) names.push_back(t.name);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "eicar_public_test");
  EXPECT_EQ(names[1], "encoded_powershell_tell");
  // Directory listing order is not specified, so only the names after the two built-in ones are
  // sorted. The built-in ones must come first as they are.
  std::sort(names.begin() + 2, names.end());
  EXPECT_EQ(names[2], "kept");
  EXPECT_EQ(names[3], "vantrel_eicar_public");
}

TEST(OwnedIndicatorsText, LinesAndLooseJson) {
  // Pass 1: lines of digest and label.
  EXPECT_EQ(parse_owned_indicators(kDigestUpper + " Trojan.X extra\n"), (OwnedIndicators{{kDigestLower, "Trojan.X"}}));
  // A first word of 65 characters, one of 63, and a digest without a label all add nothing.
  EXPECT_TRUE(parse_owned_indicators("#" + kDigestUpper + " Trojan.X\n").empty());
  EXPECT_TRUE(parse_owned_indicators(kDigestUpper.substr(1) + " Trojan.X\n").empty());
  EXPECT_TRUE(parse_owned_indicators(kDigestUpper + "\n").empty());
  // Not checked for hexadecimal digits in pass 1.
  const std::string odd(64, 'z');
  // Pass 1 asks only for a word of 64 characters. Blanks around the fields and the carriage return
  // are dropped.
  EXPECT_EQ(parse_owned_indicators("  " + odd + "\tL  \r\n"), (OwnedIndicators{{odd, "L"}}));

  // Pass 2: digest, colon, label anywhere.
  EXPECT_EQ(parse_owned_indicators(kDigestUpper + ": \"Label One\", " + kOther + ":Other}"),
            (OwnedIndicators{{kDigestLower, "Label One"}, {kOther, "Other"}}));
  // The quote between the digest and the colon keeps pass 2 from matching, because only blanks may
  // stand there.
  EXPECT_TRUE(parse_owned_indicators("{\"" + kDigestLower + "\": \"Quoted key\"}").empty());
  // Pass 2 runs after pass 1: its label wins.
  EXPECT_EQ(parse_owned_indicators(kDigestLower + " First\n" + kDigestLower + " : Second"),
            (OwnedIndicators{{kDigestLower, "Second"}}));
  // A label runs to the end of the text; an empty one adds nothing.
  EXPECT_EQ(parse_owned_indicators("x" + kOther + ":\"\"end"), (OwnedIndicators{{kOther, "end"}}));
  EXPECT_TRUE(parse_owned_indicators(kOther + ":\"\"").empty());
  EXPECT_TRUE(parse_owned_indicators("").empty());
}

TEST(OwnedIndicatorsText, ReadAtOpenOnlyWhenUtf8) {
  TempDir dir;
  fs::create_directories(dir / "catalog");
  velk::testing::write_file(dir / "catalog" / "indicators.json", kDigestUpper + " Mine\n");
  {
    auto opened = open_engine_root(dir.path());
    ASSERT_TRUE(opened);
    // The guard is a temporary that lives until the end of this statement, so the lock is held
    // during the comparison and released right after.
    EXPECT_EQ((*lock_engine(**opened))->indicators, (OwnedIndicators{{kDigestLower, "Mine"}}));
  }
  velk::testing::write_file(dir / "catalog" / "indicators.json", kDigestUpper + " Mine\xFF\n");
  auto opened = open_engine_root(dir.path());
  ASSERT_TRUE(opened);
  // One bad byte discards the whole file, including the digest that was readable, but does not
  // make the open fail.
  EXPECT_TRUE((*lock_engine(**opened))->indicators.empty());
}

TEST(LabelledSamples, Fields) {
  // A row needs nine fields separated by tabs: entropy, size, four flags, two ratios and the
  // label. The row with eight fields and the blank line are dropped, a tenth field is ignored, and
  // the last row needs no line feed.
  const auto samples = parse_labelled_samples(
      "7.5\t+4096\t1\t0\t1\t1\t0.25\t0.5\tmalicious\textra\n"
      "x\t12x\ttrue\t1\t0\t0\tnope\t1e-1\tbenign\r\n"
      "1\t2\t3\t4\t5\t6\t7\t8\n"
      "\n"
      "0\t99999999999999999999\t1\t1\t1\t1\t0\t0\tMalicious");
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_DOUBLE_EQ(samples[0].entropy, 7.5);
  EXPECT_EQ(samples[0].size, 4096u);
  EXPECT_TRUE(samples[0].isPe);
  EXPECT_FALSE(samples[0].isElf);
  EXPECT_TRUE(samples[0].hotSection);
  EXPECT_TRUE(samples[0].writableExecutable);
  EXPECT_DOUBLE_EQ(samples[0].overlayRatio, 0.25);
  EXPECT_DOUBLE_EQ(samples[0].printableRatio, 0.5);
  EXPECT_TRUE(samples[0].malicious);

  // A number that cannot be read becomes 0 and the row is kept. 12x counts as unreadable as a
  // whole, not as 12.
  EXPECT_DOUBLE_EQ(samples[1].entropy, 0.0);
  EXPECT_EQ(samples[1].size, 0u);
  EXPECT_FALSE(samples[1].isPe);  // "true" is not "1"
  EXPECT_TRUE(samples[1].isElf);
  EXPECT_DOUBLE_EQ(samples[1].overlayRatio, 0.0);
  EXPECT_DOUBLE_EQ(samples[1].printableRatio, 0.1);
  EXPECT_FALSE(samples[1].malicious);

  // The value is above 2^64 - 1, about 1.8 × 10^19, and becomes 0 instead of the largest size. The
  // label must be in lower case, so Malicious does not count.
  EXPECT_EQ(samples[2].size, 0u);  // overflow
  EXPECT_FALSE(samples[2].malicious);
}

TEST(ControlledEngine, RootResolution) {
  {
    // The engine's own variable wins over LOCALAPPDATA and is used exactly as given, without being
    // made absolute or extended.
    ScopedEnv root("OSTEL_VANTREL_ROOT", "relative/engine");
    ScopedEnv local("LOCALAPPDATA", "/elsewhere");
    EXPECT_EQ(controlled_engine_root(), fs::path("relative/engine"));
  }
  {
    ScopedEnv root("OSTEL_VANTREL_ROOT", std::nullopt);
    ScopedEnv local("LOCALAPPDATA", "/home/u/.local/share");
    EXPECT_EQ(controlled_engine_root(), fs::path("/home/u/.local/share/OSTEL/vantrel"));
  }
  {
    // A value that is not UTF-8 is treated as if it were not set. With LOCALAPPDATA missing too,
    // the current folder is the base.
    ScopedEnv root("OSTEL_VANTREL_ROOT", "\xFF");
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(controlled_engine_root(), fs::path("./OSTEL/vantrel"));
  }
}

TEST(ControlledEngine, OneEnginePerRoot) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  EngineHandle a, b;
  {
    // The variable is set before the threads start and restored after they are joined, since
    // changing the environment while another thread reads it is not synchronized.
    ScopedEnv root("OSTEL_VANTREL_ROOT", (dir / "one").string());
    // Both threads race for the first open. A failure turns into an empty handle, which the check
    // on a then catches.
    std::thread t1([&] { a = controlled_engine().value_or(EngineHandle{}); });
    std::thread t2([&] { b = controlled_engine().value_or(EngineHandle{}); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ((*lock_engine(*a))->root, dir / "one");
    // Opened once: the open's two telemetry lines are there once.
    const std::string log = read_file(dir / "one" / "data" / "telemetry.jsonl");
    // A second open of the same root would have added two more lines, making four.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    EXPECT_EQ(controlled_engine().value_or(EngineHandle{}), a);
  }
  {
    // The root is looked up on each call, so changing the variable gives a different engine while
    // a still refers to the first.
    ScopedEnv root("OSTEL_VANTREL_ROOT", (dir / "two").string());
    auto other = controlled_engine();
    ASSERT_TRUE(other);
    EXPECT_NE(*other, a);
    EXPECT_EQ((*lock_engine(**other))->root, dir / "two");
  }
  {
    velk::testing::write_file(dir / "file", "x");
    // A path below a regular file fails with ENOTDIR, and the caller gets the system's message for
    // it as the error.
    ScopedEnv root("OSTEL_VANTREL_ROOT", (dir / "file" / "three").string());
    auto failed = controlled_engine();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::error_code(ENOTDIR, std::generic_category()).message());
  }
}

}  // namespace

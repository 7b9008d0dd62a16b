// The dissolution audit: chains that verify load whole, anything else is
// refused whole with its reason.
#include "skarn/executioner/audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hash.h"
#include "velk/testing/files.h"

namespace velk::skarn {
namespace {

namespace fs = std::filesystem;

// Three chained lines starting at "genesis".
std::vector<ChainedLine> chain_of(const std::vector<std::string>& texts) {
  std::vector<ChainedLine> out;
  // The start value serves as the previous hash of the first line; after that each line's hash is
  // handed to the next. An empty list gives an empty chain.
  std::string prev(kAuditStartValue);
  for (const std::string& t : texts) {
    ChainedLine l{prev, t, chain_hash_hex(prev, t)};
    prev = l.hash;
    out.push_back(l);
  }
  return out;
}

// The separator follows every line, the last one included, so a test can append more text directly
// as a new line.
std::string file_of(const std::vector<ChainedLine>& lines, std::string_view sep = "\n") {
  std::string out;
  for (const ChainedLine& l : lines) out += json::encode(l) + std::string(sep);
  return out;
}

TEST(DissolutionAudit, NoFileStartsAnEmptyChainWithItsPath) {
  ::testing::internal::CaptureStderr();
  const DissolutionAudit audit = load_dissolution_audit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(audit.lines.empty());
  ASSERT_TRUE(audit.path);
  EXPECT_EQ(*audit.path, dissolution_audit_path());
  EXPECT_TRUE(fs::is_directory(audit.path->parent_path()));
}

TEST(DissolutionAudit, AVerifiedChainLoadsWithBlankLinesArraysAndExtraKeys) {
  const auto lines = chain_of({"pid=4242 class=ransomware", "pid=7 class=miner", "third"});
  // Spells out the hashed text by hand, with its line feed, so the format is pinned independently
  // of chain_hash_hex(), which built the chain.
  EXPECT_EQ(lines[0].hash, sha256_hex("genesis\npid=4242 class=ransomware"));
  // Covers a carriage return before the line feed, an empty line and a line of spaces; none of
  // them may break the link to the next entry.
  std::string text = json::encode(lines[0]) + "\r\n\n   \n";
  text += "[\"" + lines[1].prev_hash + "\",\"" + lines[1].line + "\",\"" + lines[1].hash + "\"]\n";
  // The unknown key comes first and no line feed ends the text, so the last line must be read
  // without one.
  text += "{\"note\":1,\"prev_hash\":\"" + lines[2].prev_hash + "\",\"line\":\"third\",\"hash\":\"" + lines[2].hash +
          "\"}";
  velk::testing::write_file(dissolution_audit_path(), text);
  const DissolutionAudit audit = load_dissolution_audit();
  EXPECT_EQ(audit.lines, lines);
  EXPECT_TRUE(audit.path);
}

TEST(DissolutionAudit, EveryBrokenChainIsRefusedWhole) {
  const auto lines = chain_of({"one", "two", "three"});
  auto changed = lines;
  // The stored hash still belongs to "two", so recomputing it over "tw0" gives a mismatch.
  changed[1].line = "tw0";
  auto swapped = lines;
  // The line for "two" now comes first, but its prev_hash is the hash of "one" instead of the
  // start value, so the very first check fails.
  std::swap(swapped[0], swapped[1]);
  auto upper = chain_of({"one"});
  // Same digits in another case: the comparison is exact, so only lower-case hashes verify. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper[0].hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto wrong_start = lines;
  wrong_start[0].prev_hash = std::string(64, '0');
  // Hashed again so that the line is consistent in itself; it is refused purely for not starting
  // at "genesis".
  wrong_start[0].hash = chain_hash_hex(wrong_start[0].prev_hash, "one");

  struct Case {
    const char* what;
    std::string text;
    // Empty means that the reason is not compared, only the fixed text around it, as for the line
    // whose error wording comes from the JSON reader.
    std::string reason;
  };
  const std::string refused(kAuditChainRefused);
  const Case cases[] = {
      {"a changed line", file_of(changed), refused},
      {"two lines swapped", file_of(swapped), refused},
      {"a middle line deleted", file_of({lines[0], lines[2]}), refused},
      {"an upper-case hash", file_of(upper), refused},
      {"a start other than genesis", file_of(wrong_start), refused},
      {"a line that is not JSON", file_of({lines[0]}) + "not json\n", ""},
      {"a line without its hash", file_of({lines[0]}) + R"({"prev_hash":"x","line":"y"})", "line 2: missing field `hash`"},
      {"text that is not UTF-8", "\xff\xfe\n", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so no case depends on what an earlier one left behind.
    velk::testing::write_file(dissolution_audit_path(), c.text);
    ::testing::internal::CaptureStderr();
    const DissolutionAudit audit = load_dissolution_audit();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(audit.lines.empty()) << c.what;
    // The missing path matters as much as the empty list: with a path, new lines could be written
    // to a file whose chain was refused.
    EXPECT_FALSE(audit.path) << c.what;
    EXPECT_TRUE(printed.starts_with("VELK: dissolution audit load refused (")) << c.what << ": " << printed;
    EXPECT_TRUE(printed.ends_with("); starting empty in-memory\n")) << c.what << ": " << printed;
    if (!c.reason.empty()) {
      EXPECT_NE(printed.find("(" + c.reason + ")"), std::string::npos) << c.what << ": " << printed;
    }
    // Compared byte for byte, so a refusal neither repairs nor truncates the file and its content
    // remains for inspection.
    EXPECT_EQ(velk::testing::read_file(dissolution_audit_path()), c.text) << "the file is left as it was";
  }
}

}  // namespace
}  // namespace velk::skarn

/*
 * Tests the action journal, a list of records in which each one carries the hash of the one before
 * it, kept in memory and optionally appended to a file. The tests append actions, read the file
 * back, and compare its lines with hashes computed separately through OpenSSL. Others check that
 * the chain goes on without a path or when writing fails. The last group damages a valid journal
 * and expects the verifier to name the faulty line and the reason.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "velk/base/hex.h"
#include "velk/mosk/action_journal.h"
#include "velk/mosk/process_control_error.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::mosk {
namespace {

namespace fs = std::filesystem;

// The digest built byte by byte, apart from the code under test.
std::string expected_hash(std::string_view prev, std::uint64_t seq, std::uint64_t ts, std::string_view action,
                          std::uint32_t pid, std::string_view detail) {
  // The previous hash goes in as its hex text, not as raw digest bytes, and is empty for the first
  // record of a chain.
  std::string bytes(prev);
  // Numbers are laid out lowest byte first whatever the machine's byte order: seq 1 becomes 01
  // followed by seven zero bytes. The time takes eight bytes in the same way, the pid four.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(seq >> (8 * i)));
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(ts >> (8 * i)));
  bytes += action;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(pid >> (8 * i)));
  bytes += detail;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return to_hex(std::span<const std::uint8_t>(d, sizeof d));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Covers the exact text of each line, the file mode and the restart of the chain. Key order and
// spacing matter, because the lines are compared as whole strings.
TEST(ActionJournal, LinesChainInTableOrderAndNewObjectsStartAFreshChain) {
  testing::TempDir dir;
  const fs::path file = dir / "state" / "deep" / "mosk-actions.jsonl";  // folders made on the first append
  {
    ActionJournal j(file);
    append_chained_action(j, 1000, "ransomware_confirmed", 42, "signals=decoy_touched");
    append_chained_action(j, 1001, "suspend", 42, ProcessControlError::unsupported("not here").display());
    ASSERT_EQ(j.entries().size(), 2u);
    EXPECT_EQ(j.entries()[1].prev, j.entries()[0].hash);
  }
  // A second journal on the same file appends to it but does not continue the earlier chain: its
  // first record has seq 0 and an empty prev, as the third line shows.
  ActionJournal again(file);
  append_chained_action(again, 2000, "kill", 0, "");

  const auto lines = lines_of(testing::read_file(file));
  ASSERT_EQ(lines.size(), 3u);
  const std::string h0 = expected_hash("", 0, 1000, "ransomware_confirmed", 42, "signals=decoy_touched");
  const std::string h1 = expected_hash(h0, 1, 1001, "suspend", 42, "unsupported: not here");
  EXPECT_EQ(lines[0], R"({"seq":0,"ts_ms":1000,"action":"ransomware_confirmed","pid":42,)"
                      R"("detail":"signals=decoy_touched","prev":"","hash":")" + h0 + "\"}");
  EXPECT_EQ(lines[1], R"({"seq":1,"ts_ms":1001,"action":"suspend","pid":42,"detail":"unsupported: not here",)"
                      R"("prev":")" + h0 + R"(","hash":")" + h1 + "\"}");
  EXPECT_EQ(lines[2], R"({"seq":0,"ts_ms":2000,"action":"kill","pid":0,"detail":"","prev":"","hash":")" +
                          expected_hash("", 0, 2000, "kill", 0, "") + "\"}");
  // Only the owner may read and write the journal file.
  EXPECT_EQ(testing::mode_of(file) & 0777, 0600u);

  const auto report = verify_action_journal_file(file);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_TRUE(report->ok());
  EXPECT_EQ(report->lines, 3u);
  EXPECT_EQ(report->chain_starts, (std::vector<std::size_t>{1, 3}));
}

TEST(ActionJournal, EveryFieldFeedsTheHash) {
  const std::string base = action_record_hash("p", 1, 2, "a", 3, "d");
  EXPECT_EQ(base, expected_hash("p", 1, 2, "a", 3, "d"));
  // Each variant differs from the base in exactly one argument, so a field left out of the hash
  // would make its variant equal to the base and fail here.
  for (const std::string& other :
       {action_record_hash("q", 1, 2, "a", 3, "d"), action_record_hash("p", 2, 2, "a", 3, "d"),
        action_record_hash("p", 1, 3, "a", 3, "d"), action_record_hash("p", 1, 2, "b", 3, "d"),
        action_record_hash("p", 1, 2, "a", 4, "d"), action_record_hash("p", 1, 2, "a", 3, "e")}) {
    EXPECT_NE(other, base);
  }
}

// The hash covers the detail as given, before JSON escaping, so quotes, backslashes and line feeds
// count as single bytes. Invalid UTF-8 is replaced first, so the stored record, its line and its
// hash agree.
TEST(ActionJournal, EscapedDetailIsHashedRawAndInvalidUtf8IsRepairedBeforeHashing) {
  testing::TempDir dir;
  const fs::path file = dir / "actions.jsonl";
  ActionJournal j(file);
  const std::string detail = "say \"hi\"\\ then\nnext";
  append_chained_action(j, 5, "quarantine", 7, detail);
  // FF can never occur in UTF-8, and C3 needs a continuation byte that the bracket is not. Each
  // becomes the replacement character, EF BF BD, and the bracket itself is kept.
  append_chained_action(j, 6, "rollback\xFF", 7, "/home/a/\xC3(bad");

  const auto lines = lines_of(testing::read_file(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("detail":"say \"hi\"\\ then\nnext")"), std::string::npos) << lines[0];
  EXPECT_EQ(j.entries()[0].hash, expected_hash("", 0, 5, "quarantine", 7, detail));
  EXPECT_EQ(j.entries()[1].action, "rollback\xEF\xBF\xBD");
  EXPECT_EQ(j.entries()[1].detail, "/home/a/\xEF\xBF\xBD(bad");
  EXPECT_TRUE(verify_action_journal(testing::read_file(file)).ok());
}

// A journal without a file still links its records in memory, with seq rising by one and prev
// taken from the record before.
TEST(ActionJournal, WithoutAPathTheChainStillAdvances) {
  ActionJournal j;
  for (std::uint64_t i = 0; i < 3; ++i) append_chained_action(j, i, "a", 1, "d");
  ASSERT_EQ(j.entries().size(), 3u);
  EXPECT_EQ(j.entries()[0].prev, "");
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(j.entries()[i].seq, i);
    EXPECT_EQ(j.entries()[i].prev, j.entries()[i - 1].hash);
  }
  EXPECT_FALSE(j.path().has_value());
}

TEST(ActionJournal, OnlyTheFirstFailedWriteIsToldAndTheChainAdvances) {
  testing::TempDir dir;
  // A regular file stands where the journal needs a folder, so both creating the folder and
  // opening the journal must fail, whatever rights the test runs with.
  ASSERT_TRUE(testing::write_file(dir / "blocker", "x"));
  std::vector<std::string> told;
  set_journal_fault_log([&](std::string_view m) { told.emplace_back(m); });
  {
    ActionJournal j(dir / "blocker" / "actions.jsonl");  // the parent is a file
    append_chained_action(j, 1, "freeze", 9, "");
    append_chained_action(j, 2, "kill", 9, "");
    // The failed write does not drop the record: both stay in memory.
    EXPECT_EQ(j.entries().size(), 2u);
    ActionJournal other(dir / "blocker" / "other.jsonl");
    append_chained_action(other, 3, "kill", 9, "");
  }
  // The log callback captures the local list by reference, so it is removed before that list goes
  // out of scope.
  set_journal_fault_log(nullptr);
  ASSERT_EQ(told.size(), 2u);  // once per journal object
  EXPECT_NE(told[0].find((dir / "blocker" / "actions.jsonl").string()), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("action journal write failed: "), std::string::npos) << told[0];
}

class JournalVerify : public ::testing::Test {
 protected:
  // Builds a valid journal text in memory, ending each record with a line feed as the verifier
  // requires. Quotes and a backslash in the details bring escaped characters into the first and
  // third lines.
  std::string three_lines() {
    ActionJournal j;
    append_chained_action(j, 10, "suspend", 4, "a \"b\"");
    append_chained_action(j, 11, "kill", 4, "failed: denied");
    append_chained_action(j, 12, "quarantine", 4, "c:\\x");
    std::string text;
    for (const ActionRecord& r : j.entries()) text += action_record_line(r) + "\n";
    return text;
  }
};

TEST_F(JournalVerify, AnyEditedByteNamesItsLine) {
  const std::string text = three_lines();
  const std::size_t first_end = text.find('\n');
  const std::size_t second_end = text.find('\n', first_end + 1);
  ASSERT_TRUE(verify_action_journal(text).ok());
  for (std::size_t i = first_end + 1; i < second_end; ++i) {
    std::string edited = text;
    edited[i] = static_cast<char>(edited[i] ^ 0x01);
    const auto report = verify_action_journal(edited);
    ASSERT_FALSE(report.ok()) << "byte " << i;
    EXPECT_EQ(report.fault->line, 2u) << "byte " << i << ": " << report.fault->reason;
    EXPECT_EQ(report.lines, 1u);
  }
}

TEST_F(JournalVerify, MissingReorderedAndTruncatedLines) {
  const auto lines = lines_of(three_lines());
  struct Case {
    std::string text;
    std::size_t line;
    std::string_view reason;
  };
  // In order: the middle line removed, the first line removed, the last line feed cut off, an
  // empty line, and a leading space. The space leaves valid JSON, so that case shows that the
  // exact written form is checked and not just the parsed values.
  const Case cases[] = {
      {lines[0] + "\n" + lines[2] + "\n", 2, "seq 2 does not follow seq 0"},
      {lines[1] + "\n", 1, "seq 1 without a chain start before it"},
      {lines[0] + "\n" + lines[1], 2, "the line does not end with a line feed"},
      {lines[0] + "\n\n", 2, "not an action record: "},
      {lines[0] + "\n " + lines[1] + "\n", 2, "not in the journal's compact form"},
  };
  for (const Case& c : cases) {
    const auto report = verify_action_journal(c.text);
    ASSERT_FALSE(report.ok()) << c.reason;
    EXPECT_EQ(report.fault->line, c.line) << c.reason;
    // Only the start of the reason is compared, which leaves room for details after it, as in the
    // case that ends with a colon.
    EXPECT_TRUE(report.fault->reason.starts_with(c.reason)) << report.fault->reason;
  }

  // A line whose seq follows but whose prev names another chain's hash.
  ActionJournal a, b;
  append_chained_action(a, 1, "x", 0, "");
  append_chained_action(b, 2, "y", 0, "");
  append_chained_action(b, 3, "z", 0, "");
  // The second record of b has seq 1, which fits after seq 0 of a, so the sequence check passes
  // and only the comparison of prev can catch the splice.
  const auto spliced = verify_action_journal(action_record_line(a.entries()[0]) + "\n" +
                                             action_record_line(b.entries()[1]) + "\n");
  ASSERT_FALSE(spliced.ok());
  EXPECT_EQ(spliced.fault->line, 2u);
  EXPECT_EQ(spliced.fault->reason, "prev does not name the previous line's hash");

  // An empty journal has no lines to fault and counts as valid.
  EXPECT_TRUE(verify_action_journal("").ok());
}

}  // namespace
}  // namespace velk::mosk

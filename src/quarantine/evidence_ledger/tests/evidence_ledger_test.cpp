// The ledger store: appends and their chain, loading, compaction with its
// archives, the probe, and appends from several processes.
#include "quarantine/evidence_ledger/evidence_ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "support/hash.h"
#include "support/version.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::evidence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Splits without decoding, so that lines the loader rejects can be compared as bytes. A final line
// feed adds no empty line.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  const std::string text = velk::testing::read_file(p);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    // Without a further line feed `nl` is npos and the count becomes huge; substr cuts it off at
    // the end of the text.
    out.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// The optional fields stay empty and the time is fixed, so entries made here differ only in key
// and event.
EvidenceLedgerContent content(std::string key, EvidenceLedgerEvent event = EvidenceLedgerEvent::Restore) {
  EvidenceLedgerContent c;
  c.at = "2026-01-05T14:15:02.123+00:00";
  c.event = event;
  c.objectKey = std::move(key);
  c.evidenceSnapshot = "snapshot";
  c.appVersion = std::string(kProductVersion);
  return c;
}

// Checks every link and hash of the file from its first row: the first row
// names the chain start, each later one the row before it.
void expect_chain_verifies(const std::vector<EvidenceLedgerEntry>& rows) {
  // An empty list passes, so callers check the row count first. A failed ASSERT leaves this helper
  // only, not the test that called it.
  std::string prev(kEvidenceChainStart);
  for (const EvidenceLedgerEntry& e : rows) {
    ASSERT_EQ(e.prevHash, prev) << e.id;
    ASSERT_EQ(e.entryHash, compute_entry_hash(e.body, e.id, e.prevHash)) << e.id;
    prev = e.entryHash;
  }
}

// Points the store at a folder inside a temporary directory for each test. The folder does not
// exist at the start; the store or `seed` creates it. `env` is declared after `tmp` and is
// therefore destroyed first.
class EvidenceLedger : public ::testing::Test {
 protected:
  void SetUp() override { env.set("OSTEL_EVIDENCE_LEDGER_ROOT", root().string()); }
  fs::path root() const { return tmp.path() / "ledger"; }
  fs::path ledger() const { return root() / "evidence.jsonl"; }
  // `n` chained rows written straight to the file, ids "ev-1-1" … .
  void seed(std::size_t n, std::size_t markers = 0) {
    std::string bytes;
    std::string prev(kEvidenceChainStart);
    for (std::size_t i = 0; i < markers + n; ++i) {
      EvidenceLedgerEntry e;
      const bool marker = i < markers;
      // Live ids count from the row's place in the file, markers included: after 20 markers the
      // first live row is "ev-1-21".
      e.id = marker ? "ev-compact-1-" + std::to_string(i) : "ev-1-" + std::to_string(i + 1);
      e.body = content("obj-" + std::to_string(i), marker ? EvidenceLedgerEvent::Compaction : EvidenceLedgerEvent::Restore);
      // Every seeded marker starts a chain of its own, and the first live row links to the last
      // marker. With several markers the file is thus not one unbroken chain until a compaction
      // re-chains it.
      e.prevHash = marker ? std::string(kEvidenceChainStart) : prev;
      e.entryHash = compute_entry_hash(e.body, e.id, e.prevHash);
      prev = e.entryHash;
      bytes += encode_evidence_ledger_entry(e) + "\n";
    }
    fs::create_directories(root());
    // Adds to what the file already holds, so a test that seeds again must empty the ledger first.
    velk::testing::write_file(ledger(), velk::testing::read_file(ledger()) + bytes);
  }
  std::vector<fs::path> archives() const {
    std::vector<fs::path> out = list_archive_files(root());
    // The listing comes in the order the folder is read. Names carry the UTC time in fixed width,
    // so sorting puts the oldest archive first.
    std::sort(out.begin(), out.end());
    return out;
  }
  velk::testing::TempDir tmp;
  velk::testing::ScopedEnv env;
};

TEST_F(EvidenceLedger, AppendsChainFromTheStartValueAndStoreWhatTheyHash) {
  EvidenceLedgerContent c = content("objekt-\xC3\xBC");
  c.compactedDroppedCount = 7;  // not a marker: the compacted fields are dropped
  c.compactedArchive = "x";
  auto first = evidence_ledger_append(c);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->prevHash, kEvidenceChainStart);
  // The number at the end of an id is the row's place in the ledger, as the "-2" of the second
  // append shows.
  EXPECT_TRUE(first->id.starts_with("ev-") && first->id.ends_with("-1")) << first->id;
  EXPECT_FALSE(first->body.compactedDroppedCount || first->body.compactedArchive);
  auto second = evidence_ledger_append(content("b"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->prevHash, first->entryHash);
  EXPECT_TRUE(second->id.ends_with("-2"));

  const auto rows = lines_of(ledger());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find("\"objectKey\":\"objekt-\xC3\xBC\""), std::string::npos);  // UTF-8, not escaped
  EXPECT_NE(rows[0].find("\"compactedDroppedCount\":null"), std::string::npos);
  // The hash covers the content, then id and prevHash, after the previous hash and a line feed.
  const std::string hashed_json = rows[0].substr(rows[0].find(",\"at\"") + 1);
  // In the stored line `id` comes first and `entryHash` last. The hashed text is rebuilt from it:
  // the content fields are cut out, `id` and `prevHash` follow them, and `entryHash` is left out
  // because it is the result.
  const std::string body = "{" + hashed_json.substr(0, hashed_json.find(",\"prevHash\"")) + ",\"id\":\"" + first->id +
                           "\",\"prevHash\":\"" + std::string(kEvidenceChainStart) + "\"}";
  EXPECT_EQ(first->entryHash, chain_hash_hex(kEvidenceChainStart, body));
  // The returned entries must equal the stored ones, including the compacted fields that were
  // cleared on the way.
  EXPECT_EQ(load_evidence_ledger(ledger()), (std::vector{*first, *second}));
}

TEST_F(EvidenceLedger, LoadSkipsBadLinesAndStopsAtTheFirstLineThatIsNotUtf8) {
  seed(2);
  const auto good = lines_of(ledger());
  std::string unknown_key = good[0];
  unknown_key.insert(1, "\"extra\":1,");
  std::string no_app_version = good[1];
  // 12 is the length of the key with its two quotes. Renaming it leaves a line that is valid JSON
  // but lacks a required field.
  no_app_version.replace(no_app_version.find("\"appVersion\""), 12, "\"appVersionX\"");
  // In order: a good row with padding, a carriage return and an unknown key; an empty line; broken
  // JSON; the row without appVersion; a row with text after it; a good row; a line that is not
  // UTF-8; and a good row behind it.
  velk::testing::write_file(ledger(), "  " + unknown_key + "  \r\n\n{not json\n" + no_app_version + "\n" + good[1] +
                                          " x\n" + good[1] + "\nbad \xff\n" + good[0] + "\n");
  const auto rows = load_evidence_ledger(ledger());
  // The last good row must not appear: a third entry would mean that reading went on past the line
  // that is not UTF-8.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "ev-1-1");
  EXPECT_EQ(rows[1].id, "ev-1-2");
  EXPECT_TRUE(load_evidence_ledger(root() / "missing.jsonl").empty());
}

TEST_F(EvidenceLedger, FiveHundredRowsCompactToAMarkerAndTheNewestRows) {
  // This append finds 499 rows and only adds the 500th. The next one finds 500, keeps the newest
  // 498 below a new marker and adds its own row: 1 + 498 + 1 = 500.
  seed(499);
  ASSERT_TRUE(evidence_ledger_append(content("five-hundred")));
  EXPECT_EQ(lines_of(ledger()).size(), 500u);  // 499 rows do not compact
  EXPECT_TRUE(archives().empty());
  // Taken now because compaction rewrites the file, and the archived rows are compared with these
  // bytes.
  const auto before = lines_of(ledger());

  auto added = evidence_ledger_append(content("new"));
  ASSERT_TRUE(added) << added.error();
  const auto rows = load_evidence_ledger(ledger());
  ASSERT_EQ(rows.size(), 500u);
  const EvidenceLedgerEntry& marker = rows.front();
  EXPECT_EQ(marker.body.event, EvidenceLedgerEvent::Compaction);
  EXPECT_EQ(marker.prevHash, kEvidenceChainStart);
  EXPECT_TRUE(marker.id.starts_with("ev-compact-") && marker.id.ends_with("-2")) << marker.id;
  EXPECT_EQ(marker.body.compactedDroppedCount, 2u);
  EXPECT_EQ(marker.body.compactedFirstId, "ev-1-1");
  EXPECT_EQ(marker.body.compactedLastId, "ev-1-2");
  ASSERT_EQ(archives().size(), 1u);
  EXPECT_EQ(marker.body.compactedArchive, archives()[0].filename().string());
  EXPECT_EQ(lines_of(archives()[0]), (std::vector{before[0], before[1]}));  // unchanged rows
  // Archived rows keep their old hashes, so the marker can name the last of them as the point
  // where the former chain was cut.
  EXPECT_EQ(marker.body.compactedTerminalHash, load_evidence_ledger(archives()[0]).back().entryHash);
  EXPECT_NE(marker.body.evidenceSnapshot.find("dropped 2 live entr(y/ies)"), std::string::npos);
  EXPECT_EQ(rows[1].id, "ev-1-3");  // kept rows keep their ids
  EXPECT_EQ(rows.back(), *added);
  EXPECT_TRUE(added->id.ends_with("-500")) << added->id;
  expect_chain_verifies(rows);
}

TEST_F(EvidenceLedger, CompactionKeepsFifteenMarkersAndArchivesWhatItCouldNotRead) {
  seed(485, 20);  // 505 rows: 20 markers first, as compaction leaves them
  // Loading skips the first bad line but stops at the one with the stray byte, so "after-tail" is
  // never reached and must be archived as well.
  velk::testing::write_file(ledger(), "{unparsable}\n" + velk::testing::read_file(ledger()) + "tail \xfe\nafter-tail\n");
  ASSERT_TRUE(evidence_ledger_append(content("new")));
  const auto rows = load_evidence_ledger(ledger());
  // 16 markers, 483 live rows and the new entry.
  ASSERT_EQ(rows.size(), 500u);
  std::size_t markers = 0;
  for (const auto& e : rows) markers += e.body.event == EvidenceLedgerEvent::Compaction ? 1 : 0;
  EXPECT_EQ(markers, 16u);  // the new marker and the first 15
  EXPECT_EQ(rows[0].body.compactedDroppedCount, 5u + 2u);  // 5 markers, 485 - 483 live rows
  EXPECT_EQ(rows[1].id, "ev-compact-1-0");
  EXPECT_EQ(rows[16].id, "ev-1-23");  // ids 21 and 22 archived
  expect_chain_verifies(rows);
  const auto archived = lines_of(archives().at(0));
  // The seven dropped rows come first, then the three unread lines in file order.
  ASSERT_EQ(archived.size(), 7u + 3u);
  EXPECT_EQ(archived[7], "{unparsable}");
  EXPECT_EQ(archived[8], "tail \xfe");
  EXPECT_EQ(archived[9], "after-tail");
}

TEST_F(EvidenceLedger, ArchivesOfOneMillisecondNeverOverwriteAndOnlyFiveStay) {
  // The time is 2026-01-01T00:00:00 UTC for every round, so all six archives ask for the same
  // name.
  platform::testing::FakeClock clock(std::chrono::system_clock::time_point{} + 1'767'225'600s);
  ScopedOverride<platform::Clock> use_clock(clock);
  fs::create_directories(root());
  velk::testing::write_file(root() / "evidence-archive-00000000T000000.000Z.jsonl", "oldest\n");
  for (int round = 0; round < 6; ++round) {
    // Emptied first because `seed` appends; each round then starts at exactly 500 rows and
    // archives two.
    velk::testing::write_file(ledger(), "");
    seed(500);
    ASSERT_TRUE(evidence_ledger_append(content("r")));
  }
  const auto names = archives();
  // Six rounds give the names .000Z to .005Z, as a taken name moves on by one millisecond. With
  // the file written beforehand that makes seven, and the two lowest names have gone.
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names.front().filename(), "evidence-archive-20260101T000000.001Z.jsonl");
  EXPECT_EQ(names.back().filename(), "evidence-archive-20260101T000000.005Z.jsonl");
  for (const auto& a : names) EXPECT_EQ(lines_of(a).size(), 2u) << a;
}

TEST_F(EvidenceLedger, TheRootComesFromItsVariableOrLocalAppDataAndIsCreated) {
  EXPECT_EQ(evidence_ledger_root(), root());
  // Nothing has been appended yet; asking for the path is enough to create the folder.
  EXPECT_TRUE(fs::is_directory(root()));
  env.unset("OSTEL_EVIDENCE_LEDGER_ROOT");
  env.set("LOCALAPPDATA", (tmp.path() / "local").string());
  EXPECT_EQ(evidence_ledger_path(), tmp.path() / "local" / "OSTEL" / "EvidenceLedger" / "evidence.jsonl");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "local" / "OSTEL" / "EvidenceLedger"));
}

TEST_F(EvidenceLedger, ProbeCreatesTheLedgerAndNamesWhatFails) {
  ASSERT_TRUE(probe_evidence_ledger());
  EXPECT_TRUE(fs::exists(ledger()));
  EXPECT_FALSE(fs::exists(root() / ".write_probe"));
  // A folder cannot be created below a regular file, so the root itself fails.
  velk::testing::write_file(tmp.path() / "file", "x");
  env.set("OSTEL_EVIDENCE_LEDGER_ROOT", (tmp.path() / "file" / "sub").string());
  EXPECT_TRUE(probe_evidence_ledger().error().starts_with("Evidence Ledger root unusable: "));
  env.set("OSTEL_EVIDENCE_LEDGER_ROOT", (tmp.path() / "dir").string());
  // Here the root is usable, but a folder stands where the ledger file belongs, so only the open
  // fails.
  fs::create_directories(tmp.path() / "dir" / "evidence.jsonl");
  EXPECT_TRUE(probe_evidence_ledger().error().starts_with("Evidence Ledger open failed: "));
}

// Runs the helper program as a separate process, with its output going to a file. A `pid_` of -1
// means there is no child left to stop, which keeps the destructor from touching a process that
// was already waited for or killed.
class LedgerChild {
 public:
  LedgerChild(std::vector<std::string> args, const fs::path& out) : out_(out) {
    // The child has to inherit OSTEL_EVIDENCE_LEDGER_ROOT, or it would write to another ledger
    // than the test reads.
    pid_ = velk::testing::start_child(
        {VELK_LEDGER_CHILD, std::move(args), velk::testing::environment_without({}), {}, out, {}});
  }
  ~LedgerChild() {
    if (pid_ > 0) velk::testing::stop_child(pid_);
  }
  int wait() {
    // Generous: each append syncs the ledger, and a busy disk makes that slow.
    const auto status = velk::testing::wait_child(pid_, 400s);
    pid_ = -1;
    // No exit status gives -1, which none of the helper's own exit codes equals.
    return status.value_or(-1);
  }
  bool holding() const {
    // Polls for up to five seconds (500 times 10 ms). The first output decides, so "busy" ends the
    // wait at once with false.
    for (int i = 0; i < 500; ++i) {
      const std::string said = velk::testing::read_file(out_);
      if (!said.empty()) return said == "held\n";
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void kill() {
    velk::testing::stop_child(pid_);
    pid_ = -1;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

TEST_F(EvidenceLedger, FourProcessesAppendingLoseNothingAndTheChainVerifies) {
  std::vector<std::unique_ptr<LedgerChild>> children;
  // All children are started before the first wait, so that their appends compete for the lock.
  for (int i = 0; i < 4; ++i) {
    children.push_back(std::make_unique<LedgerChild>(
        std::vector<std::string>{"append", "100", "p" + std::to_string(i)}, tmp.path() / ("out" + std::to_string(i))));
  }
  for (auto& c : children) EXPECT_EQ(c->wait(), 0);
  const auto rows = load_evidence_ledger(ledger());
  // 4 times 100 rows stay below the compaction limit, so every row must still be in the ledger
  // itself.
  ASSERT_EQ(rows.size(), 400u);
  std::set<std::string> keys;
  for (const auto& e : rows) keys.insert(e.body.objectKey);
  // A set drops duplicates, so 400 keys prove that no entry was stored twice in place of another.
  EXPECT_EQ(keys.size(), 400u);
  EXPECT_TRUE(rows.back().id.ends_with("-400"));
  expect_chain_verifies(rows);
}

TEST_F(EvidenceLedger, ALiveHolderIsWaitedForAndAKilledOneBlocksNothing) {
  LedgerChild holder({"hold"}, tmp.path() / "holder.out");
  // The append may start only once the child reports the lock as held; otherwise it could get
  // there first and succeed.
  ASSERT_TRUE(holder.holding());
  auto refused = evidence_ledger_append(content("x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Evidence Ledger lock busy or unavailable (")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with("). Another VELK instance may be writing."));
  // The refusal comes before the ledger is touched, so not even an empty file is left.
  EXPECT_FALSE(fs::exists(ledger()));
  holder.kill();
  ASSERT_TRUE(fs::exists(root() / "evidence.lock"));  // left behind by the killed writer
  // Succeeds although the lock file still exists, because the lock belongs to the process and not
  // to the file's presence.
  auto after = evidence_ledger_append(content("y"));
  ASSERT_TRUE(after) << after.error();
}

}  // namespace
}  // namespace velk::evidence

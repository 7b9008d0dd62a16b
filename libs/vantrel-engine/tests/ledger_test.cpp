// Chained JSON-lines files, the engine-vault quarantine record and its list
// view.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/lock_file.h"
#include "vantrel/engine/chained_ledger.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velk::engine;
using velk::testing::read_file;
using velk::testing::write_file;

// Splits at line feeds. A final line feed adds no empty last element, so size() equals the number
// of rows in a file whose rows each end in one. Empty text gives an empty vector, so a caller must
// have at least one row before using back().
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Fills everything except the restored and deleted flags and the status, which keep their
// defaults. The colon, backslashes and space in originalPath make the percent encoding matter, and
// the nonzero size lets a test tell a stored value from one that was lost.
VaultQuarantineRecord sample_record(const std::string& id, const fs::path& vault_path) {
  VaultQuarantineRecord r;
  r.id = id;
  r.originalPath = "C:\\Users\\a b.exe";
  r.vaultPath = vault_path.string();
  r.sha256 = std::string(64, 'a');
  r.sizeBytes = 68;
  r.detector = "vantrel-service-core";
  r.verdict = "block";
  r.rule = "sha256:abc";
  return r;
}

// GoogleTest builds a new fixture for each test, so every test gets its own folder. file() only
// names a path. A test has to create the file with ensure_file or write_file before it appends,
// because an append to a missing file is refused.
class Ledger : public ::testing::Test {
 protected:
  fs::path file() { return dir / "chain.jsonl"; }
  velk::testing::TempDir dir;
};

}  // namespace

TEST_F(Ledger, RowsChainFromGenesisInTheExactLineForm) {
  ASSERT_TRUE(ensure_file(file()).ok());
  // SHA-256 of "genesis\nhello", computed outside the program.
  const std::string first = "56056fa143da1cfedc2eab21699666250a07b886e09cf98029d50480dbbc97c8";
  // The hash covers the previous hash, a line feed and the summary. The first row has no
  // predecessor, so the word genesis stands in for that hash.
  auto row = ledger_jsonl_append(file(), "hello");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->prev, "genesis");
  EXPECT_EQ(row->hash, first);
  auto second = ledger_jsonl_append(file(), "world");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->prev, first);
  // The line is spelled out by hand to fix the key order, the lack of spaces and the closing line
  // feed. The second hash may come from chain_hash because the literal digest above already pins
  // that function for the first row.
  EXPECT_EQ(read_file(file()), "{\"prev\":\"genesis\",\"summary\":\"hello\",\"hash\":\"" + first + "\"}\n" +
                                   "{\"prev\":\"" + first + "\",\"summary\":\"world\",\"hash\":\"" +
                                   chain_hash(first, "world") + "\"}\n");
  EXPECT_TRUE(verify_chain_file(file()).intact);
}

// The append has to look past the whitespace-only line to find the last real row. Afterwards that
// line sits between two rows, so the verifier must also pass over it without breaking the link.
TEST_F(Ledger, TrailingBlankLineIsSkippedAndCarriageReturnDropped) {
  auto h = chain_hash("genesis", "one");
  write_file(file(), "{\"prev\":\"genesis\",\"summary\":\"one\",\"hash\":\"" + h + "\"}\r\n   \n");
  auto row = ledger_jsonl_append(file(), "two");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->prev, h);
  EXPECT_TRUE(verify_chain_file(file()).intact);
}

TEST_F(Ledger, AppendNeedsAnExistingFileAndRestartsAfterUnreadableText) {
  // The append does not create a ledger by itself. The refusal is an I/O error and comes without
  // leaving a lock file beside the missing path.
  auto missing = ledger_jsonl_append(dir / "none.jsonl", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io());
  EXPECT_FALSE(fs::exists(dir / "none.jsonl.lock"));
  EXPECT_FALSE(ledger_append(dir / "none.jsonl", "x"));

  // Text that is not UTF-8 starts the chain again, which the verifier
  // reports at that row.
  write_file(file(), "{\"prev\":\"genesis\",\"summary\":\"\xff\",\"hash\":\"00\"}\n");
  // Had the damaged row been read, prev would be its stored hash, 00. Getting genesis shows that
  // none of the file's text was used.
  auto row = ledger_jsonl_append(file(), "next");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->prev, "genesis");
  EXPECT_TRUE(velk::LockFile::acquire(dir / "chain.jsonl.lock", "still held", 1).ok());  // released after the write
}

TEST_F(Ledger, TabIsWrittenAsSpaceWhileTheHashCoversIt) {
  ASSERT_TRUE(ensure_file(file()).ok());
  // The digest is taken over the summary with its tab, before escaping turns the tab into a space
  // for the file. The returned row therefore carries a hash that the written text cannot
  // reproduce.
  auto row = ledger_jsonl_append(file(), "a\tb");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->hash, "2c975a3ce497373170c5175de0103972aac0183389a5be8158f213d98a4e61d6");
  EXPECT_NE(read_file(file()).find("\"summary\":\"a b\""), std::string::npos);
  // Read back, the summary no longer hashes to the stored value.
  auto verdict = verify_chain_file(file());
  EXPECT_FALSE(verdict.intact);
  // Rows are counted from 1, so a break in the only row is reported as 1 and not 0.
  EXPECT_EQ(verdict.brokenAt, 1u);
}

TEST(ChainEscape, Table) {
  // Line feed, quote and backslash get a backslash escape, while other control characters become
  // one space each. U+0085 takes two bytes in UTF-8 but yields a single space, so the replacement
  // works on characters, not bytes. The explicit length 11 is needed because a NUL would otherwise
  // end the literal early.
  const std::pair<std::string, std::string> cases[] = {
      {"line\nfeed", "line\\nfeed"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\x", "C:\\\\x"},
      {std::string("nul\0tab\tcr\r", 11), "nul tab cr "},
      {"del\x7f", "del "},
      {"nel\xc2\x85.", "nel ."},          // U+0085
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},   // U+00A0 stays
      {"\xe2\x86\x92", "\xe2\x86\x92"},   // → stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(chain_escape(in), out) << in;
}

// This reader drops a backslash and keeps the character after it, so an escaped line feed comes
// back as the letter n. evidence_row_field differs on exactly this point.
TEST(RowTextField, ReadsEscapesAndRefusesUnclosedValues) {
  EXPECT_EQ(row_text_field(R"({"prev":"genesis","summary":"a \"q\" \n","hash":"h"})", "summary"), "a \"q\" n");
  // The two backslashes form one escape, so the quote after them closes the value. Looking only at
  // the character before the quote would take it as escaped and run on into the hash key.
  EXPECT_EQ(row_text_field(R"({"summary":"ends in \\","hash":"h"})", "summary"), "ends in \\");
  EXPECT_EQ(row_text_field(R"({"summary":"ends in \\","hash":"h"})", "hash"), "h");
  // A value without its closing quote yields nothing rather than the partial text, the same result
  // as for a key that is absent.
  EXPECT_FALSE(row_text_field(R"({"summary":"open)", "summary"));
  EXPECT_FALSE(row_text_field(R"({"summary":"x"})", "hash"));
}

TEST(EvidenceRowField, ReadsAnEscapedLineFeedAsALineFeed) {
  EXPECT_EQ(evidence_row_field(R"({"summary":"a \"q\" \n","hash":"h"})", "summary"), "a \"q\" \n");
  // Escapes must be consumed in pairs from the left. In the stored text C:\\new\\n each double
  // backslash becomes one backslash and the n after it stays a letter. Replacing every backslash-n
  // sequence in one sweep would put line feeds into the path.
  EXPECT_EQ(evidence_row_field(R"({"summary":"C:\\new\\n","hash":"h"})", "summary"), "C:\\new\\n");
  EXPECT_EQ(evidence_row_field(R"({"summary":"ends in \\","hash":"h"})", "hash"), "h");
  // The only quote after the value begins is escaped, so the value never closes.
  EXPECT_FALSE(evidence_row_field(R"({"summary":"open\")", "summary"));
}

TEST(PercentEncoding, RoundTripAndBadEscapesKept) {
  EXPECT_EQ(percent_encode("C:\\Users\\a b.exe"), "C%3A%5CUsers%5Ca%20b.exe");
  EXPECT_EQ(percent_decode("C%3A%5CUsers%5Ca%20b.exe"), "C:\\Users\\a b.exe");
  // Letters, digits, hyphen, dot, underscore and slash pass through, but the tilde is encoded.
  // Encoding goes byte by byte, so the two-byte é becomes %C3%A9.
  EXPECT_EQ(percent_encode("Az09-._/~=\"\xc3\xa9"), "Az09-._/%7E%3D%22%C3%A9");
  // A percent sign without two hexadecimal digits after it stays as it is. UTF-8 is judged only
  // after the bytes are decoded: %c3%A9 joins into one é, while %e9 alone becomes the replacement
  // character U+FFFD.
  const std::pair<std::string, std::string> decode_cases[] = {
      {"50%", "50%"},       {"ab%4", "ab%4"},         {"%zz1", "%zz1"},
      {"%4g", "%4g"},       {"%e9%", "\xef\xbf\xbd%"},  // a lone byte that is not UTF-8
      {"%c3%A9", "\xc3\xa9"},
  };
  for (const auto& [in, out] : decode_cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST_F(Ledger, RecordRowsReadBackAndFindTakesTheNewest) {
  auto r = sample_record("17000-aaaaaaaaaaaa", dir / "17000-aaaaaaaaaaaa");
  // Fields are separated by spaces, so a space inside a path must be encoded or it would split the
  // field. The size and the status are not among the keys.
  EXPECT_EQ(vault_record_summary(r),
            "id=17000-aaaaaaaaaaaa original=C%3A%5CUsers%5Ca%20b.exe vault=" + percent_encode(r.vaultPath) +
                " sha256=" + r.sha256 + " detector=vantrel-service-core verdict=block rule=sha256%3Aabc"
                " restored=false deleted=false");
  ASSERT_TRUE(vault_record_append(dir / "vault", r).ok());  // folder and ledger are created
  auto other = sample_record("other", dir / "other");
  ASSERT_TRUE(vault_record_append(dir / "vault", other).ok());
  // A change of state is a further row with the same id, not an edit of the old one. With the
  // unrelated row in between, the lookup has to go by id and take the last match.
  r.restored = true;
  ASSERT_TRUE(vault_record_append(dir / "vault", r).ok());
  // A row lacking one of the nine keys is ignored.
  ASSERT_TRUE(ledger_append(dir / "vault" / "ledger.jsonl", "id=17000-aaaaaaaaaaaa original=x"));

  auto found = ledger_find(dir / "vault", "17000-aaaaaaaaaaaa");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->originalPath, "C:\\Users\\a b.exe");
  EXPECT_EQ(found->rule, "sha256:abc");
  EXPECT_TRUE(found->restored);
  // The record was appended without setting a status, and the row has no key for one. The text is
  // worked out from the restored flag when the row is read.
  EXPECT_EQ(found->status, "Restored");
  EXPECT_EQ(found->sizeBytes, 0u);  // not stored in the ledger
  // 17000 is only the beginning of a stored id, so ids must match in full. A folder without a
  // ledger gives the same error as an unknown id.
  EXPECT_EQ(ledger_find(dir / "vault", "17000").error(), "quarantine id not found");
  EXPECT_EQ(ledger_find(dir / "nowhere", "other").error(), "quarantine id not found");
  // The short row that the lookup ignored is still a proper link of the chain. The verifier checks
  // hashes, not the fields inside a summary.
  EXPECT_TRUE(verify_chain_file(dir / "vault" / "ledger.jsonl").intact);
}

TEST_F(Ledger, VaultDeleteRemovesTheCopyAndRecordsIt) {
  const fs::path vault = dir / "vault";
  const fs::path copy = vault / "id-1";
  fs::create_directories(vault);
  write_file(copy, "payload");
  ASSERT_TRUE(vault_record_append(vault, sample_record("id-1", copy)).ok());
  const fs::path evidence = vault / "evidence.jsonl";
  ASSERT_TRUE(ensure_file(evidence).ok());

  // The delete finds the copy through the ledger row for the id, removes it, and then shows up in
  // two files: a new ledger row with deleted set and a consent line in the evidence file.
  auto deleted = vault_delete(vault, "id-1", evidence);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(deleted->deleted);
  EXPECT_EQ(deleted->status, "Deleted");
  EXPECT_FALSE(fs::exists(copy));
  auto found = ledger_find(vault, "id-1");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->deleted);
  EXPECT_EQ(row_text_field(lines_of(read_file(evidence)).back(), "summary"),
            "delete id=id-1 consent=true vault_absent=true");

  // Deleting again: the copy is already gone, which still succeeds and
  // appends both rows.
  auto again = vault_delete(vault, "id-1", evidence);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(lines_of(read_file(evidence)).size(), 2u);
  // One row from the quarantine and one from each of the two deletes. The evidence file holds only
  // the two deletes.
  EXPECT_EQ(lines_of(read_file(vault / "ledger.jsonl")).size(), 3u);
  EXPECT_EQ(vault_delete(vault, "id-2", evidence).error(), "quarantine id not found");
}

TEST_F(Ledger, VaultDeleteRefusesACopyOutsideItsFolder) {
  const fs::path vault = dir / "vault";
  fs::create_directories(vault / "sub");
  const fs::path outside = dir / "keep.txt";
  write_file(outside, "precious");
  // The link leads back to the folder above the vault, so vault/sub/up/keep.txt looks like a path
  // inside the vault but reaches the outside file.
  fs::create_symlink(dir.path(), vault / "sub" / "up");
  const fs::path evidence = vault / "evidence.jsonl";
  ASSERT_TRUE(ensure_file(evidence).ok());
  // Each path defeats a simpler check: a plain outside path, one that climbs out with two dots,
  // one that leaves through a linked folder, the vault folder itself, and a sibling named vault2
  // that shares the vault's path as a text prefix.
  const fs::path rows[] = {outside, vault / ".." / "keep.txt", vault / "sub" / "up" / "keep.txt", vault,
                           dir / "vault2" / "x"};
  int n = 0;
  for (const auto& p : rows) {
    // A fresh id per path keeps the newest-row lookup from mixing up the cases.
    const std::string id = "id-" + std::to_string(n++);
    ASSERT_TRUE(vault_record_append(vault, sample_record(id, p)).ok());
    EXPECT_EQ(vault_delete(vault, id, evidence).error(), "vault path outside the quarantine folder") << p;
  }
  EXPECT_EQ(read_file(outside), "precious");
  EXPECT_TRUE(fs::exists(vault));
  // A refused delete writes no evidence row, so the file is still as ensure_file left it.
  EXPECT_EQ(read_file(evidence), "");
  // A link inside the folder is removed itself; its target stays.
  ASSERT_TRUE(vault_record_append(vault, sample_record("link", vault / "link")).ok());
  fs::create_symlink(outside, vault / "link");
  ASSERT_TRUE(vault_delete(vault, "link", evidence).ok());
  // symlink_status looks at the link itself and does not follow it, so a link left behind would be
  // noticed whatever its target is.
  EXPECT_FALSE(fs::exists(fs::symlink_status(vault / "link")));
  EXPECT_EQ(read_file(outside), "precious");
}

// The chain is built in memory, each row taking the hash of the one before as its prev. Every case
// then damages a copy of the same four lines.
TEST(ChainVerifier, FindsEditedAndRemovedRows) {
  std::string text;
  std::string prev = "genesis";
  std::vector<std::string> lines;
  for (const char* s : {"one", "two", "three", "four"}) {
    ChainRow r{prev, s, chain_hash(prev, s)};
    lines.push_back(chain_line(r));
    prev = r.hash;
  }
  // The lines are joined without a separator because chain_line already ends each one with a line
  // feed.
  auto join = [&](const std::vector<std::string>& ls) {
    std::string t = "\n  \n";  // leading blank lines are skipped
    for (const auto& l : ls) t += l;
    return t;
  };
  auto intact = verify_chain_text(join(lines));
  EXPECT_TRUE(intact.intact);
  EXPECT_EQ(intact.rows, 4u);

  auto edited = lines;
  // Only the summary changes and the stored hash stays, so recomputing the third row's hash
  // exposes the edit. The leading blank lines are not counted in the row number.
  edited[2].replace(edited[2].find("three"), 5, "THREE");
  auto v = verify_chain_text(join(edited));
  EXPECT_FALSE(v.intact);
  EXPECT_EQ(v.brokenAt, 3u);
  EXPECT_EQ(v.problem, "hash does not match prev and summary");

  auto removed = lines;
  // With "two" gone, "three" becomes row 2. Its own hash still fits its content, so only comparing
  // its prev with the hash of "one" reveals the gap.
  removed.erase(removed.begin() + 1);
  v = verify_chain_text(join(removed));
  EXPECT_EQ(v.brokenAt, 2u);
  EXPECT_EQ(v.problem, "prev does not match the row before");

  removed = lines;
  // Row 1 is now "two", whose prev is the hash of "one". The first row has no row before it to
  // compare with, so it is held to genesis instead.
  removed.erase(removed.begin());
  v = verify_chain_text(join(removed));
  EXPECT_EQ(v.brokenAt, 1u);
  EXPECT_EQ(v.problem, "first row does not start at genesis");

  EXPECT_EQ(verify_chain_text("{\"prev\":\"genesis\"}\n").problem, "row lacks prev, summary or hash");
  // Text without rows counts as intact, so a freshly created ledger verifies.
  EXPECT_TRUE(verify_chain_text("").intact);
}

// Reading the last hash and writing the next row must be one step under the lock. If two threads
// read the same last hash, both rows would carry the same prev and the second would break the
// chain.
TEST_F(Ledger, ConcurrentAppendsKeepTheChainIntact) {
  ASSERT_TRUE(ensure_file(file()).ok());
  constexpr int kThreads = 8, kRows = 25;
  std::vector<std::thread> threads;
  std::atomic<int> written{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        if (ledger_append(file(), "t" + std::to_string(t) + " row " + std::to_string(i))) ++written;
      }
    });
  }
  for (auto& th : threads) th.join();
  // All 8 × 25 = 200 appends have to succeed: a thread waits for the lock instead of giving up.
  EXPECT_EQ(written.load(), kThreads * kRows);
  auto v = verify_chain_file(file());
  EXPECT_TRUE(v.intact) << v.problem << " at " << v.brokenAt.value_or(0);
  EXPECT_EQ(v.rows, static_cast<std::uint64_t>(kThreads * kRows));
}

// Forked children share no memory with each other, so a mutex inside the process could not order
// their appends. Only a lock visible through the file system can.
TEST_F(Ledger, AppendsFromSeveralProcessesKeepTheChainIntact) {
  ASSERT_TRUE(ensure_file(file()).ok());
  constexpr int kChildren = 4, kRows = 15;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int ok = 0;
      for (int i = 0; i < kRows; ++i) {
        ok += ledger_append(file(), "child " + std::to_string(c) + " row " + std::to_string(i)) ? 1 : 0;
        usleep(1000);
      }
      // _exit skips destructors and exit handlers, so a child does not tear down the fixture it
      // shares with the parent. The count travels as the exit status, which keeps only 8 bits; at
      // most 15 fits.
      _exit(ok);
    }
    children.push_back(pid);
  }
  std::uint64_t written = 0;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status holds a count only if the child ended normally, not through a signal.
    ASSERT_TRUE(WIFEXITED(status));
    written += static_cast<std::uint64_t>(WEXITSTATUS(status));
  }
  auto v = verify_chain_file(file());
  EXPECT_TRUE(v.intact) << v.problem << " at " << v.brokenAt.value_or(0);
  // Unlike the thread test, this one compares with the appends that reported success, not with 4 ×
  // 15 = 60. The check after it keeps a run with no successful append from passing.
  EXPECT_EQ(v.rows, written);
  EXPECT_GT(written, 0u);
}

TEST(QuarantineItemView, StatusFromTheFlags) {
  struct Case {
    bool restored, deleted;
    const char* status;
  };
  // Deleted outranks restored when both flags are set.
  const Case cases[] = {{false, false, "Quarantined"}, {true, false, "Restored"}, {false, true, "Deleted"},
                        {true, true, "Deleted"}};
  for (const auto& c : cases) {
    VaultQuarantineRecord row = sample_record("x", "/v/x");
    row.restored = c.restored;
    row.deleted = c.deleted;
    // The view must work the status out from the flags, so a wrong stored text is planted to show
    // that it is not copied.
    row.status = "stale";
    auto view = quarantine_item_view(row);
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.sizeBytes, 68u);
    EXPECT_EQ(view.originalPath, row.originalPath);
  }
  VaultQuarantineRecord row = sample_record("x", "/v/x");
  row.deleted = true;
  EXPECT_EQ(velk::json::encode(quarantine_item_view(row)),
            "{\"id\":\"x\",\"originalPath\":\"C:\\\\Users\\\\a b.exe\",\"vaultPath\":\"/v/x\",\"sha256\":\"" +
                std::string(64, 'a') +
                "\",\"sizeBytes\":68,\"detector\":\"vantrel-service-core\",\"verdict\":\"block\","
                "\"rule\":\"sha256:abc\",\"status\":\"Deleted\",\"restored\":false,\"deleted\":true}");
}

TEST(NameHelpers, ExeStemLowerAndNamedEntries) {
  // Both slash kinds separate folders, whatever the platform. The .exe ending is matched in lower
  // case before the name is lowered, so Setup.EXE keeps it as setup.exe, and it is stripped
  // repeatedly, so Tool.exe.exe becomes tool.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Windows\\Notepad.exe", "notepad"}, {"/usr/bin/Tool.exe.exe", "tool"}, {"Setup.EXE", "setup.exe"},
      {"dir/sub\\App", "app"},                 {"trailing\\", ""},               {"plain.exe", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(exe_stem_lower(in), out) << in;

  enum class Kind { Document, Picture, Music, Other };
  struct Entry {
    Kind kind;
    std::string name;
  };
  // The Other entry is dropped although it has a name, and the entry with a name of spaces is
  // dropped as blank. Names that are kept come back in order and untrimmed, as " a.txt " shows.
  const std::vector<Entry> entries = {{Kind::Document, " a.txt "}, {Kind::Other, "b"}, {Kind::Music, "  "},
                                      {Kind::Picture, "c.png"}};
  EXPECT_EQ(named_entry_names(std::span<const Entry>(entries)), (std::vector<std::string>{" a.txt ", "c.png"}));
}

/*
 * Checks the pending-hit queue through its public calls and through the bytes on disk: the exact
 * file form, what counts as the same hit, which texts are refused, how a broken queue is set
 * aside, and that concurrent writers lose nothing. The cases work in temporary folders of their
 * own. The last one lets three child processes and two threads change one queue, with retries when
 * the lock is busy.
 */
#include "protection/resident/pending_hits/pending_hits.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "fake_clock.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using platform::ScopedOverride;
using velk::testing::read_file;
using velk::testing::TempDir;
using velk::testing::write_file;

PendingResidentHit hit(std::string path, std::string rule, std::string family = "Fam") {
  return {std::move(path), std::move(rule), std::move(family), std::nullopt, "2024-01-02T03:04:05Z"};
}

TEST(PendingHits, FileFormAndIdentity) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "new" / "runtime";
  ASSERT_TRUE(pending_hit_append(dir, hit("C:\\a.exe", "R1", "First")).ok());
  EXPECT_EQ(read_file(dir / "resident-pending-hits.json"),
            "[\n  {\n    \"path\": \"C:\\\\a.exe\",\n    \"rule\": \"R1\",\n    \"family\": \"First\",\n"
            "    \"ruleAuthor\": null,\n    \"detectedAt\": \"2024-01-02T03:04:05Z\"\n  }\n]");
  // Same path and rule: the call succeeds but the first record stays, family included.
  ASSERT_TRUE(pending_hit_append(dir, hit("C:\\a.exe", "R1", "Second")).ok());
  auto with_author = hit("C:\\a.exe", "R2");
  with_author.rule_author = "me";
  ASSERT_TRUE(pending_hit_append(dir, with_author).ok());
  ASSERT_TRUE(pending_hit_append(dir, hit("c:\\A.exe", "R1")).ok());
  const auto hits = read_pending_hits(dir);
  // Four appends, one of them a repeat, leave three. Paths are compared with their case, so
  // c:\A.exe is a hit of its own.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].family, "First");
  EXPECT_EQ(hits[1].rule_author, "me");
  EXPECT_EQ(hits[2].path, "c:\\A.exe");

  ASSERT_TRUE(clear_pending_hits(dir, {}).ok());
  EXPECT_EQ(read_pending_hits(dir).size(), 3u);
  // Clearing goes by path alone, so both R1 and R2 of C:\a.exe go and the unknown path is ignored:
  // 3 - 2 = 1.
  ASSERT_TRUE(clear_pending_hits(dir, {"C:\\a.exe", "nothing"}).ok());
  ASSERT_EQ(read_pending_hits(dir).size(), 1u);
  ASSERT_TRUE(clear_pending_hits(dir, {"c:\\A.exe"}).ok());
  EXPECT_EQ(read_file(dir / "resident-pending-hits.json"), "[]");

  TempDir fresh;
  ASSERT_TRUE(clear_pending_hits(fresh.path(), {"x"}).ok());
  EXPECT_EQ(read_file(fresh / "resident-pending-hits.json"), "[]");
}

TEST(PendingHits, ReadsObjectsAndPositionalArraysAndRefusesTheRest) {
  TempDir tmp;
  struct Case {
    const char* text;
    std::size_t count;
  };
  // An unknown member and a left-out ruleAuthor are accepted. A repeated key, a missing
  // detectedAt, trailing text, a non-array and an empty file each make the whole text invalid,
  // which reads as no hits.
  for (const Case& c : {
           Case{R"([{"path":"p","rule":"r","family":"f","detectedAt":"t","extra":1}])", 1},
           Case{R"([["p","r","f",null,"t"], {"path":"q","rule":"r","family":"f","ruleAuthor":"a","detectedAt":"t"}])", 2},
           Case{R"([{"path":"p","path":"p","rule":"r","family":"f","detectedAt":"t"}])", 0},
           Case{R"([{"path":"p","rule":"r","family":"f"}])", 0},
           Case{R"([] x)", 0},
           Case{"{}", 0},
           Case{"", 0},
       }) {
    write_file(tmp / "resident-pending-hits.json", c.text);
    EXPECT_EQ(read_pending_hits(tmp.path()).size(), c.count) << c.text;
  }
}

TEST(PendingHits, AnUnreadableQueueIsKeptAsideUnderAFreeNameBeforeTheNewHit) {
  TempDir tmp;
  // The fixed clock gives the suffix 1700000000. That name and its -1 are taken, so the broken
  // file lands on -2, and the one set aside by the clear further down on -3.
  platform::testing::FakeClock fake_clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  ScopedOverride<platform::Clock> over(fake_clock);
  const fs::path file = tmp / "resident-pending-hits.json";
  write_file(tmp / "resident-pending-hits.json.corrupt-1700000000", "older");
  write_file(tmp / "resident-pending-hits.json.corrupt-1700000000-1", "older too");
  write_file(file, "{ not a queue");
  ASSERT_TRUE(pending_hit_append(tmp.path(), hit("p", "r")).ok());
  EXPECT_EQ(read_file(tmp / "resident-pending-hits.json.corrupt-1700000000"), "older");
  EXPECT_EQ(read_file(tmp / "resident-pending-hits.json.corrupt-1700000000-1"), "older too");
  EXPECT_EQ(read_file(tmp / "resident-pending-hits.json.corrupt-1700000000-2"), "{ not a queue");
  EXPECT_EQ(read_pending_hits(tmp.path()).size(), 1u);

  // A clear would replace it as well.
  write_file(file, "{}");
  ASSERT_TRUE(clear_pending_hits(tmp.path(), {"p"}).ok());
  EXPECT_EQ(read_file(tmp / "resident-pending-hits.json.corrupt-1700000000-3"), "{}");
  EXPECT_EQ(read_file(file), "[]");
}

// A writer that finds the lock busy through all its tries is told so; the
// writers here then try again, as the resident does with its next finding.
template <class Op>
void until_not_busy(Op&& op) {
  // Only the busy error is tried again; another error ends the loop at once and is reported, as is
  // a lock still busy after 50 tries.
  Status st = err("not tried");
  for (int attempt = 0; attempt < 50; ++attempt) {
    st = op();
    if (st.ok() || st.error() != kPendingHitsBusy) break;
  }
  if (!st.ok()) ADD_FAILURE() << st.error();
}

void append_many(const fs::path& dir, const std::string& tag, int count) {
  for (int i = 0; i < count; ++i) {
    until_not_busy([&] { return pending_hit_append(dir, hit(tag + std::to_string(i), "R")); });
  }
}

TEST(PendingHits, AppendsAndClearsFromSeveralProcessesAndThreadsLoseNothing) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  constexpr int kEach = 40;
  // Entries the clearing thread removes while the others append.
  append_many(dir, "gone", kEach);
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    // The children are forked before this process starts its threads, since a child gets only the
    // calling thread and could inherit a lock that nobody in it would release.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      append_many(dir, "p" + std::to_string(c) + "-", kEach);
      // _exit skips destructors and exit handlers, so the child does not delete the temporary
      // folder the others still use; its failures travel back in the exit code.
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    children.push_back(pid);
  }
  std::thread t([&] { append_many(dir, "t-", kEach); });
  std::thread clearer([&] {
    for (int i = 0; i < kEach; ++i) until_not_busy([&] { return clear_pending_hits(dir, {"gone" + std::to_string(i)}); });
  });
  t.join();
  clearer.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> paths;
  for (const auto& h : read_pending_hits(dir)) paths.insert(h.path);
  // The three children and the appending thread add 40 distinct paths each, 160 in all, and the 40
  // cleared ones must be gone.
  EXPECT_EQ(paths.size(), 4u * kEach);
  for (const auto& p : paths) EXPECT_NE(p.rfind("gone", 0), 0u) << p;
}

}  // namespace
}  // namespace velk

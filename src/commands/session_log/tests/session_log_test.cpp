// The session-log commands through the command table: entry JSON, optional
// keys, argument refusals, clearing, and concurrent appends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <velk/platform/facility.h>

#include "commands/session_log/session_log_commands.h"
#include "dispatch/app_handle.h"
#include "dispatch/command_table.h"
#include "fake_clock.h"

namespace velk {
namespace {

using namespace std::chrono;
using dispatch::Answer;

// The explicit cast is needed where system_clock ticks more coarsely than a nanosecond, as that
// conversion isn't implicit. The times used here are whole milliseconds, so nothing is cut off.
system_clock::time_point at(std::int64_t ns) { return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns))); }

// Joins a command table, a headless app and a log, so a test can call a command by name and also
// look into the log directly.
class SessionLogCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::register_session_log_commands(table);
    // The commands find the log through this managed state. The pointer is shared, so `log` shows
    // what they did.
    app->states().manage(log);
  }

  // Delivers one call and blocks on the future until its reply is given, so calls in a test run
  // strictly one after another.
  Answer call(const std::string& name, std::string_view args = "{}") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    auto [reply, answer] = dispatch::Reply::with_future();
    dispatch::shell_deliver(table, dispatch::Call{name, std::move(*parsed), "main", app, std::move(reply)});
    return answer.get();
  }

  // Declared before the override that refers to it: members are destroyed in reverse order, so the
  // override ends while the clock still exists.
  platform::testing::FakeClock clock{at(1'700'000'000'123'000'000)};
  platform::ScopedOverride<platform::Clock> clock_override{clock};
  dispatch::CommandTable table;
  std::shared_ptr<dispatch::HeadlessApp> app = std::make_shared<dispatch::HeadlessApp>();
  std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();
};

TEST_F(SessionLogCommands, AppendWritesTheEntryInItsExactFormAndReadReturnsAll) {
  EXPECT_EQ(call("session_log_read").json, "[]");

  // The texts hold quotes, a backslash, a newline escape and a non-ASCII letter, and must come
  // back in the same form. The id is the clock's nanosecond count, and the timestamp shows the
  // same moment with .123 as its fraction.
  Answer a = call("session_log_append", R"({"module":"Storage & Cleanup","kind":"action","summary":"Moved \"3\" items\\","command":"cleanup_reclaim","result":"línea\n2","undoHint":"Restore from Live Monitor"})");
  ASSERT_TRUE(a.resolved()) << a.json;
  EXPECT_EQ(a.json,
            R"({"id":"1700000000123000000","timestamp":"2023-11-14T22:13:20.123Z","module":"Storage & Cleanup","kind":"action",)"
            R"("summary":"Moved \"3\" items\\","command":"cleanup_reclaim","result":"línea\n2","undoHint":"Restore from Live Monitor"})");

  // Absent and null optional keys both give null; empty texts are kept as they are.
  clock.set(at(1'700'000'001'000'000'000));
  // The clock now stands on a whole second, so the timestamp has no fraction at all: 22:13:21Z.
  Answer b = call("session_log_append", R"({"module":"","kind":"","summary":"","command":null})");
  EXPECT_EQ(b.json, R"({"id":"1700000001000000000","timestamp":"2023-11-14T22:13:21Z","module":"","kind":"","summary":"","command":null,"result":null,"undoHint":null})");

  // Reading gives the entries in append order, each with the same text that its append answered.
  EXPECT_EQ(call("session_log_read").json, "[" + a.json + "," + b.json + "]");
}

TEST_F(SessionLogCommands, IdAndTimestampComeFromTwoClockReadings) {
  // Each reading moves the clock on by 1500 ns. The id ends in 123000000 and the timestamp in
  // .123001500, so the id is read first and the fraction grows to nine digits when it needs them.
  clock.set_auto_advance(nanoseconds(1500));
  Answer a = call("session_log_append", R"({"module":"m","kind":"read","summary":"s"})");
  EXPECT_NE(a.json.find(R"("id":"1700000000123000000","timestamp":"2023-11-14T22:13:20.123001500Z")"), std::string::npos) << a.json;
}

TEST_F(SessionLogCommands, MissingOrNonTextArgumentsAreRefusedAndNothingIsAppended) {
  Answer missing = call("session_log_append", R"({"module":"m","kind":"read"})");
  EXPECT_FALSE(missing.resolved());
  EXPECT_NE(missing.json.find("invalid args `summary` for command `session_log_append`"), std::string::npos) << missing.json;
  // An optional key may be absent or null, but a value of another type is still refused.
  Answer wrong = call("session_log_append", R"({"module":"m","kind":"read","summary":"s","result":7})");
  EXPECT_FALSE(wrong.resolved());
  EXPECT_NE(wrong.json.find("invalid args `result` for command `session_log_append`"), std::string::npos) << wrong.json;
  EXPECT_EQ(log->size(), 0u);
}

// Zero takes the plural "entries" and one takes "entry". The append at the end shows that a
// cleared log can be used again.
TEST_F(SessionLogCommands, ClearCountsWithTheRightWordAndEmptiesTheLog) {
  const std::string detail = "Session accountability spine wiped for this process — irreversible in-memory.";
  EXPECT_EQ(call("session_log_clear").json,
            R"({"ok":true,"summary":"Cleared 0 session log entries","detail":")" + detail + R"(","command":"session_log_clear","entriesCleared":0})");
  call("session_log_append", R"({"module":"m","kind":"read","summary":"s"})");
  EXPECT_EQ(call("session_log_clear").json,
            R"({"ok":true,"summary":"Cleared 1 session log entry","detail":")" + detail + R"(","command":"session_log_clear","entriesCleared":1})");
  EXPECT_EQ(call("session_log_read").json, "[]");
  call("session_log_append", R"({"module":"m","kind":"read","summary":"again"})");
  EXPECT_EQ(log->size(), 1u);
}

TEST_F(SessionLogCommands, ConcurrentAppendsAreAllKept) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads append straight to the log, past the command table. `t` is captured by value
    // because the loop changes it while they run; each summary is thread:index, such as "3:17".
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i)
        append_session_log_entry(*log, "worker", "action", std::to_string(t) + ":" + std::to_string(i), std::nullopt,
                                 std::nullopt, std::nullopt);
    });
  }
  // Joined before the log is read, so the count is final, and before the vector goes, since
  // destroying a joinable std::thread ends the program.
  for (auto& th : threads) th.join();
  auto entries = log->entries();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each appender's own entries stay in its order.
  std::vector<int> next(kThreads, 0);
  // Threads may interleave freely, but next[t] holds the index due next from thread t: "3:17"
  // passes only when next[3] is 17, which then becomes 18. A lost, repeated or swapped entry
  // breaks the run.
  for (const auto& e : entries) {
    const auto colon = e.summary.find(':');
    const int t = std::stoi(e.summary.substr(0, colon));
    EXPECT_EQ(std::stoi(e.summary.substr(colon + 1)), next[static_cast<std::size_t>(t)]++);
  }
  Answer all = call("session_log_read");
  // Each entry is one flat object and no text here holds a brace, so the opening braces count the
  // entries: 8 * 500 = 4000.
  EXPECT_EQ(std::count(all.json.begin(), all.json.end(), '{'), kThreads * kEach);
}

// The commands are registered but no log is managed, so the call is answered with a refusal.
TEST(SessionLogState, ACommandWithoutTheRegisteredLogIsRefused) {
  dispatch::CommandTable table;
  commands::register_session_log_commands(table);
  auto app = std::make_shared<dispatch::HeadlessApp>();
  auto [reply, answer] = dispatch::Reply::with_future();
  dispatch::shell_deliver(table, dispatch::Call{"session_log_read", json::Value::object(), "main", app, std::move(reply)});
  EXPECT_FALSE(answer.get().resolved());
}

}  // namespace
}  // namespace velk

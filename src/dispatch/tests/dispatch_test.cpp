// Argument decoding, answering and asynchronous commands, through test-only
// command tables; the start-up reveal and the reset command through the
// product's table.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <velk/platform/facility.h>

#include "dispatch/command_table.h"
#include "dispatch/forward.h"
#include "dispatch/runtime.h"
#include "dispatch/startup_gate.h"
#include "fake_app.h"
#include "fake_folders.h"
#include "lib/composition.h"
#include "shell/startup_log/startup_log.h"
#include "velk/base/json/parse.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::dispatch {

using app::command_table;
using app::install_app_states;

// A small record argument, declared as every record of the program is.
struct ProbeRequest {
  std::string target;
  // The default does not make the key optional: a request without "depth" is rejected with
  // "missing field `depth`".
  std::uint32_t depth = 0;
};

// Serves as the parameter type of "level" in probe_kinds; the tests look at its listed name and
// decode no value of it.
enum class ProbeLevel { Low, High };

}  // namespace velk::dispatch

// A specialisation must be declared in a namespace that encloses its template, so velk::dispatch
// is closed here and reopened below. It also has to come before the first use that would
// instantiate it, which is the registration of probe_kinds.
template <>
struct velk::json::EnumWords<velk::dispatch::ProbeLevel> {
  static constexpr std::string_view name = "ProbeLevel";
  static constexpr std::array words = {std::pair{velk::dispatch::ProbeLevel::Low, std::string_view{"low"}},
                                       std::pair{velk::dispatch::ProbeLevel::High, std::string_view{"high"}}};
};

// The order of the fields fixes the order of the keys in an answer, whatever order the page used:
// {"depth":2,"target":"t"} with the flag set comes back as {"target":"t","depth":3}.
template <>
struct velk::json::RecordShape<velk::dispatch::ProbeRequest> {
  // This text reaches the page in "expected struct ProbeRequest" and is the type listed in the
  // command's ParamInfo.
  static constexpr std::string_view name = "ProbeRequest";
  static constexpr auto fields = std::tuple{field("target", &velk::dispatch::ProbeRequest::target),
                                            field("depth", &velk::dispatch::ProbeRequest::depth)};
};

namespace velk::dispatch {
namespace {

using testing::FakeApp;
using testing::FakeWindow;

// Tells a rejection made while decoding (count stays 0) from one made by the body itself (count
// 1). Tests that loop over cases must set it back to 0 before each call.
std::atomic<int> g_body_runs{0};

// Counts before it refuses, so "refuse" gives a rejected answer with one body run, while a bad
// argument gives a rejected answer with none.
Result<std::string> probe_path(Arg<"path", std::string> path) {
  ++g_body_runs;
  if (*path == "refuse") return err("path refused by body");
  return *path;
}

// A left-out key and an explicit null both arrive as an empty optional, so the two cannot be told
// apart here.
std::string probe_limit(OptArg<"limit", std::uint32_t> limit) {
  ++g_body_runs;
  return limit ? std::to_string(*limit) : "absent";
}

// Takes two arguments so that the order of decoding shows: when both are bad, the answer names
// "request". The depth is raised on a copy, and the changed record in the answer proves that both
// arguments arrived.
ProbeRequest probe_request(Arg<"request", ProbeRequest> request, Arg<"flag", bool> flag) {
  ++g_body_runs;
  ProbeRequest out = *request;
  if (*flag) out.depth += 1;
  return out;
}

// A Status carries no value, so success is answered with null and an error with its text.
Status probe_status(Arg<"fail", bool> fail) {
  ++g_body_runs;
  if (*fail) return err("status failed");
  return {};
}

void probe_void() { ++g_body_runs; }

std::string probe_throws() { throw std::runtime_error("boom"); }

// Held as managed state. The plain int is enough because its command is synchronous and the test
// calls it from one thread.
struct Counter {
  int hits = 0;
};

int probe_counter(State<"counter", Counter> counter) { return ++counter->hits; }

// Registered but not called, hence the empty body: the signature itself is under test. App and
// State are supplied by the application, so the nine parameters give seven ParamInfo rows.
void probe_kinds(App, Arg<"ids", std::vector<std::string>>, OptArg<"tags", std::map<std::string, std::int64_t>>,
                 State<"counter", Counter>, Arg<"score", std::optional<float>>, OptArg<"raw", json::Value>,
                 Arg<"ratio", double>, OptArg<"level", ProbeLevel>, Arg<"offset", std::int16_t>) {}

// A module function as a generated forwarder reaches it: plain parameters.
std::string plain_join(const std::string& path, std::optional<std::uint32_t> limit, const ProbeRequest& request) {
  ++g_body_runs;
  return path + "/" + (limit ? std::to_string(*limit) : "absent") + "/" + request.target;
}

// Gives each test a fake application with the window "main" and the program's managed states, and
// delivers calls the way the shell does. Tests pass either a table of their own or the product's
// command_table() to call and call_json, which block until the answer is there.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_body_runs = 0;
    // The folders override is a member and therefore already in place when SetUp runs. Without a
    // log path there is no directory to make.
    if (auto log = startup_log_path()) std::filesystem::create_directories(log->parent_path());
    app->add_window("main");
    // Registers StartupGate among others; the reveal tests fetch it straight after this and one of
    // them dereferences it unchecked.
    install_app_states(*app);
  }

  // Delivers a call as the shell does and waits for its answer.
  Answer call(const CommandTable& t, std::string name, Body body) {
    // The future is the other end of the reply that travels with the call, so one wait covers
    // synchronous and asynchronous commands. A call that nobody answered would fail or hang here;
    // shell_deliver answers unknown names too.
    auto [reply, answer] = Reply::with_future();
    shell_deliver(t, Call{std::move(name), std::move(body), "main", app, std::move(reply)});
    return answer.get();
  }
  Answer call_json(const CommandTable& t, std::string name, std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    // Arguments that do not parse have already failed the test above; the call still goes on with
    // a default value so that the function can return an answer.
    return call(t, std::move(name), parsed.ok() ? std::move(*parsed) : json::Value());
  }

  // The order of these members matters: the folders are built on the path of tmp and the override
  // on the folders, and destruction runs the other way round, so nothing is torn down while a
  // later member still refers to it.
  velk::testing::TempDir tmp;
  platform::testing::FakeFolders folders{tmp.path()};
  platform::ScopedOverride<platform::Folders> folders_override{folders};
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
};

// Both helpers take the answer as JSON text, so an expected error message is written with its JSON
// quotes and escapes. The comparison is on the exact text, key order included.
Answer resolved(std::string json) { return {Answer::Kind::Resolved, std::move(json)}; }
Answer rejected(std::string json) { return {Answer::Kind::Rejected, std::move(json)}; }

TEST_F(DispatchTest, DecodesArgumentsAndAnswers) {
  CommandTable t;
  t.sync("probe_path", Subsystem::CommandDispatch, &probe_path);
  t.sync("probe_limit", Subsystem::CommandDispatch, &probe_limit);
  t.sync("probe_request", Subsystem::CommandDispatch, &probe_request);
  t.sync("probe_status", Subsystem::CommandDispatch, &probe_status);
  t.sync("probe_void", Subsystem::CommandDispatch, &probe_void);

  struct Case {
    const char* name;
    const char* args;
    Answer expected;
    bool body_runs;
  };
  // The texts pass through JSON twice. In the first case the page's "C:\\x" decodes to a path with
  // one backslash, and the answer escapes it again. Duplicate keys differ by level: at the top the
  // last value wins, so "refuse" followed by "b" resolves, while inside a record a second "target"
  // is an error.
  const Case cases[] = {
      {"probe_path", R"({"path":"C:\\x"})", resolved(R"("C:\\x")"), true},
      {"probe_path", R"({"path":"a","extra":[1,{"deep":true}]})", resolved(R"("a")"), true},
      {"probe_path", "{}",
       rejected(R"("invalid args `path` for command `probe_path`: command probe_path missing required key path")"),
       false},
      {"probe_path", R"(["a"])",  // a body that is not an object has no keys
       rejected(R"("invalid args `path` for command `probe_path`: command probe_path missing required key path")"),
       false},
      {"probe_path", R"({"Path":"a"})",  // keys are matched exactly
       rejected(R"("invalid args `path` for command `probe_path`: command probe_path missing required key path")"),
       false},
      {"probe_path", R"({"path":5})",
       rejected(R"("invalid args `path` for command `probe_path`: invalid type: integer `5`, expected a string")"),
       false},
      {"probe_path", R"({"path":null})",
       rejected(R"("invalid args `path` for command `probe_path`: invalid type: null, expected a string")"), false},
      {"probe_path", R"({"path":"refuse"})", rejected(R"("path refused by body")"), true},
      // A key given twice in the argument object counts with its last value.
      {"probe_path", R"({"path":"first","path":"last"})", resolved(R"("last")"), true},
      {"probe_path", R"({"path":"refuse","path":"b"})", resolved(R"("b")"), true},
      {"probe_limit", "{}", resolved(R"("absent")"), true},
      {"probe_limit", R"({"limit":null})", resolved(R"("absent")"), true},
      {"probe_limit", R"({"limit":7})", resolved(R"("7")"), true},
      {"probe_limit", R"({"limit":-1})",
       rejected(R"("invalid args `limit` for command `probe_limit`: invalid value: integer `-1`, expected u32")"),
       false},
      {"probe_limit", R"({"limit":1.5})",
       rejected(
           R"("invalid args `limit` for command `probe_limit`: invalid type: floating point `1.5`, expected u32")"),
       false},
      {"probe_limit", R"({"limit":"7"})",
       rejected(R"("invalid args `limit` for command `probe_limit`: invalid type: string \"7\", expected u32")"),
       false},
      {"probe_request", R"({"flag":true,"request":{"depth":2,"target":"t","x":0}})",
       resolved(R"({"target":"t","depth":3})"), true},
      {"probe_request", R"({"request":{"target":"t"},"flag":true})",
       rejected(R"("invalid args `request` for command `probe_request`: missing field `depth`")"), false},
      {"probe_request", R"({"request":{"target":"t","depth":1,"target":"u"},"flag":true})",
       rejected(R"("invalid args `request` for command `probe_request`: duplicate field `target`")"), false},
      // The first bad argument ends the call; later ones are not read.
      {"probe_request", R"({"request":"r","flag":"no"})",
       rejected(
           R"("invalid args `request` for command `probe_request`: invalid type: string \"r\", expected struct ProbeRequest")"),
       false},
      {"probe_status", R"({"fail":false})", resolved("null"), true},
      {"probe_status", R"({"fail":true})", rejected(R"("status failed")"), true},
      {"probe_void", R"({"anything":1})", resolved("null"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    // SetUp clears the counter once per test, not once per case.
    g_body_runs = 0;
    EXPECT_EQ(call_json(t, c.name, c.args), c.expected);
    // Catches a body that ran although its arguments were refused, which the answer alone would
    // not show.
    EXPECT_EQ(g_body_runs.load(), c.body_runs ? 1 : 0);
  }
}

TEST_F(DispatchTest, AForwarderDecodesTheLinesArgumentsForAPlainFunction) {
  // A body written for the table is registered as it is.
  static_assert(handler<&probe_path, In<"path", std::string>>() == &probe_path);
  CommandTable t;
  // "request" is given without a type, and the row below still lists ProbeRequest, which comes
  // from the parameter of plain_join. The entries must follow the order of the function's
  // parameters.
  t.sync("plain_join", Subsystem::CommandDispatch,
         handler<&plain_join, In<"path", std::string>, Opt<"limit", std::uint32_t>, In<"request">>());
  // Each row holds the key, whether it is required, and the type name. Opt is what makes "limit"
  // not required.
  EXPECT_EQ(t.find("plain_join")->params, (std::vector<ParamInfo>{{"path", true, "string"},
                                                                   {"limit", false, "u32"},
                                                                   {"request", true, "ProbeRequest"}}));
  struct Case {
    const char* args;
    Answer expected;
    bool body_runs;
  };
  // Arguments are decoded in the listed order and the first bad one ends the call. With
  // "limit":"x" and "request":"r" the answer names limit; with just a path, the absent limit is
  // accepted and request is the one reported.
  const Case cases[] = {
      {R"({"path":"a","request":{"target":"t","depth":0}})", resolved(R"("a/absent/t")"), true},
      {R"({"path":"a","limit":3,"request":{"target":"t","depth":0}})", resolved(R"("a/3/t")"), true},
      {R"({"path":"a","limit":null,"request":{"target":"t","depth":0}})", resolved(R"("a/absent/t")"), true},
      {"{}",
       rejected(R"("invalid args `path` for command `plain_join`: command plain_join missing required key path")"),
       false},
      {R"({"path":"a","limit":"x","request":"r"})",
       rejected(R"("invalid args `limit` for command `plain_join`: invalid type: string \"x\", expected u32")"),
       false},
      {R"({"path":"a"})",
       rejected(
           R"("invalid args `request` for command `plain_join`: command plain_join missing required key request")"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    g_body_runs = 0;
    EXPECT_EQ(call_json(t, "plain_join", c.args), c.expected);
    EXPECT_EQ(g_body_runs.load(), c.body_runs ? 1 : 0);
  }
}

TEST_F(DispatchTest, RawByteBodies) {
  CommandTable t;
  t.sync("probe_path", Subsystem::CommandDispatch, &probe_path);
  t.sync("probe_void", Subsystem::CommandDispatch, &probe_void);
  // The two bytes spell an empty JSON object, yet they are not parsed as one: the message speaks
  // of a bytes payload, where the JSON body {} gets "missing required key".
  EXPECT_EQ(call(t, "probe_path", Bytes{'{', '}'}),
            rejected(R"("invalid args `path` for command `probe_path`: command probe_path expected a value for key )"
                     R"(path but the IPC call used a bytes payload")"));
  EXPECT_EQ(g_body_runs.load(), 0);
  // A command without JSON arguments accepts any body.
  EXPECT_EQ(call(t, "probe_void", Bytes{0xff, 0x00}), resolved("null"));
}

TEST_F(DispatchTest, ManagedStatesAreSharedAndAMissingOneIsNamed) {
  CommandTable t;
  t.sync("probe_counter", Subsystem::CommandDispatch, &probe_counter);
  // The rejection names the key from the State parameter, not the C++ type. The fixture's own
  // states do not include a Counter.
  EXPECT_EQ(call_json(t, "probe_counter", "{}"),
            rejected(R"("state `counter` is not registered for command `probe_counter`")"));
  ASSERT_TRUE(app->states().manage(std::make_shared<Counter>()));
  EXPECT_FALSE(app->states().manage(std::make_shared<Counter>()));  // the first registration stays
  // The counts 1 and then 2 show that both calls reached the same object rather than a copy made
  // for each call.
  EXPECT_EQ(call_json(t, "probe_counter", "{}"), resolved("1"));
  EXPECT_EQ(call_json(t, "probe_counter", "{}"), resolved("2"));
}

TEST_F(DispatchTest, UnknownNamesAreLeftToTheShell) {
  CommandTable t;
  t.sync("probe_void", Subsystem::CommandDispatch, &probe_void);
  auto [reply, answer] = Reply::with_future();
  // Differs from the registered name in the case of one letter, so a lookup that ignored case
  // would run probe_void and fail the test.
  Call c{"probe_Void", json::Value::object(), "main", app, std::move(reply)};
  // std::move is just a cast here. When dispatch returns false it has taken nothing out of the
  // call, and the lines below rely on that when they go on using c.
  EXPECT_FALSE(t.dispatch(std::move(c)));
  EXPECT_FALSE(c.reply.answered());  // dropped unanswered, still with the caller
  // The shell's path turns the same unanswered call into a rejection. Without an answer from it,
  // the get below would have no result to return.
  shell_deliver(t, std::move(c));
  EXPECT_EQ(answer.get(), rejected(R"("Command probe_Void not found")"));
}

// Needs no application, since the rows are read through find and no command is called.
TEST(CommandRows, KeepTheirHandlersPageArgumentsInOrder) {
  CommandTable t;
  t.sync("probe_request", Subsystem::CommandDispatch, &probe_request);
  t.sync("probe_limit", Subsystem::CommandDispatch, &probe_limit);
  t.sync("probe_counter", Subsystem::CommandDispatch, &probe_counter);
  t.async("probe_kinds", Subsystem::CommandDispatch, &probe_kinds);
  EXPECT_EQ(t.find("probe_request")->params,
            (std::vector<ParamInfo>{{"request", true, "ProbeRequest"}, {"flag", true, "bool"}}));
  EXPECT_EQ(t.find("probe_limit")->params, (std::vector<ParamInfo>{{"limit", false, "u32"}}));
  EXPECT_TRUE(t.find("probe_counter")->params.empty());
  // Being required and being nullable are separate: Arg of an optional float is a required key
  // whose value may be null, listed as nullable<f32>, whereas OptArg clears the required flag and
  // lists the plain type.
  EXPECT_EQ(t.find("probe_kinds")->params, (std::vector<ParamInfo>{{"ids", true, "list<string>"},
                                                                    {"tags", false, "map<i64>"},
                                                                    {"score", true, "nullable<f32>"},
                                                                    {"raw", false, "json"},
                                                                    {"ratio", true, "f64"},
                                                                    {"level", false, "ProbeLevel"},
                                                                    {"offset", true, "i16"}}));
}

TEST_F(DispatchTest, ABodyThatThrowsIsRejectedNotLost) {
  CommandTable t;
  t.sync("probe_throws", Subsystem::CommandDispatch, &probe_throws);
  // The text of the exception follows the command's name. The caller gets an ordinary rejection
  // and the exception does not travel out of the delivery.
  EXPECT_EQ(call_json(t, "probe_throws", "{}"), rejected(R"("command probe_throws failed: boom")"));
}

TEST(Reply, IsAnsweredOnce) {
  std::vector<Answer> got;
  // The callback stores each answer it is given, so a second delivery would show up as a second
  // element.
  Reply r([&](Answer a) { got.push_back(std::move(a)); });
  r.resolve_json("1");
  // Dropped without an error to the caller: the first answer stands even though this one is of the
  // other kind.
  r.reject_text("late");
  EXPECT_TRUE(r.answered());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], resolved("1"));
}

// --- asynchronous commands ---

std::thread::id g_body_thread;

// Records the thread it runs on, so that the test can compare it with the dispatching thread.
std::string probe_async(Arg<"path", std::string> path) {
  g_body_thread = std::this_thread::get_id();
  return *path;
}

TEST_F(DispatchTest, AsyncCommandDecodesInItsTaskAfterDispatchReturned) {
  // One worker, so a single waiting task is enough to keep other tasks from starting. The runtime
  // is declared before the table that holds its address and so is destroyed after it.
  AsyncRuntime rt(1);
  CommandTable t(&rt);
  t.async("probe_async", Subsystem::CommandDispatch, &probe_async);

  // Hold the only worker so that no task can start yet.
  std::promise<void> release;
  // A shared future can be copied into the task, which then does not refer to this local variable.
  std::shared_future<void> released = release.get_future().share();
  rt.spawn([released] { released.wait(); });

  auto [reply, answer] = Reply::with_future();
  // Returns true although the required path is absent: accepting a call means that the name is
  // known, and the arguments are looked at later in the task.
  EXPECT_TRUE(t.dispatch(Call{"probe_async", json::Value::object(), "main", app, std::move(reply)}));
  // With the worker held, an answer within these 50 ms could only come from decoding on the
  // dispatching thread.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Has to come before the get below, which would otherwise wait for a task that cannot start.
  release.set_value();
  EXPECT_EQ(answer.get(),
            rejected(R"("invalid args `path` for command `probe_async`: command probe_async missing required key path")"));

  auto [reply2, answer2] = Reply::with_future();
  auto args = json::parse(R"({"path":"p"})");
  ASSERT_TRUE(args.ok());
  EXPECT_TRUE(t.dispatch(Call{"probe_async", std::move(*args), "main", app, std::move(reply2)}));
  EXPECT_EQ(answer2.get(), resolved(R"("p")"));
  // The plain global can be read here because the body wrote it before its answer was given, and
  // the get above waited for that answer.
  EXPECT_NE(g_body_thread, std::this_thread::get_id());
}

struct Survey {
  bool ok = false;
  std::string detail;
};

}  // namespace
}  // namespace velk::dispatch

// Survey sits in an unnamed namespace, but its members can be named through the enclosing
// namespace within the same source file, so velk::dispatch::Survey finds it. The shape must be
// known before probe_survey is registered.
template <>
struct velk::json::RecordShape<velk::dispatch::Survey> {
  static constexpr std::string_view name = "Survey";
  static constexpr auto fields =
      std::tuple{field("ok", &velk::dispatch::Survey::ok), field("detail", &velk::dispatch::Survey::detail)};
};

namespace velk::dispatch {
namespace {

// The shape of an asynchronous body with blocking work: a worker that gives
// no result becomes the record's "Unavailable: " text.
Survey probe_survey(Arg<"fail", bool> fail) {
  // Copied out so that the work captures a plain bool and not the decoded argument.
  bool should_fail = *fail;
  // The return type is spelled out because a lambda returning "walked" would otherwise be deduced
  // as const char*, and the result would carry a pointer in place of a string.
  auto walked = run_blocking([should_fail]() -> std::string {
    if (should_fail) throw std::runtime_error("walk failed");
    return "walked";
  });
  // Here walked.error() holds "blocking task failed: walk failed". The body leaves that text out
  // and returns a record with its own wording, so the page sees a resolved answer with "ok" false
  // and not a rejection.
  if (!walked) return {false, "Unavailable: survey worker failed."};
  return {true, *walked};
}

TEST_F(DispatchTest, BlockingWorkFailureBecomesTheBodysAnswer) {
  // The single worker stays blocked in run_blocking while the work runs. The test can finish
  // because the work goes to the blocking pool; queued on the same worker, it would wait for
  // itself.
  AsyncRuntime rt(1);
  CommandTable t(&rt);
  t.async("probe_survey", Subsystem::CommandDispatch, &probe_survey);
  EXPECT_EQ(call_json(t, "probe_survey", R"({"fail":false})"), resolved(R"({"ok":true,"detail":"walked"})"));
  EXPECT_EQ(call_json(t, "probe_survey", R"({"fail":true})"),
            resolved(R"({"ok":false,"detail":"Unavailable: survey worker failed."})"));
}

TEST(JoinBlocking, AFailedTaskIsDescribedByItsIdAndHowItEnded) {
  AsyncRuntime rt(1);
  // Calls join_blocking from inside a task, so that AsyncRuntime::current() finds this runtime and
  // its pool is used rather than that of the process-wide one. The work must return int to fit the
  // promise.
  const auto joined = [&](auto work) {
    std::promise<Result<int, TaskFailure>> out;
    rt.spawn([&] { out.set_value(join_blocking(work)); });
    return out.get_future().get();
  };
  const auto ok = joined([] { return 7; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  // If the work succeeds against expectation, an empty TaskFailure is returned, so the later
  // comparisons fail in the ordinary way instead of reading an error that is not there.
  const auto failure_of = [&](auto work) {
    auto r = joined(work);
    EXPECT_FALSE(r);
    return r ? TaskFailure{} : r.error();
  };
  // A lambda that does nothing but throw would be deduced as returning void, hence the explicit
  // int on each of these three.
  const TaskFailure cancelled = failure_of([]() -> int { throw TaskCancelled{}; });
  // An int is not a std::exception and has no what(), so the failure carries no message and its
  // description ends at "panicked".
  const TaskFailure bare = failure_of([]() -> int { throw 42; });
  const TaskFailure said = failure_of([]() -> int { throw std::runtime_error("disk \"C:\\\" gone\n\x01"); });
  // Ids are counted for the whole process, so the test compares neighbours and not fixed numbers.
  // Each joined call takes one id and finishes before the next begins; another blocking task
  // started between them would break the sequence.
  EXPECT_EQ(bare.id, cancelled.id + 1);  // every task takes the next id
  EXPECT_EQ(said.id, bare.id + 1);
  const std::string c = std::to_string(cancelled.id), b = std::to_string(bare.id), s = std::to_string(said.id);
  EXPECT_EQ(cancelled.describe(), "task " + c + " was cancelled");
  EXPECT_EQ(bare.describe(), "task " + b + " panicked");
  EXPECT_EQ(said.describe(), "task " + s + " panicked with message \"disk \\\"C:\\\\\\\" gone\\n\\u{1}\"");

  // The older form keeps its texts.
  std::promise<Result<int>> old;
  // run_blocking keeps just the message of the failure, so neither the id nor the word "panicked"
  // appears in its text.
  rt.spawn([&] { old.set_value(run_blocking([]() -> int { throw std::runtime_error("boom"); })); });
  const auto o = old.get_future().get();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), "blocking task failed: boom");
}

// --- the dispatcher's own commands ---

std::string read_startup_log() {
  auto path = startup_log_path();
  return path ? velk::testing::read_file(*path) : std::string();
}

TEST_F(DispatchTest, MainReadyRevealsTheMainWindowOnce) {
  // The cast is unchecked and relies on the fixture having added this window as a FakeWindow. Its
  // counters show which steps were asked for.
  auto main = std::static_pointer_cast<FakeWindow>(app->find_window("main"));
  EXPECT_EQ(call_json(command_table(), "main_ready", "{}"), resolved("null"));
  auto* gate = app->states().get<StartupGate>();
  ASSERT_NE(gate, nullptr);
  EXPECT_TRUE(gate->main_page_ready.load());
  EXPECT_TRUE(gate->revealed.load());
  EXPECT_FALSE(gate->used_fallback.load());
  EXPECT_EQ(main->unminimizes.load(), 1);
  EXPECT_EQ(main->shows.load(), 1);
  EXPECT_EQ(main->focuses.load(), 1);

  // The page may report again, for example after a reload: it gets the same null, but the reveal
  // has been claimed and the count of shows stays at 1.
  EXPECT_EQ(call_json(command_table(), "main_ready", "{}"), resolved("null"));
  EXPECT_EQ(main->shows.load(), 1);

  std::string log = read_startup_log();
  // The search starts at the bracket that closes the line's prefix and ends at the newline, so the
  // varying prefix does not matter and a longer message beginning with the same words does not
  // match.
  EXPECT_NE(log.find("] main_ready\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] main window revealed\n"), std::string::npos) << log;
}

TEST_F(DispatchTest, MainReadyAfterAnotherRevealRevealsNothing) {
  auto main = std::static_pointer_cast<FakeWindow>(app->find_window("main"));
  // Sets the flag directly, which leaves claim_reveal nothing to claim: its exchange returns true
  // and the caller is told no.
  app->states().get<StartupGate>()->revealed = true;  // e.g. the splash fallback fired
  EXPECT_EQ(call_json(command_table(), "main_ready", "{}"), resolved("null"));
  // The counters count upwards from zero, so a sum of zero means that none of the three steps was
  // tried.
  EXPECT_EQ(main->shows.load() + main->unminimizes.load() + main->focuses.load(), 0);
  // Readiness is recorded even when the reveal was claimed elsewhere; the two flags are
  // independent.
  EXPECT_TRUE(app->states().get<StartupGate>()->main_page_ready.load());
}

TEST_F(DispatchTest, ConcurrentRevealAttemptsRevealOnce) {
  auto main = std::static_pointer_cast<FakeWindow>(app->find_window("main"));
  constexpr int kThreads = 16;
  // The latch lets the threads go together, so that their calls overlap. Its count must equal the
  // number of threads, or the wait would not end.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> nulls{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // A caller that loses the claim gets the same null as the winner, hence the expected count
      // of all 16.
      if (call_json(command_table(), "main_ready", "{}") == resolved("null")) ++nulls;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(nulls.load(), kThreads);
  EXPECT_EQ(main->shows.load(), 1);
}

TEST_F(DispatchTest, RevealOutcomesAreLogged) {
  struct Case {
    const char* show_error;
    const char* focus_error;
    const char* line;
    int focuses;
  };
  // When show fails, focus is not tried, so the second case expects 0 focuses; in the third, show
  // succeeds and the failing focus still counts as 1. The log lines all differ, so one left by an
  // earlier case cannot satisfy a later one.
  const Case cases[] = {
      {"", "", "] main window revealed\n", 1},
      {"window is gone", "", "] reveal_main_window failed: window is gone\n", 0},
      {"", "no focus", "] reveal_main_window failed: no focus\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case registers a new fake window under the same label, so its counters start again from
    // zero.
    auto main = app->add_window("main");
    main->unminimize_error = "not minimised";  // ignored
    main->show_error = c.show_error;
    main->focus_error = c.focus_error;
    reveal_main_window(*app);
    EXPECT_EQ(main->shows.load(), 1);
    EXPECT_EQ(main->focuses.load(), c.focuses);
    EXPECT_NE(read_startup_log().find(c.line), std::string::npos);
  }

  // An application without the window "main": the reveal must log this and return before it uses
  // the window pointer.
  HeadlessApp headless;
  reveal_main_window(headless);
  EXPECT_NE(read_startup_log().find("] reveal_main_window: main webview missing\n"), std::string::npos);
}

TEST_F(DispatchTest, OstelResetRunAnswersItsRecordEveryTime) {
  // The middle pieces are ordinary literals because a raw string would keep the \x escapes as
  // text; they are the UTF-8 bytes of the curly quotes. Such an escape takes in all hex digits
  // that follow it, so a word placed directly after one must not begin with a digit or a letter
  // from A to F.
  const std::string expected =
      R"({"ok":false,"summary":"VELK Reset unavailable","detail":"Unavailable: VELK Reset engine is not )"
      "implemented yet. Display copy is reserved as \xE2\x80\x9CRestore Peak Performance\xE2\x80\x9D; no time "
      R"(claim until measured on-device after Phase 2.5 and the shared measurement service.","command":"ostel_reset_run"})";
  EXPECT_EQ(call_json(command_table(), "ostel_reset_run", "{}"), resolved(expected));
  // The extra key changes nothing: the command answers with the same resolved record, whose "ok"
  // is false, rather than with a rejection.
  EXPECT_EQ(call_json(command_table(), "ostel_reset_run", R"({"confirm":true})"), resolved(expected));
}

}  // namespace
}  // namespace velk::dispatch

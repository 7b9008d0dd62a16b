// The sensor plane commands through the command table (one process, one
// plane) and end to end through velk-invoke (a fresh process).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>
#include <string>

#include "commands/sensor_plane/sensor_plane_commands.h"
#include "dispatch/app_handle.h"
#include "dispatch/command_table.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands::sensor_plane {
namespace {

using dispatch::Answer;

// Text that does not parse fails the test but still yields a null value, so the remaining checks
// run.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : json::Value();
}

// A missing key fails the test and gives a shared null, static so that the reference stays valid
// and lookups can be nested. A found value is a reference into v, so v must outlive its use.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* f = v.find(key);
  EXPECT_NE(f, nullptr) << key;
  return f != nullptr ? *f : none;
}

// A parsed count may be held as signed or unsigned; both become one type for comparison. A
// negative number would turn into a very large one and fail the comparison.
std::uint64_t number(const json::Value& v) { return v.is_uint() ? v.as_uint() : static_cast<std::uint64_t>(v.as_int()); }

// Calls the commands through a table in the test's own process, so several calls in one test meet
// the same plane.
class SensorPlaneCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any command runs, so that the plane's state folder comes under the test's folder,
    // where one test prepares it in advance.
    env.set("TEMP", (dir.path() / "temp").string());
    register_sensor_plane_commands(table);
  }

  // Delivers one call as a page would and waits on the future for the reply. The reply object is
  // moved into the call, so the answer can arrive only through the future taken beforehand.
  Answer call(const std::string& name, std::string_view args = "{}") {
    auto parsed_args = json::parse(args);
    EXPECT_TRUE(parsed_args.ok()) << args;
    auto [reply, answer] = dispatch::Reply::with_future();
    dispatch::shell_deliver(table, dispatch::Call{name, std::move(*parsed_args), "main", app, std::move(reply)});
    return answer.get();
  }
  // The JSON text a command answers as its string value.
  json::Value text_of(const std::string& name, std::string_view args = "{}") {
    // There are two layers to undo: the answer is a JSON string, and the content of that string is
    // JSON again.
    Answer a = call(name, args);
    EXPECT_TRUE(a.resolved()) << name << " -> " << a.json;
    auto text = json::decode_text<std::string>(a.json);
    EXPECT_TRUE(text.ok()) << a.json;
    // The stand-by text "null" parses, so a failed decode is not reported a second time by
    // parsed().
    return parsed(text.ok() ? *text : std::string("null"));
  }

  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
  dispatch::CommandTable table;
  std::shared_ptr<dispatch::HeadlessApp> app = std::make_shared<dispatch::HeadlessApp>();
};

TEST_F(SensorPlaneCommands, IngestThenPollInOneProcess) {
  const Answer ingested =
      call("native_sensor_plane_ingest_degraded", R"({"rawLines":"tcp out 10.0.0.2 54321 203.0.113.9 23 4242"})");
  ASSERT_TRUE(ingested.resolved()) << ingested.json;
  EXPECT_EQ(ingested.json, "1");
  const Answer polled = call("native_sensor_plane_poll", R"({"max":10})");
  ASSERT_TRUE(polled.resolved()) << polled.json;
  // Compared as text on purpose: 0.70000005 is how the 32-bit float just above 0.7 prints, so a
  // move to double or another way of printing numbers shows here.
  EXPECT_EQ(*json::decode_text<std::string>(polled.json),
            R"([{"score":0.70000005,"advisoryElevated":true,"classification":"advisory_elevated",)"
            R"("origin":"DegradedPoll","reasons":["insecure_legacy_port","direct_ip_nonstandard_port"]}])");
  const json::Value status = text_of("native_sensor_plane_status");
  // No start was called in this test; the ingest was enough to bring the plane to
  // running_degraded.
  EXPECT_EQ(at(status, "lifecycle").as_string(), "running_degraded");
  EXPECT_EQ(number(at(at(status, "queue"), "dequeued")), 1u);

  const Answer policy = call("native_sensor_plane_set_drop_policy", R"({"preferLowestScore":true})");
  // The policy is a JSON string inside the string value, so its quotes are still there after one
  // decoding.
  EXPECT_EQ(*json::decode_text<std::string>(policy.json), "\"prefer_drop_lowest_score\"");
}

TEST_F(SensorPlaneCommands, LifecycleAndEvidence) {
  // One start makes two transitions and leaves five events in the queue before anything was
  // ingested.
  const json::Value started = text_of("native_sensor_plane_start");
  EXPECT_EQ(at(started, "lifecycle").as_string(), "running_degraded");
  EXPECT_EQ(number(at(started, "transitionCount")), 2u);
  EXPECT_EQ(number(at(at(started, "queue"), "depth")), 5u);
  // Must precede the next start: with native blocked and degraded switched off, that start has
  // nothing to run on and ends in blind.
  EXPECT_EQ(at(text_of("native_sensor_plane_set_degraded_enabled", R"({"enabled":false})"), "degradedEnabled").as_bool(),
            false);
  const json::Value blind = text_of("native_sensor_plane_start");
  EXPECT_EQ(at(blind, "lifecycle").as_string(), "blind");
  // The three escaped bytes are the UTF-8 form of a long dash. This text gives the cause, while
  // entering blind mode by command gives only "blind mode".
  EXPECT_EQ(at(blind, "lastError").as_string(), "blind mode \xE2\x80\x94 native blocked, degraded disabled");
  EXPECT_EQ(at(text_of("native_sensor_plane_stop"), "lifecycle").as_string(), "stopped");
  EXPECT_EQ(at(text_of("native_sensor_plane_enter_blind"), "lastError").as_string(), "blind mode");
  EXPECT_EQ(at(text_of("native_sensor_plane_validation_evidence"), "hostPlatform").as_string(), "windows");
  const json::Value stubs = text_of("native_sensor_plane_platform_validation");
  ASSERT_EQ(stubs.as_array().size(), 3u);
  EXPECT_TRUE(at(stubs.as_array()[0], "activeOnThisBinary").as_bool());
  // Nothing changes between the two exports, so the digest must not depend on the moment it is
  // taken.
  const json::Value d1 = text_of("native_sensor_plane_evidence_export_digest");
  const json::Value d2 = text_of("native_sensor_plane_evidence_export_digest");
  EXPECT_EQ(at(d1, "contentDigestHex").as_string(), at(d2, "contentDigestHex").as_string());
}

TEST_F(SensorPlaneCommands, BadArgumentsAndARefusedFolder) {
  // Covers a missing argument, a negative number for an unsigned one, a string for a bool and a
  // number for a string. None may reach the plane as a default value.
  for (const auto& [name, args] : std::initializer_list<std::pair<const char*, const char*>>{
           {"native_sensor_plane_poll", "{}"},
           {"native_sensor_plane_poll", R"({"max":-1})"},
           {"native_sensor_plane_set_degraded_enabled", R"({"enabled":"yes"})"},
           {"native_sensor_plane_ingest_degraded", R"({"rawLines":7})"},
           {"native_sensor_plane_set_drop_policy", "{}"}}) {
    EXPECT_FALSE(call(name, args).resolved()) << name << " " << args;
  }
  std::filesystem::create_directories(dir.path() / "temp" / "velk-native-sensor-plane");
  // Set separately because create_directories is subject to the umask. With rights for everyone,
  // 0777, the folder is refused, and the command answers an error, not a status.
  std::filesystem::permissions(dir.path() / "temp" / "velk-native-sensor-plane", std::filesystem::perms::all);
  const Answer refused = call("native_sensor_plane_status");
  ASSERT_FALSE(refused.resolved());
  EXPECT_NE(refused.json.find("native sensor plane state folder refused: "), std::string::npos) << refused.json;
}

TEST_F(SensorPlaneCommands, FreshProcessStatus) {
  const auto out = velk::testing::run_with_home(VELK_INVOKE_PATH, {"native_sensor_plane_status", "{}"}, dir.path());
  ASSERT_EQ(out.status, 0) << out.out;
  const json::Value answer = parsed(out.out);
  // The child prints an object whose "resolved" member is a string, and the plane's JSON is inside
  // that string, hence two parses.
  const json::Value status = parsed(at(answer, "resolved").as_string());
  EXPECT_EQ(at(status, "lifecycle").as_string(), "stopped");
  EXPECT_EQ(number(at(status, "transitionCount")), 0u);
  EXPECT_EQ(number(at(at(status, "queue"), "depth")), 0u);
  EXPECT_EQ(at(at(status, "queue"), "pressure").as_string(), "ok");
  // All five sessions are listed before any start, each without a retry.
  ASSERT_EQ(at(status, "sessions").as_array().size(), 5u);
  for (const auto& s : at(status, "sessions").as_array()) EXPECT_EQ(number(at(s, "retryCount")), 0u);

  // A second process, which again reaches two transitions with its own start.
  const auto started = velk::testing::run_with_home(VELK_INVOKE_PATH, {"native_sensor_plane_start", "{}"}, dir.path());
  const json::Value after = parsed(at(parsed(started.out), "resolved").as_string());
  EXPECT_EQ(at(after, "lifecycle").as_string(), "running_degraded");
  EXPECT_EQ(number(at(after, "transitionCount")), 2u);
}

// Several commands in one process of the real dispatcher.
TEST_F(SensorPlaneCommands, OneProcessThroughTheDispatcher) {
  // One call per line, the command name, a space and its arguments; the answers below are indexed
  // in the same order from 0.
  const auto in = dir.path() / "calls.txt";
  const auto out = dir.path() / "answers.txt";
  {
    // The inner block closes the stream, so every line is on disk before the child opens the file.
    std::ofstream f(in);
    f << R"(native_sensor_plane_ingest_degraded {"rawLines":"tcp out 10.0.0.2 54321 203.0.113.9 23 4242"})" << "\n"
      << R"(native_sensor_plane_poll {"max":5})" << "\n"
      << "native_sensor_plane_platform_validation {}\n"
      << "native_sensor_plane_evidence_export_digest {}\n"
      << "native_sensor_plane_evidence_export_digest {}\n"
      << R"(native_sensor_plane_set_drop_policy {"preferLowestScore":true})" << "\n"
      << "native_sensor_plane_evidence_export_digest {}\n";
  }
  // The "-" argument makes velk-invoke take its calls from standard input, which is the file just
  // written.
  velk::testing::ChildStart start{.program = VELK_INVOKE_PATH, .args = {"-"},
                                  .env = velk::testing::environment_without({}), .in = in, .out = out, .err = {}};
  const auto text = velk::testing::run_child_output(start, std::chrono::seconds(60));
  ASSERT_TRUE(text);
  std::vector<json::Value> answers;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) answers.push_back(parsed(line));
  ASSERT_EQ(answers.size(), 7u) << *text;
  EXPECT_EQ(number(at(answers[0], "resolved")), 1u);
  const json::Value polled = parsed(at(answers[1], "resolved").as_string());
  ASSERT_EQ(polled.as_array().size(), 1u);
  const json::Value& event = polled.as_array()[0];
  EXPECT_EQ(at(event, "classification").as_string(), "advisory_elevated");
  EXPECT_EQ(at(event, "origin").as_string(), "DegradedPoll");
  // Checked in the undecoded text, since parsing would lose the exact digits.
  EXPECT_NE(at(answers[1], "resolved").as_string().find("\"score\":0.70000005,"), std::string::npos);
  const json::Value stubs = parsed(at(answers[2], "resolved").as_string());
  ASSERT_EQ(stubs.as_array().size(), 3u);
  EXPECT_EQ(at(stubs.as_array()[0], "runnerHost").as_string(), "windows");
  EXPECT_TRUE(at(stubs.as_array()[0], "activeOnThisBinary").as_bool());
  // Returns a copy of the text, because the parsed value it comes from is gone once the lambda
  // returns.
  auto digest = [&](std::size_t i) { return at(parsed(at(answers[i], "resolved").as_string()), "contentDigestHex").as_string(); };
  EXPECT_EQ(digest(3), digest(4));
  // Answer 5 changed the drop policy, so the digest before it and the one after it must differ.
  EXPECT_NE(digest(4), digest(6));
}

}  // namespace
}  // namespace velk::commands::sensor_plane

// The gate loop over a scripted port, and its decisions.
#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

#include "fake_preexec_port.h"
#include "protection/realtime/minifilter_gate/minifilter_gate.h"
#include "scanning/av_criteria/testing/detection_doubles.h"
#include "support/hash.h"
#include "vantrel/engine/av_service.h"
#include "vantrel/engine/definition_acceptance.h"
#include "velk/preexec/request_bytes.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;
using preexec::Decision;
using preexec::PreExecReply;
using preexec::RequestFields;

// A well-formed request: whatever is not set here keeps the defaults of RequestFields.
std::vector<std::uint8_t> request(std::uint64_t id, const std::u16string& path) {
  RequestFields f;
  f.message_id = id;
  f.path = path;
  return preexec::request_bytes(f);
}

// Widens byte by byte, which gives the right UTF-16 only for ASCII paths such as the ones used
// here.
std::u16string u16(const fs::path& p) {
  const std::string s = p.string();
  return std::u16string(s.begin(), s.end());
}

struct Answered {
  std::uint64_t message_id = 0;
  PreExecReply reply;
};

// Takes a reply apart: eight zero bytes, the message id in bytes 8 to 15 with the lowest byte
// first, then the encoded decision after the header. For id 5, byte 8 is 5 and the next seven are
// 0.
Answered answered(const std::vector<std::uint8_t>& msg) {
  EXPECT_EQ(msg.size(), preexec::kReplySize);
  Answered a;
  for (int i = 0; i < 8; ++i) a.message_id |= std::uint64_t{msg[8 + static_cast<std::size_t>(i)]} << (8 * i);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(msg[static_cast<std::size_t>(i)], 0) << "status and padding";
  auto r = preexec::decode_preexec_reply(std::span(msg).subspan(preexec::kReplyHeaderSize));
  EXPECT_TRUE(std::holds_alternative<PreExecReply>(r));
  if (auto* reply = std::get_if<PreExecReply>(&r)) a.reply = *reply;
  return a;
}

class GateTest : public testing::DetectionFixture {
 protected:
  void SetUp() override {
    DetectionFixture::SetUp();
    // The remembered decisions belong to the process, not to the fixture, so one test's answers
    // could otherwise reach the next.
    forget_preexec_decisions();
  }
  platform::testing::FakePreExecPort port_;
  ScopedOverride<platform::PreExecPort> port_override_{port_};
};

TEST_F(GateTest, UnreachablePortLeavesTheGateOff) {
  port_.connectError = "library missing";
  // Set beforehand, so that the false below shows that the gate cleared the flag itself.
  preexec_gate_connected().store(true);
  run_preexec_gate();
  EXPECT_FALSE(preexec_gate_connected().load());
  ASSERT_EQ(port_.connects().size(), 1u);
  EXPECT_EQ(port_.connects()[0], u"\\VelkPreExecPort");
}

TEST_F(GateTest, ScriptedRequestsAreAnsweredAndMalformedOnesDropped) {
  write_file(tmp_ / "Downloads" / "bad.exe", "velk-marker");
  write_file(tmp_ / "Downloads" / "fine.exe", "nothing to see");
  RequestFields odd;
  odd.message_id = 3;
  odd.path = u"C:\\x";
  // Three bytes cannot hold a whole number of 16-bit characters, so this request is malformed.
  odd.path_bytes = 3;
  RequestFields v2;
  v2.message_id = 4;
  // A version the decoder does not accept; like the odd length, it must be skipped without ending
  // the loop.
  v2.version = 2;
  port_.queue(request(1, u""));
  port_.queue(request(2, u"C:\\Windows\\System32\\x.exe"));
  port_.queue(preexec::request_bytes(odd));
  port_.queue(preexec::request_bytes(v2));
  port_.queue(request(5, u16(tmp_ / "Downloads" / "bad.exe")));
  port_.queue(request(6, u16(tmp_ / "Downloads" / "fine.exe")));
  port_.queue(request(7, u16(tmp_ / "Downloads" / "gone.exe")));
  bool connected_inside = false;
  // The flag is down again once the loop returns, so its raised state can only be seen from within
  // a delivery.
  port_.onMessage = [&](std::size_t) { connected_inside = preexec_gate_connected().load(); };

  run_preexec_gate();
  EXPECT_TRUE(connected_inside);
  EXPECT_FALSE(preexec_gate_connected().load()) << "the port stopped delivering";

  const auto replies = port_.replies();
  // Seven requests went in; 3 and 4 get no reply, and the others are answered in the order they
  // came.
  ASSERT_EQ(replies.size(), 5u);
  struct Want {
    std::uint64_t id;
    PreExecReply reply;
  };
  // The 9 is the usual 1 of an allowed start plus 8, bit 3, which marks a protected
  // operating-system path. Request 7 names a file that does not exist, and such a path is allowed
  // to run.
  const Want want[] = {{1, {Decision::Allow, 1, 0}},
                       {2, {Decision::Allow, 9, 0}},
                       {5, {Decision::Deny, 0, 1}},
                       {6, {Decision::Allow, 1, 0}},
                       {7, {Decision::Allow, 1, 0}}};
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Answered a = answered(replies[i]);
    EXPECT_EQ(a.message_id, want[i].id);
    EXPECT_EQ(a.reply, want[i].reply) << "request " << want[i].id;
  }
  // Only the two files that exist were taken to the engine (the rule match
  // decided the first of them without it).
  EXPECT_EQ(engine_.calls, 1);
}

TEST_F(GateTest, OnlyCleanRuns) {
  const fs::path file = tmp_ / "Downloads" / "tool.exe";
  write_file(file, "plain bytes");
  struct Case {
    std::optional<ScanOutcome> outcome;  // nothing: the engine fails
    Decision want;
  };
  // Run once with working rules and once without, since the engine's verdict must decide in the
  // same way in both.
  auto run_cases = [&](const char* label) {
    for (const Case& c : {Case{ScanClean{}, Decision::Allow}, Case{ScanInconclusive{"middle band"}, Decision::Deny},
                          Case{std::nullopt, Decision::Deny}, Case{ScanPrevention{"hash", {}, 1.0f}, Decision::Deny}}) {
      // All cases judge the same path and content, so without this the first allow would be reused
      // for the three that must deny.
      forget_preexec_decisions();
      // Clears the failure left by an earlier case; otherwise the prevention case would be denied
      // for the wrong reason.
      engine_.failure.reset();
      if (c.outcome) engine_.outcome = *c.outcome;
      else engine_.failure = "av service lock poisoned";
      EXPECT_EQ(decide_preexec(file.string()).decision, c.want) << label;
    }
  };
  run_cases("rules judged the file clean");
  // Without usable rules the content scan fails: the engine still decides.
  fs::remove_all(tmp_ / "bin" / "yara-rules");
  // Brings the rules folder back with a file that is no rule, so there is a folder but nothing
  // usable in it.
  write_file(tmp_ / "bin" / "yara-rules" / "readme.txt", "no rules");
  // Rules are held in a process-wide slot, so the changed folder takes effect only after a reset.
  velk::testing::reset_rules_slot();
  run_cases("content scan failed");

  // Empty, protected and missing paths and folders never reach a scan.
  const int calls = engine_.calls;
  // An engine that was asked would now cause a deny, so each allow below must come from the checks
  // ahead of the scan.
  engine_.outcome = ScanInconclusive{"?"};
  EXPECT_EQ(decide_preexec(""), (GateAnswer{Decision::Allow, false}));
  // The protected mark goes with the Windows folder, here in two spellings. The other paths are
  // allowed as well, but without the mark.
  EXPECT_EQ(decide_preexec("\\SystemRoot\\System32\\drivers\\x.sys"), (GateAnswer{Decision::Allow, true}));
  EXPECT_EQ(decide_preexec("C:\\Windows\\explorer.exe"), (GateAnswer{Decision::Allow, true}));
  EXPECT_EQ(decide_preexec("/usr/bin/true"), (GateAnswer{Decision::Allow, false}));
  EXPECT_EQ(decide_preexec((tmp_ / "Downloads").string()), (GateAnswer{Decision::Allow, false}));
  EXPECT_EQ(decide_preexec((tmp_ / "missing.exe").string()), (GateAnswer{Decision::Allow, false}));
  EXPECT_EQ(engine_.calls, calls);
}

TEST_F(GateTest, DecisionsAreReusedOnlyForTheSameContent) {
  const fs::path file = tmp_ / "Downloads" / "tool.exe";
  write_file(file, "plain bytes");
  engine_.outcome = ScanClean{};
  EXPECT_EQ(decide_preexec(file.string()).decision, Decision::Allow);
  // From here on a fresh judgement would deny, so another allow with the call count still at 1 can
  // only be the remembered one.
  engine_.outcome = ScanPrevention{"hash", {}, 1.0f};
  EXPECT_EQ(decide_preexec(file.string()).decision, Decision::Allow) << "same path, content and rules";
  EXPECT_EQ(engine_.calls, 1);
  // The new content has another SHA-256, so the key no longer matches and the engine is asked
  // again.
  write_file(file, "plain bytes, changed");
  EXPECT_EQ(decide_preexec(file.string()).decision, Decision::Deny);
  EXPECT_EQ(engine_.calls, 2);
  // Another path with the same content is judged on its own.
  write_file(tmp_ / "Downloads" / "copy.exe", "plain bytes");
  // An allow for this content was already reached under the first path, so the answer alone proves
  // nothing; the third engine call shows that the path is part of the key.
  engine_.outcome = ScanClean{};
  EXPECT_EQ(decide_preexec((tmp_ / "Downloads" / "copy.exe").string()).decision, Decision::Allow);
  EXPECT_EQ(engine_.calls, 3);
}

TEST_F(GateTest, AnAllowIsNotReusedOnceNewDefinitionsArrive) {
  const fs::path file = tmp_ / "Downloads" / "tool.exe";
  const std::string payload = "bytes that only the next definitions know";
  write_file(file, payload);
  // The engine service itself judges, with the definitions shared into it.
  ScopedOverride<DetectionEngine> real_engine(default_service<DetectionEngine>());
  // Leaves an allow in the memo. Were the file denied already, the deny at the end would say
  // nothing about reuse.
  ASSERT_EQ(decide_preexec(file.string()).decision, Decision::Allow);

  engine::VerifiedDefinitions next;
  // Numbers the new set 1000 above the current generation, or 1000 when there is none, so it is
  // newer than anything shared earlier in this process.
  ASSERT_TRUE(engine::with_av_service_core([&](engine::ServiceCore& core) {
    const auto current = core.definitions.current.load();
    next.generation = 1000 + (current && current->has_value() ? (*current)->generation : 0);
  }));
  // Lists the hash of the very bytes on disk. Path, content and rules stay as they were, so only
  // the definitions version can make the remembered allow lapse.
  next.knownBad = {sha256(payload)};
  ASSERT_TRUE(engine::share_with_av_service_core(next));
  EXPECT_EQ(decide_preexec(file.string()).decision, Decision::Deny) << "the allow outlived the definitions";
}

}  // namespace
}  // namespace velk

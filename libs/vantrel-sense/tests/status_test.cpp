// The status record and its JSON, the lifecycle operations, the validation
// evidence, the runner stubs and the export digest.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "sense_fixture.h"
#include "vantrel/sense/queue.h"
#include "vantrel/sense/status.h"

namespace velk::sense {
namespace {

using testing::at;
using testing::FreshPlane;
using testing::number;
using testing::parsed;

// Keeps the array's order, so comparing the result with a fixed list checks the order of the codes
// as well as their presence.
std::vector<std::string> strings(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.push_back(e.as_string());
  return out;
}

// The fixture gives each test its own TEMP folder, so this status comes from a plane that has
// never been started. Asking for it must leave the plane stopped, with no transition counted.
TEST_F(FreshPlane, StatusOfANewPlane) {
  const auto text = native_sensor_plane_status();
  ASSERT_TRUE(text.ok()) << text.error();
  const json::Value s = parsed(*text);
  std::vector<std::string> keys;
  // The keys are compared as one list in the order the parsed object yields them, so an added,
  // missing or moved key fails the test.
  for (const auto& [k, v] : s.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"lifecycle", "advisoryOnly", "autonomousContainment", "degradedEnabled",
                                            "lastError", "transitionCount", "lastTransition", "degradedReasonCodes",
                                            "queue", "elevationHint", "entitlementHints", "adapters", "sessions",
                                            "readiness", "validationEvidence", "healthHistory", "pressureHistory",
                                            "originAttribution"}));
  EXPECT_EQ(at(s, "lifecycle").as_string(), "stopped");
  EXPECT_TRUE(at(s, "lastError").is_null());
  EXPECT_TRUE(at(s, "lastTransition").is_null());
  EXPECT_EQ(number(at(s, "transitionCount")), 0u);
  EXPECT_TRUE(at(s, "degradedReasonCodes").as_array().empty());
  EXPECT_EQ(number(at(at(s, "queue"), "depth")), 0u);
  EXPECT_EQ(at(at(s, "queue"), "pressure").as_string(), "ok");
  EXPECT_EQ(at(at(s, "queue"), "dropPolicy").as_string(), "drop_incoming");
  EXPECT_EQ(at(s, "adapters").as_array().size(), 5u);
  // Asserted rather than expected, because with a shorter list the loop below would pass after
  // checking too few sessions, or none.
  ASSERT_EQ(at(s, "sessions").as_array().size(), 5u);
  for (const auto& session : at(s, "sessions").as_array()) {
    EXPECT_EQ(at(session, "state").as_string(), "gate_blocked");
    EXPECT_EQ(number(at(session, "retryCount")), 0u);
    EXPECT_EQ(number(at(session, "backoffMs")), 0u);
    EXPECT_FALSE(at(session, "subscribeAttempted").as_bool());
  }
  // Searched in the raw text because the order of neighbouring fields is part of the check, and
  // lookups by key on the parsed value would not show it.
  EXPECT_NE(text->find(R"("elevationHint":{"status":"UNKNOWN","elevated":null,"reasonCode":"elevation_ffi_not_wired",)"),
            std::string::npos);
  // The closing bracket and brace in the pattern show that windows_wfp ends the list and that
  // requiredFor is the last field of its object.
  EXPECT_NE(text->find(R"("requiredFor":["windows_wfp"]})"), std::string::npos);
  for (const auto& hint : at(s, "entitlementHints").as_array()) {
    EXPECT_EQ(at(hint, "status").as_string(), "NOT_APPLICABLE");
    EXPECT_TRUE(at(hint, "present").is_null());
  }
  const json::Value& ev = at(s, "validationEvidence");
  EXPECT_FALSE(at(ev, "claimsAvailable").as_bool());
  EXPECT_FALSE(at(ev, "autonomousContainment").as_bool());
  EXPECT_TRUE(at(ev, "advisoryOnly").as_bool());
  EXPECT_TRUE(at(s, "advisoryOnly").as_bool());
  EXPECT_EQ(at(ev, "hostPlatform").as_string(), "windows");
}

// One plane goes through all the steps, so each number depends on the steps before it and
// reordering them changes the expected values. The queue depth reads 5 after the first start, 9
// after the second, still 9 after the stop and 15 after the blind start.
TEST_F(FreshPlane, StartStopAndBlind) {
  const json::Value started = parsed(*native_sensor_plane_start());
  EXPECT_EQ(at(started, "lifecycle").as_string(), "running_degraded");
  // A new plane reports 0 transitions, so one start accounts for both of these.
  EXPECT_EQ(number(at(started, "transitionCount")), 2u);
  EXPECT_EQ(number(at(at(started, "queue"), "depth")), 5u);
  EXPECT_EQ(strings(at(started, "degradedReasonCodes")),
            (std::vector<std::string>{"degraded_ffi_not_wired", "degraded_readiness_blocked",
                                      "degraded_privilege_required", "degraded_platform_restricted"}));
  EXPECT_EQ(at(at(started, "lastTransition"), "detail").as_string(),
            "start_native complete native=false degraded=true degraded_enabled=true adapters=5");
  for (const auto& session : at(started, "sessions").as_array()) {
    EXPECT_EQ(number(at(session, "retryCount")), 1u);
    EXPECT_EQ(number(at(session, "backoffMs")), 250u);
  }
  // Polling with 1 takes one event off the five that are queued. The second start then adds five
  // to the remaining four, which gives the depth of 9 checked below.
  const std::string first_poll = *native_sensor_plane_poll(1);
  EXPECT_EQ(first_poll, R"([{"score":0,"advisoryElevated":false,"classification":"informational",)"
                        R"("origin":"WindowsEtw","reasons":["sensor_degraded_no_score"]}])");

  const json::Value again = parsed(*native_sensor_plane_start());
  EXPECT_EQ(number(at(at(again, "queue"), "depth")), 9u);
  // Still four codes after a second start: a reason that applies again must not be listed twice.
  EXPECT_EQ(strings(at(again, "degradedReasonCodes")).size(), 4u);

  const json::Value stopped = parsed(*native_sensor_plane_stop());
  EXPECT_EQ(at(stopped, "lifecycle").as_string(), "stopped");
  // Stopping closes the sessions but does not drain the queue; the nine events stay.
  EXPECT_EQ(number(at(at(stopped, "queue"), "depth")), 9u);
  for (const auto& session : at(stopped, "sessions").as_array()) EXPECT_EQ(at(session, "state").as_string(), "closed");
  const std::uint64_t count = number(at(stopped, "transitionCount"));
  // Stopping a plane that is already stopped must not count as a transition.
  const json::Value stopped_again = parsed(*native_sensor_plane_stop());
  EXPECT_EQ(number(at(stopped_again, "transitionCount")), count);

  const json::Value off = parsed(*native_sensor_plane_set_degraded_enabled(false));
  EXPECT_FALSE(at(off, "degradedEnabled").as_bool());
  EXPECT_EQ(at(off, "lifecycle").as_string(), "stopped");
  const json::Value blind = parsed(*native_sensor_plane_start());
  EXPECT_EQ(at(blind, "lifecycle").as_string(), "blind");
  // The three escaped bytes are the UTF-8 form of an em dash. The space after them also ends the
  // last hex escape, which would otherwise take in any hex digit that followed.
  EXPECT_EQ(at(blind, "lastError").as_string(), "blind mode \xE2\x80\x94 native blocked, degraded disabled");
  EXPECT_EQ(strings(at(blind, "degradedReasonCodes")).back(), "degraded_blind_mode");
  // Nine events were left after the stop, so six more have arrived, one more than an ordinary
  // start adds.
  EXPECT_EQ(number(at(at(blind, "queue"), "depth")), 15u);

  const json::Value b1 = parsed(*native_sensor_plane_enter_blind());
  // Unlike a repeated stop, entering blind mode again does count: the total rises by one and the
  // transition runs from blind to blind.
  const json::Value b2 = parsed(*native_sensor_plane_enter_blind());
  EXPECT_EQ(number(at(b2, "transitionCount")), number(at(b1, "transitionCount")) + 1);
  EXPECT_EQ(at(at(b2, "lastTransition"), "from").as_string(), "blind");
  EXPECT_EQ(at(b2, "lastError").as_string(), "blind mode");
  const json::Value on = parsed(*native_sensor_plane_set_degraded_enabled(true));
  // Allowing degraded mode again only changes the setting; it does not bring the plane out of
  // blind.
  EXPECT_EQ(at(on, "lifecycle").as_string(), "blind");
}

TEST_F(FreshPlane, TelemetryLinesOfTheCommands) {
  ASSERT_TRUE(native_sensor_plane_start().ok());
  ASSERT_TRUE(native_sensor_plane_poll(1).ok());
  ASSERT_TRUE(native_sensor_plane_status().ok());
  std::ifstream in(dir.path() / "velk-native-sensor-plane" / "data" / "telemetry.jsonl");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration. If the file could not be opened, the string is empty and the first search below
  // fails.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("\tapi\tnative_sensor_plane_start\n"), std::string::npos);
  // The poll is logged under the name ingest_sense. The tabs and the newline in the pattern make
  // it match whole fields, not part of a longer name.
  EXPECT_NE(all.find("\tapi\tingest_sense\n"), std::string::npos);
  // Searched without separators, so the name may not turn up anywhere in the log although the
  // status call above did run.
  EXPECT_EQ(all.find("native_sensor_plane_status"), std::string::npos);
}

TEST_F(FreshPlane, ValidationEvidenceRunnersAndDigest) {
  const json::Value ev = parsed(*native_sensor_plane_validation_evidence());
  EXPECT_EQ(at(ev, "schema").as_string(), "cvg13.nsp.validation_evidence.v1");
  EXPECT_EQ(at(ev, "capabilityMatrix").as_array().size(), 5u);
  EXPECT_EQ(at(ev, "sessionRetry").as_array().size(), 5u);

  const json::Value stubs = parsed(*native_sensor_plane_platform_validation());
  // Must hold before the loop, which indexes the array up to 2.
  ASSERT_EQ(stubs.as_array().size(), 3u);
  const char* hosts[] = {"windows", "macos", "linux"};
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value& s = stubs.as_array()[i];
    EXPECT_EQ(at(s, "runnerHost").as_string(), hosts[i]);
    EXPECT_EQ(at(s, "activeOnThisBinary").as_bool(), i == 0);
    // The byte length stands in for the full text of the note: 77 for the active host, 88 for the
    // other two.
    EXPECT_EQ(at(s, "note").as_string().size(), i == 0 ? 77u : 88u);
    EXPECT_FALSE(at(s, "evidenceClaimsAvailable").as_bool());
  }

  const json::Value d1 = parsed(*native_sensor_plane_evidence_export_digest());
  const json::Value d2 = parsed(*native_sensor_plane_evidence_export_digest());
  // Nothing changes the plane between the two calls, so this also shows that taking a digest does
  // not alter what is digested.
  EXPECT_EQ(at(d1, "contentDigestHex").as_string(), at(d2, "contentDigestHex").as_string());
  // A 64-bit hash at four bits per hex digit gives 16 digits.
  EXPECT_EQ(at(d1, "contentDigestHex").as_string().size(), 16u);
  EXPECT_EQ(number(at(d1, "degradedReasonCount")), 0u);
  EXPECT_EQ(at(d1, "activeRunnerHost").as_string(), "windows");
  EXPECT_TRUE(at(d1, "matrixRefusesAvailable").as_bool());
  EXPECT_EQ(strings(at(d1, "truthLabels")),
            (std::vector<std::string>{"DEGRADED_AVAILABLE", "NOT_IMPLEMENTED", "PLATFORM_RESTRICTED",
                                      "PRIVILEGE_REQUIRED"}));
  EXPECT_EQ(at(d1, "summaryLine").as_string(),
            "nsp-digest schema=cvg13.nsp.evidence_export_digest.v1 host=windows lifecycle=stopped digest=" +
                at(d1, "contentDigestHex").as_string() +
                " matrix=5 runners=3 truths=[DEGRADED_AVAILABLE,NOT_IMPLEMENTED,PLATFORM_RESTRICTED,"
                "PRIVILEGE_REQUIRED] claims_available=false");

  // Rebuilds the digested text from the plane under its lock. This has to come before the drop
  // policy changes below, or the hash would no longer match d1.
  const std::string text = locked([](engine::EngineState& s) {
    const SensorPlane& p = plane_of(s);
    return evidence_export_text(plane_validation_evidence(p),
                                build_runner_stubs(p, {RunnerHost::Windows, RunnerHost::Macos, RunnerHost::Linux}));
  });
  EXPECT_EQ(fnv1a64_hex(text), at(d1, "contentDigestHex").as_string());
  // With no reasons the line is still written, with nothing after the equals sign.
  EXPECT_NE(text.find("\ndegraded=\n"), std::string::npos);
  EXPECT_NE(text.find("\nelevation=UNKNOWN:elevation_ffi_not_wired\n"), std::string::npos);
  // The stubs were passed in as Windows, Macos, Linux but appear here by name, so the order of the
  // argument does not reach the text.
  EXPECT_NE(text.find("\nrunners=linux:false:false:true;macos:false:false:true;windows:true:false:true\n"),
            std::string::npos);
  // The text must not end in a newline: the part from the last one on has to be the whole
  // degraded_poll line.
  EXPECT_EQ(text.substr(text.rfind('\n')), "\ndegraded_poll=DEGRADED_AVAILABLE");

  ASSERT_TRUE(native_sensor_plane_set_drop_policy(true).ok());
  // Each later digest is compared with the one just before it, so the drop policy and the blind
  // state are each shown to affect the digest by themselves.
  const json::Value d3 = parsed(*native_sensor_plane_evidence_export_digest());
  EXPECT_NE(at(d3, "contentDigestHex").as_string(), at(d1, "contentDigestHex").as_string());
  ASSERT_TRUE(native_sensor_plane_enter_blind().ok());
  const json::Value d4 = parsed(*native_sensor_plane_evidence_export_digest());
  EXPECT_NE(at(d4, "contentDigestHex").as_string(), at(d3, "contentDigestHex").as_string());
  EXPECT_EQ(number(at(d4, "degradedReasonCount")), 1u);
}

}  // namespace
}  // namespace velk::sense

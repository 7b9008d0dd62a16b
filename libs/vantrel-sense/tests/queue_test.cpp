// The scorer, the queue's drop policies, snapshot text, the sense-line
// loader and poll.
#include <gtest/gtest.h>

#include <thread>

#include "sense_fixture.h"
#include "vantrel/sense/queue.h"

namespace velk::sense {
namespace {

using testing::FreshPlane;
using testing::parsed;

// Remote address, remote port and pid are the parts the tests vary; the rest stays fixed so that
// it cannot explain a difference in score.
SenseEvent connect(std::string remote, std::uint16_t port, std::uint32_t pid) {
  return new_sense_event(NetworkConnect{.localAddress = "10.0.0.2", .remoteAddress = std::move(remote),
                                        .remoteHost = std::nullopt, .pid = pid, .localPort = 1000, .remotePort = port,
                                        .protocol = 0, .direction = 1},
                         SenseOrigin::DegradedPoll, SenseMode::Degraded);
}

SenseEvent dns(std::string qname) {
  return new_sense_event(DnsLookup{.qname = std::move(qname), .recordType = "A", .answers = {}, .extra = {}},
                         SenseOrigin::DegradedPoll, SenseMode::Degraded);
}

// Sets the score by hand instead of running the scorer, so queue tests can pick exact values. They
// rely on enqueue keeping that score.
SenseEvent with_score(float score) {
  SenseEvent e = connect("host", 80, 10);
  e.score = score;
  return e;
}

TEST(SenseScore, Cases) {
  struct Case {
    SenseEvent event;
    std::string score;
    std::vector<std::string> reasons;
  };
  const std::vector<std::string> none;
  // Weights add up per reason. Port 21 on a literal address earns 0.3 for the direct address
  // alone; port 23 also earns 0.4 as a legacy port, giving 0.70000005. The same port 21 on a host
  // name earns nothing, and neither do 22, 443 or 8080 on a literal address.
  Case cases[] = {
      {connect("203.0.113.9", 23, 4242), "0.70000005", {"insecure_legacy_port", "direct_ip_nonstandard_port"}},
      {connect("203.0.113.9", 443, 4242), "0", none},
      {connect("203.0.113.9", 22, 4242), "0", none},
      {connect("ftp.example", 21, 4), "0", none},
      {connect("198.51.100.7", 21, 4), "0.3", {"direct_ip_nonstandard_port"}},
      {connect("198.51.100.7", 8080, 9), "0", none},
      {connect("fe80::1", 23, 5), "0.70000005", {"insecure_legacy_port", "direct_ip_nonstandard_port"}},
      {dns("example.com."), "0", none},
      {dns(" \t"), "0", none},
      {dns("aaaaaa.bbbbbb.cccccc.dddddd.eee"), "0.35", {"qname_length_ge_30", "label_count_ge_5"}},
      {dns("xn--80ak6aa92e.com"), "0.55", {"numeric_density_elevated", "idn_or_homoglyph_mix"}},
      {dns("10.1.2.3"), "0.4", {"raw_ip_literal"}},
      {dns("caf\xC3\xA9.example"), "0.3", {"idn_or_homoglyph_mix"}},
      {new_sense_event(SensorDegraded{"x"}, SenseOrigin::MacEs, SenseMode::Degraded), "0", {"sensor_degraded_no_score"}},
  };
  for (Case& c : cases) {
    // No expected list contains this entry, so scoring must replace old reasons rather than append
    // to them.
    c.event.reasons = {"stale"};
    score_sense_event(c.event);
    EXPECT_EQ(format_f32(c.event.score), c.score) << c.score;
    EXPECT_EQ(c.event.reasons, c.reasons) << c.score;
  }
  SenseEvent dga = *fixture_event("elevated_dns");
  EXPECT_EQ(std::get<DnsLookup>(dga.payload).qname.size(), 37u);
  // The vectors are compared in order: for this fixture the snapshot tag follows the scorer's own
  // reasons.
  EXPECT_EQ(dga.reasons, (std::vector<std::string>{"qname_length_ge_30", "numeric_density_elevated", "entropy_gt_3_8",
                                                   "DEGRADED_SNAPSHOT"}));
  EXPECT_EQ(classify_score(dga.score), "advisory_elevated");
  // 0.35 is already suspicious and 0.3 is not, so the boundary lies above 0.3 and no higher than
  // 0.35.
  EXPECT_EQ(classify_score(0.35F), "suspicious");
  EXPECT_EQ(classify_score(0.3F), "informational");
}

TEST(SenseScore, IpLiterals) {
  // Each dotted part may carry one plus sign and leading zeros, so +1.02.003.0255 reads as
  // 1.2.3.255. In the colon form hex digits of either case are accepted.
  for (const char* yes : {"0.0.0.0", "255.255.255.255", "+1.02.003.0255", "::1", "fe80::AB", ":"}) {
    EXPECT_TRUE(is_ip_literal(yes)) << yes;
  }
  // The dotted form needs exactly four non-empty decimal parts, none above 255.
  for (const char* no : {"256.1.1.1", "1.1.1", "1..1.1", "1.1.1.1.1", "-1.1.1.1", "1.1.1.a", "", "fe80::g", "++1.1.1.1"}) {
    EXPECT_FALSE(is_ip_literal(no)) << no;
  }
}

TEST(SenseQueue, DropIncomingRefusesThe257th) {
  SensorPlane p;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(enqueue_sense_event(p, with_score(0.0F)));
  EXPECT_EQ(p.highWater, 256u);
  // The newcomer outscores everything queued and is still refused, because the default policy
  // ignores scores.
  EXPECT_FALSE(enqueue_sense_event(p, with_score(1.0F)));
  EXPECT_EQ(p.queue.size(), 256u);
  EXPECT_EQ(p.dropped, 1u);
  EXPECT_EQ(p.originAttribution.dropped, 1u);
  EXPECT_EQ(p.originAttribution.accepted, 256u);
  EXPECT_EQ(p.originAttribution.degradedPoll, 256u);
  // Latency is sampled for accepted events; the refused one adds no sample.
  EXPECT_EQ(p.latency.samples, 256u);
  EXPECT_EQ(queue_stats(p).pressure, Pressure::Critical);
}

TEST(SenseQueue, PreferLowestScoreDisplacesOnlyForAHigherScore) {
  SensorPlane p;
  p.dropPolicy = DropPolicy::PreferDropLowestScore;
  for (int i = 0; i < 256; ++i) {
    // Events 0 and 7 tie for the lowest score. The timestamp doubles as an identity, so the checks
    // below can tell which one left.
    SenseEvent e = with_score(i == 0 || i == 7 ? 0.0F : 0.2F);
    e.atUnixMs = static_cast<std::uint64_t>(i);
    ASSERT_TRUE(enqueue_sense_event(p, std::move(e)));
  }
  // A score equal to the lowest is not enough to displace it, so this event is dropped itself.
  EXPECT_FALSE(enqueue_sense_event(p, with_score(0.0F)));
  EXPECT_EQ(p.displaced, 0u);
  EXPECT_EQ(p.dropped, 1u);
  EXPECT_TRUE(enqueue_sense_event(p, with_score(0.4F)));
  EXPECT_EQ(p.displaced, 1u);
  // One refusal plus one displacement makes two drops here, while the per-origin count takes in
  // the refusal alone and stays at 1.
  EXPECT_EQ(p.dropped, 2u);
  EXPECT_EQ(p.originAttribution.dropped, 1u);
  EXPECT_EQ(p.queue.size(), 256u);
  EXPECT_EQ(p.queue.front().atUnixMs, 1u);  // the oldest of the lowest went
  EXPECT_EQ(p.queue.back().score, 0.4F);
  // With event 0 gone, event 7 is the remaining zero and must be the next to go, even though older
  // events with 0.2 stand ahead of it.
  EXPECT_TRUE(enqueue_sense_event(p, with_score(0.4F)));
  for (const SenseEvent& e : p.queue) EXPECT_NE(e.atUnixMs, 7u);
}

TEST(SenseSnapshot, LinesThatFitBecomeScoredEvents) {
  // Words match in either case, runs of spaces count as one separator, and fields after the pid
  // are ignored. Numbers that do not fit are refused rather than wrapped: 65536 exceeds a 16-bit
  // port and 4294967296 a 32-bit pid. The last line lacks its pid.
  const auto events = parse_degraded_snapshot(
      "# header\r\n"
      "tcp out 10.0.0.2 54321 203.0.113.9 23 4242\r\n"
      "  UDP   In  a +7 b 53 1 extra fields\n"
      "\n"
      "icmp out a 1 b 2 3\n"
      "tcp sideways a 1 b 2 3\n"
      "tcp out a 65536 b 2 3\n"
      "tcp out a 1 b +2 3\n"
      "tcp out a 1 b 2 4294967296\n"
      "tcp out a 1 b 2\n");
  ASSERT_EQ(events.size(), 2u);
  const auto& first = std::get<NetworkConnect>(events[0].payload);
  EXPECT_EQ(first.remoteAddress, "203.0.113.9");
  EXPECT_EQ(first.pid, 4242u);
  EXPECT_EQ(format_f32(events[0].score), "0.70000005");
  // For parsed lines the snapshot tag comes before the scorer's reasons, unlike in the
  // elevated_dns fixture.
  EXPECT_EQ(events[0].reasons,
            (std::vector<std::string>{"DEGRADED_SNAPSHOT", "insecure_legacy_port", "direct_ip_nonstandard_port"}));
  const auto& second = std::get<NetworkConnect>(events[1].payload);
  EXPECT_EQ(second.protocol, 1u);
  EXPECT_EQ(second.direction, 0u);
  EXPECT_EQ(second.localPort, 7u);
  EXPECT_EQ(events[1].origin, SenseOrigin::DegradedPoll);
}

TEST(SenseLines, FixturesAndStamps) {
  // Blanks and the newline around the keyword must be trimmed before it is matched.
  const auto defaults = load_sense_lines("  fixtures\n");
  ASSERT_EQ(defaults.size(), 5u);
  EXPECT_EQ(load_sense_lines("").size(), 5u);
  EXPECT_EQ(load_sense_lines("honesty").size(), 5u);
  // Stamps start at a fixed base and step by 250 ms, so the fifth event gets 1700000601000 and
  // runs are repeatable.
  for (std::size_t i = 0; i < defaults.size(); ++i) EXPECT_EQ(defaults[i].atUnixMs, 1700000600000u + 250 * i);
  EXPECT_EQ(defaults[1].reasons, (std::vector<std::string>{"PRIVILEGE_REQUIRED", "insecure_legacy_port",
                                                           "direct_ip_nonstandard_port", "DEGRADED_SNAPSHOT"}));
  EXPECT_EQ(defaults[2].reasons, (std::vector<std::string>{"ENTITLEMENT_REQUIRED", "sensor_degraded_no_score"}));
  EXPECT_EQ(defaults[4].mode, SenseMode::Blind);
  for (std::string_view id : kFixtureIds) {
    const auto one = load_sense_lines(id);
    ASSERT_EQ(one.size(), 1u) << id;
    // Loaded alone, each fixture gets the base stamp, whatever its place in the full set.
    EXPECT_EQ(one[0].atUnixMs, 1700000600000u);
  }
  EXPECT_EQ(fixture_event("clean_dns")->score, 0.0F);
  EXPECT_TRUE(fixture_event("clean_dns")->reasons.empty());
  EXPECT_EQ(fixture_event("native_tcp_clean")->score, 0.0F);
  // Ids are matched with case, and an unknown one yields nothing.
  EXPECT_FALSE(fixture_event("Elevated_dns"));
  // Text that is no keyword or fixture id is read as snapshot lines, which get the same 250 ms
  // stamps.
  const auto two = load_sense_lines("tcp out a 1 b 2 3\nudp out a 1 b 2 3");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].atUnixMs, 1700000600000u);
  EXPECT_EQ(two[1].atUnixMs, 1700000600250u);
  const auto rows = honesty_fixtures();
  // Six rows here against the five events loaded for the honesty keyword, so the two lists do not
  // match one to one.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[3].id, "blind_sensor_degraded");
}

TEST_F(FreshPlane, PollScoresRecordsAndLosesNothing) {
  EXPECT_EQ(locked([](engine::EngineState& s) { return ingest_degraded_locked(s, "tcp out 10.0.0.2 54321 203.0.113.9 23 4242"); }),
            1u);
  const std::string polled = locked([](engine::EngineState& s) { return poll_locked(s, 5); });
  // The snapshot tag is absent, which shows that the reasons reported are those of the scorer.
  // Asking for five events with one queued returns just that one.
  EXPECT_EQ(polled,
            R"([{"score":0.70000005,"advisoryElevated":true,"classification":"advisory_elevated",)"
            R"("origin":"DegradedPoll","reasons":["insecure_legacy_port","direct_ip_nonstandard_port"]}])");
  // Polling takes events off the queue, so a second call finds an empty array.
  EXPECT_EQ(locked([](engine::EngineState& s) { return poll_locked(s, 5); }), "[]");

  std::string many;
  for (int i = 0; i < 70; ++i) many += "tcp out a 1 b 2 3\n";
  EXPECT_EQ(locked([&](engine::EngineState& s) { return ingest_degraded_locked(s, many); }), 70u);
  // The requested count is clamped: 0 still yields one event, and 1000 below yields 64.
  EXPECT_EQ(parsed(locked([](engine::EngineState& s) { return poll_locked(s, 0); })).as_array().size(), 1u);
  EXPECT_EQ(parsed(locked([](engine::EngineState& s) { return poll_locked(s, 1000); })).as_array().size(), 64u);
  const auto counts = locked([](engine::EngineState& s) {
    return std::make_pair(plane_of(s).queue.size(), plane_state(s).recent.size());
  });
  // 70 queued less 1 and 64 polled leaves 5.
  EXPECT_EQ(counts.first, 5u);
  // 66 events were polled in all (1 + 1 + 64), but the recent list holds no more than 64.
  EXPECT_EQ(counts.second, 64u);
  const auto dequeued = locked([](engine::EngineState& s) { return plane_of(s).dequeued; });
  EXPECT_EQ(dequeued, 66u);
}

TEST_F(FreshPlane, ConcurrentIngestAndPollAccountForEveryEvent) {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "tcp out a 1 b 2 3\n";
  // Needs no lock: the feeder alone writes it, and this thread reads it after join.
  std::uint64_t accepted = 0;
  std::thread feeder([&] {
    // 20 rounds of 10 lines make 200 events. That is below the capacity of 256, so nothing can be
    // dropped however the threads interleave.
    for (int i = 0; i < 20; ++i) accepted += *native_sensor_plane_ingest_degraded(ten);
  });
  std::size_t polled = 0;
  for (int i = 0; i < 40; ++i) polled += parsed(*native_sensor_plane_poll(7)).as_array().size();
  feeder.join();
  // Counted after join, when no more events can arrive, so polled plus left is 200 whether or not
  // the polls kept up.
  const std::size_t left = locked([](engine::EngineState& s) { return plane_of(s).queue.size(); });
  EXPECT_EQ(accepted, 200u);
  EXPECT_EQ(polled + left, 200u);
}

TEST_F(FreshPlane, IngestMovesTheLifecycleAndReportsBackPressure) {
  const auto after = locked([](engine::EngineState& s) {
    const auto a = ingest_degraded_locked(s, "tcp out a 1 b 2 3");
    return std::make_pair(a, plane_of(s).lifecycle);
  });
  EXPECT_EQ(after.first, 1u);
  EXPECT_EQ(after.second, Lifecycle::RunningDegraded);

  std::string full;
  // One event from the first ingest is still queued, so 255 of these 260 lines fit and five are
  // dropped. The report of that pressure finds the queue full as well.
  for (int i = 0; i < 260; ++i) full += "tcp out a 1 b 2 3\n";
  const auto pressured = locked([&](engine::EngineState& s) {
    const auto a = ingest_degraded_locked(s, full);
    return std::make_tuple(a, plane_of(s).dropped, plane_of(s).degradedReasonCodes);
  });
  EXPECT_EQ(std::get<0>(pressured), 255u);
  EXPECT_EQ(std::get<1>(pressured), 6u);  // five lines and the back-pressure report
  // PollActive comes first because the earlier ingest had already recorded it.
  EXPECT_EQ(std::get<2>(pressured), (std::vector<DegradedReasonCode>{DegradedReasonCode::PollActive,
                                                                   DegradedReasonCode::QueueBackPressure}));

  // The reply is a JSON string, so the quotes are part of it.
  EXPECT_EQ(locked([](engine::EngineState& s) { return set_drop_policy_locked(s, true); }),
            "\"prefer_drop_lowest_score\"");
}

TEST_F(FreshPlane, IngestWithDegradedPollOffGoesBlindOnce) {
  const auto after = locked([](engine::EngineState& s) {
    plane_of(s).degradedEnabled = false;
    const auto a = ingest_degraded_locked(s, "tcp out a 1 b 2 3");
    // plane_transition records Blind to Blind, so ingest itself has to notice that the plane is
    // already Blind; otherwise the count below would be 2.
    const auto b = ingest_degraded_locked(s, "tcp out a 1 b 2 3");
    const SensorPlane& p = plane_of(s);
    // make_tuple copies the values, so nothing returned refers to the plane after the lambda ends.
    return std::make_tuple(a + b, p.lifecycle, p.transitionCount, p.queue.size(), p.lastTransition->detail);
  });
  EXPECT_EQ(std::get<0>(after), 0u);
  EXPECT_EQ(std::get<1>(after), Lifecycle::Blind);
  EXPECT_EQ(std::get<2>(after), 1u);
  EXPECT_EQ(std::get<3>(after), 0u);
  EXPECT_EQ(std::get<4>(after), "ingest_degraded_snapshot refused \xE2\x80\x94 degraded poll disabled");
}

}  // namespace
}  // namespace velk::sense

// The plane's bounded event queue and its two drop policies, the advisory
// scorer of network and DNS cues, degraded snapshot text, and the sense
// events of the defence-intelligence commands (fixtures or snapshot text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/sense/plane.h"
#include "velk/base/result.h"

namespace velk::sense {

// Sets the event's score (0 to 1) and replaces its reasons.
void score_sense_event(SenseEvent& event);
// A dotted quad (parts of decimal digits, an optional "+", 0 to 255) or a
// text of hexadecimal digits and ":" holding a ":".
bool is_ip_literal(std::string_view text);

// Offers the event to the queue under its drop policy; true when accepted.
// The caller holds the engine lock.
bool enqueue_sense_event(SensorPlane& plane, SenseEvent event);
void record_enqueue_latency(SensorPlane& plane, std::uint64_t at_unix_ms);

// One connection a line: protocol direction local-address local-port
// remote-address remote-port pid. Lines that do not fit are skipped.
std::vector<SenseEvent> parse_degraded_snapshot(std::string_view text);

// The stamp of the first loaded event; each later one is 250 ms later.
inline constexpr std::uint64_t kSenseLinesEpochMs = 1700000600000ULL;
inline constexpr std::uint64_t kSenseLinesStepMs = 250;

// "", "fixtures" or "honesty": the five default fixture events; one fixture
// id: that event; anything else: the snapshot's events. Each event's time is
// then set from kSenseLinesEpochMs in steps of kSenseLinesStepMs.
std::vector<SenseEvent> load_sense_lines(std::string_view raw_lines);

// The fixture events' constants.
inline constexpr std::string_view kFixtureDgaName = "dga-a1b2c3d4e5f6g7h8i9j0.abcd.example";
inline constexpr std::string_view kFixtureCleanDomain = "example.com";
inline constexpr std::string_view kFixturePublicIpv4 = "93.184.216.34";

inline constexpr std::string_view kFixtureIds[] = {
    "degraded_tcp_elevated", "wfp_privilege_required_elevated", "mac_es_entitlement_required_degraded",
    "elevated_dns",          "blind_sensor_degraded",           "clean_dns",
    "native_tcp_clean",
};
std::optional<SenseEvent> fixture_event(std::string_view id);
std::vector<SenseEvent> default_fixture_events();

struct HonestyFixture {
  std::string id;
  std::string honestyTag;
  std::string origin;
  std::string mode;
  std::string detail;
  bool claimsAvailable = false;
};
std::vector<HonestyFixture> honesty_fixtures();

// Classification of a score: advisory_elevated at 0.7, suspicious at 0.35.
std::string_view classify_score(float score);
// Scores the event and returns its poll result.
ScoredEvent scored_event(SenseEvent event);
// Records a poll result: the "ingest_sense" telemetry line and the recent
// list of the engine state (newest 64 kept).
void ingest_sense(engine::EngineState& state, ScoredEvent scored);
// The JSON array of poll results.
std::string scored_events_json(const std::vector<ScoredEvent>& events);

// The operations behind the queue commands, on a locked engine state.
// Poll removes up to `max` (0 counts as 1, at most 64) events, scores and
// records each while still holding the lock, so an event is either queued
// or returned.
std::string poll_locked(engine::EngineState& state, std::uint32_t max);
std::uint64_t ingest_degraded_locked(engine::EngineState& state, std::string_view raw_lines);
std::string set_drop_policy_locked(engine::EngineState& state, bool prefer_lowest_score);

// The commands: take the plane handle and the engine lock, then the above.
velk::Result<std::string> native_sensor_plane_poll(std::uint32_t max);
velk::Result<std::uint64_t> native_sensor_plane_ingest_degraded(std::string_view raw_lines);
velk::Result<std::string> native_sensor_plane_set_drop_policy(bool prefer_lowest_score);

}  // namespace velk::sense

/*
 * Turns snapshot text and built-in fixtures into scored sense events, holds events in the plane's
 * bounded queue and hands them out as JSON. On the way in, parse_degraded_snapshot scores each
 * usable line and enqueue_sense_event admits, swaps in or refuses the event while keeping
 * counters. On the way out, poll_locked scores the event again, adds it to the bounded recent list
 * and removes it from the queue. The _locked functions work on an EngineState whose lock the
 * caller must hold; the native_sensor_plane functions reach them through with_locked_plane.
 */
#include "vantrel/sense/queue.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "support/clock.h"

namespace velk::sense {

namespace {

// Plain ASCII tests, so the result does not depend on the locale, and a negative char is fine,
// which the std::isspace family does not allow without a cast.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Empty parts are kept: "a..b" gives three parts and empty text gives one. is_ip_literal relies on
// this to refuse "1.2.3.", whose fourth part is empty. The parts are views into s and must not
// outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

// Unsigned decimal of at most `max`, optionally after one "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max, bool plus) {
  if (plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v at or below max before the next multiplication, so v
    // cannot wrap for the limits used here, the largest being UINT32_MAX. Leading zeros are
    // accepted.
    if (v > max) return std::nullopt;
  }
  return v;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A word already present is not added again and keeps its old place. With front set, a new word
// goes ahead of the reasons that scoring produced.
void add_reason(SenseEvent& e, std::string_view word, bool front) {
  for (const auto& r : e.reasons) {
    if (r == word) return;
  }
  if (front) {
    e.reasons.insert(e.reasons.begin(), std::string(word));
  } else {
    e.reasons.emplace_back(word);
  }
}

void score_network(SenseEvent& e, const NetworkConnect& n) {
  // These two ports end the scoring at once with score 0 and no reasons, even for a bare IP
  // address.
  if (n.remotePort == 22 || n.remotePort == 443) return;
  float score = 0.0F;
  if ((n.remotePort == 21 || n.remotePort == 23) && n.pid >= 5) {
    e.reasons.emplace_back("insecure_legacy_port");
    score += 0.4F;
  }
  // This adds to the test above: port 23 on a literal address with pid 4242 gets 0.4 and 0.3. The
  // float sum is 0.70000005, which classify_score rates advisory_elevated.
  if (is_ip_literal(n.remoteAddress) && n.remotePort != 80 && n.remotePort != 443 && n.remotePort != 8080) {
    e.reasons.emplace_back("direct_ip_nonstandard_port");
    score += 0.3F;
  }
  e.score = std::min(score, 1.0F);
}

void score_dns(SenseEvent& e, const DnsLookup& d) {
  std::string_view t = trim(d.qname);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  // A copy to be lowercased, already without trailing dots, so Example.COM. and example.com score
  // alike. The labels below are views into q, so q must not change after they are taken.
  std::string q(t);
  for (char& c : q) c = lower(c);
  if (q.empty()) return;
  float score = 0.0F;
  if (q.size() >= 30) {
    e.reasons.emplace_back("qname_length_ge_30");
    score += 0.25F;
  }
  std::vector<std::string_view> labels;
  for (std::string_view l : split(q, '.')) {
    if (!l.empty()) labels.push_back(l);
  }
  if (labels.size() >= 5) {
    e.reasons.emplace_back("label_count_ge_5");
    score += 0.1F;
  }
  for (std::string_view l : labels) {
    std::size_t digits = 0;
    std::size_t letters = 0;
    for (const char c : l) {
      if (is_digit(c)) ++digits;
      if (is_letter(c)) ++letters;
    }
    // A label of digits alone is left out, as are the parts of an IPv4 address. ab12 has 2 of 4
    // and counts; server01 has 2 of 8, which is 0.25, and does not. Other characters such as
    // hyphens are not part of the ratio.
    if (letters > 0 && digits >= 2 &&
        static_cast<double>(digits) / static_cast<double>(digits + letters) >= 0.35) {
      e.reasons.emplace_back("numeric_density_elevated");
      score += 0.25F;
      break;
    }
  }
  std::array<std::size_t, 256> counts{};
  for (const char c : q) ++counts[static_cast<unsigned char>(c)];
  double h = 0.0;
  for (const std::size_t n : counts) {
    // log2(0) is minus infinity, and 0 times that would turn h into NaN.
    if (n == 0) continue;
    const double p = static_cast<double>(n) / static_cast<double>(q.size());
    h -= p * std::log2(p);
  }
  // h is the Shannon entropy in bits per byte, dots included. n different bytes give at most
  // log2(n), so a name needs at least 14 bytes to pass: log2(13) is about 3.70 and log2(14) about
  // 3.81.
  if (h > 3.8) {
    e.reasons.emplace_back("entropy_gt_3_8");
    score += 0.35F;
  }
  bool idn = std::any_of(q.begin(), q.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; });
  for (std::string_view l : labels) {
    if (l.size() >= 4 && l.substr(0, 4) == "xn--") idn = true;
  }
  if (idn) {
    e.reasons.emplace_back("idn_or_homoglyph_mix");
    score += 0.3F;
  }
  if (is_ip_literal(q)) {
    e.reasons.emplace_back("raw_ip_literal");
    score += 0.4F;
  }
  e.score = std::clamp(score, 0.0F, 1.0F);
}

}  // namespace

// Starts from nothing, so scoring twice gives the same result. It also wipes tags such as
// DEGRADED_SNAPSHOT, so these have to be added after this call, and scored_event, which scores
// again, returns the reasons without them.
void score_sense_event(SenseEvent& event) {
  event.reasons.clear();
  event.score = 0.0F;
  if (const auto* n = std::get_if<NetworkConnect>(&event.payload)) {
    score_network(event, *n);
  } else if (const auto* d = std::get_if<DnsLookup>(&event.payload)) {
    score_dns(event, *d);
  } else {
    event.reasons.emplace_back("sensor_degraded_no_score");
  }
}

bool is_ip_literal(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() == 4) {
    bool all = true;
    for (std::string_view p : parts) {
      if (!parse_unsigned(p, 255, true)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  // Without the colon rule a plain hex word such as cafe would pass. The colon form is judged by
  // its characters alone: ::1 passes, while a mapped address that also contains dots does not.
  if (text.find(':') == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ':' || is_hex(c); });
}

void record_enqueue_latency(SensorPlane& plane, std::uint64_t at_unix_ms) {
  saturating_inc(plane.latency.samples);
  const std::uint64_t now = velk::unix_now_ms();
  // A stamp equal to or ahead of the clock counts as under 1 ms. Returning here also keeps the
  // unsigned subtraction below from wrapping to a huge delay.
  if (at_unix_ms >= now) {
    saturating_inc(plane.latency.lt1ms);
    return;
  }
  const std::uint64_t d = now - at_unix_ms;
  if (d < 10) {
    saturating_inc(plane.latency.b1to10ms);
  } else if (d < 100) {
    saturating_inc(plane.latency.b10to100ms);
  } else {
    saturating_inc(plane.latency.ge100ms);
  }
}

bool enqueue_sense_event(SensorPlane& plane, SenseEvent event) {
  bool accepted = false;
  if (plane.queue.size() < plane.capacity) {
    record_enqueue_latency(plane, event.atUnixMs);
    plane.queue.push_back(std::move(event));
    saturating_inc(plane.enqueued);
    plane.highWater = std::max<std::uint64_t>(plane.highWater, plane.queue.size());
    accepted = true;
  } else if (plane.dropPolicy == DropPolicy::PreferDropLowestScore && !plane.queue.empty()) {
    // The empty check above covers capacity 0, where begin() would have nothing to point to. The
    // strict comparison in the loop keeps the first of equal scores, so the oldest of them gives
    // way.
    auto lowest = plane.queue.begin();
    for (auto it = plane.queue.begin(); it != plane.queue.end(); ++it) {
      if (it->score < lowest->score) lowest = it;
    }
    // A tie is refused: with 0.4, 0.3 and 0.3 queued, another 0.3 is dropped, while a 0.4 replaces
    // the first 0.3 and goes to the back. The size returns to where it was, so highWater needs no
    // update.
    if (event.score > lowest->score) {
      plane.queue.erase(lowest);
      saturating_inc(plane.displaced);
      saturating_inc(plane.dropped);
      record_enqueue_latency(plane, event.atUnixMs);
      plane.queue.push_back(std::move(event));
      saturating_inc(plane.enqueued);
      accepted = true;
    }
  }
  if (!accepted) {
    saturating_inc(plane.dropped);
    saturating_inc(plane.originAttribution.dropped);
    return false;
  }
  // event has been moved from by now, so its origin and kind are read from the stored one at the
  // back.
  const SenseEvent& e = plane.queue.back();
  OriginAttribution& o = plane.originAttribution;
  saturating_inc(o.accepted);
  switch (e.origin) {
    case SenseOrigin::WindowsEtw: saturating_inc(o.windowsEtw); break;
    case SenseOrigin::WindowsWfp: saturating_inc(o.windowsWfp); break;
    case SenseOrigin::WindowsAmsi: saturating_inc(o.windowsAmsi); break;
    case SenseOrigin::MacEs: saturating_inc(o.macEs); break;
    case SenseOrigin::MacNet: saturating_inc(o.macNet); break;
    case SenseOrigin::DegradedPoll: saturating_inc(o.degradedPoll); break;
  }
  if (e.kind() == SenseKind::SensorDegraded) saturating_inc(o.sensorDegradedKind);
  return true;
}

// Gives one event for each well-formed line: protocol, direction, local address, local port,
// remote address, remote port, pid, separated by white space. Blank lines, # comments and
// malformed lines are skipped without a report, so the result can be shorter than the input or
// empty.
std::vector<SenseEvent> parse_degraded_snapshot(std::string_view text) {
  std::vector<SenseEvent> out;
  for (std::string_view raw : split(text, '\n')) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> f;
    std::size_t i = 0;
    while (i < line.size() && f.size() < 7) {
      while (i < line.size() && is_space(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      if (i > start) f.push_back(line.substr(start, i - start));
    }
    if (f.size() < 7) continue;
    NetworkConnect n;
    if (equals_ignore_case(f[0], "tcp")) {
      n.protocol = 0;
    } else if (equals_ignore_case(f[0], "udp")) {
      n.protocol = 1;
    } else if (equals_ignore_case(f[0], "dns")) {
      n.protocol = 2;
    } else {
      continue;
    }
    if (equals_ignore_case(f[1], "in")) {
      n.direction = 0;
    } else if (equals_ignore_case(f[1], "out")) {
      n.direction = 1;
    } else if (equals_ignore_case(f[1], "local")) {
      n.direction = 2;
    } else {
      continue;
    }
    const auto local_port = parse_unsigned(f[3], UINT16_MAX, true);
    const auto remote_port = parse_unsigned(f[5], UINT16_MAX, false);
    const auto pid = parse_unsigned(f[6], UINT32_MAX, false);
    // One bad or out-of-range number drops the whole line, for example a remote port of 70000.
    if (!local_port || !remote_port || !pid) continue;
    n.localAddress = std::string(f[2]);
    n.remoteAddress = std::string(f[4]);
    n.localPort = static_cast<std::uint16_t>(*local_port);
    n.remotePort = static_cast<std::uint16_t>(*remote_port);
    n.pid = static_cast<std::uint32_t>(*pid);
    SenseEvent e = new_sense_event(std::move(n), SenseOrigin::DegradedPoll, SenseMode::Degraded);
    score_sense_event(e);
    // Has to follow scoring, which clears the reasons, and puts the tag in front of them.
    e.reasons.insert(e.reasons.begin(), "DEGRADED_SNAPSHOT");
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

NetworkConnect connect_payload(std::string remote, std::optional<std::string> host, std::uint32_t pid,
                               std::uint16_t local_port, std::uint16_t remote_port) {
  return {.localAddress = "10.0.0.2", .remoteAddress = std::move(remote), .remoteHost = std::move(host),
          .pid = pid, .localPort = local_port, .remotePort = remote_port, .protocol = 0, .direction = 1};
}

SenseEvent scored_fixture(SensePayload payload, SenseOrigin origin, SenseMode mode) {
  SenseEvent e = new_sense_event(std::move(payload), origin, mode);
  score_sense_event(e);
  return e;
}

}  // namespace

// An unknown id gives nullopt, which load_sense_lines takes as the sign to read its input as
// snapshot text. The extra tags go on after scored_fixture, because scoring clears the reasons.
std::optional<SenseEvent> fixture_event(std::string_view id) {
  if (id == "degraded_tcp_elevated") {
    SenseEvent e = scored_fixture(connect_payload("203.0.113.9", std::nullopt, 4242, 54321, 23),
                                  SenseOrigin::DegradedPoll, SenseMode::Degraded);
    add_reason(e, "DEGRADED_SNAPSHOT", false);
    return e;
  }
  if (id == "wfp_privilege_required_elevated") {
    SenseEvent e = scored_fixture(connect_payload("198.51.100.77", std::nullopt, 5150, 55111, 21),
                                  SenseOrigin::WindowsWfp, SenseMode::Degraded);
    add_reason(e, "PRIVILEGE_REQUIRED", true);
    add_reason(e, "DEGRADED_SNAPSHOT", false);
    return e;
  }
  if (id == "mac_es_entitlement_required_degraded") {
    SenseEvent e = scored_fixture(
        SensorDegraded{"macos_endpoint_security: ENTITLEMENT_REQUIRED \xE2\x80\x94 subscribe FFI not wired"},
        SenseOrigin::MacEs, SenseMode::Degraded);
    add_reason(e, "ENTITLEMENT_REQUIRED", true);
    return e;
  }
  if (id == "elevated_dns") {
    SenseEvent e = scored_fixture(DnsLookup{.qname = std::string(kFixtureDgaName), .recordType = "A",
                                            .answers = {"198.51.100.44"}, .extra = {}},
                                  SenseOrigin::DegradedPoll, SenseMode::Degraded);
    add_reason(e, "DEGRADED_SNAPSHOT", false);
    return e;
  }
  if (id == "blind_sensor_degraded") {
    SenseEvent e = scored_fixture(SensorDegraded{"blind_mode: observation path unavailable"},
                                  SenseOrigin::DegradedPoll, SenseMode::Blind);
    add_reason(e, "NOT_IMPLEMENTED", true);
    return e;
  }
  if (id == "clean_dns") {
    return scored_fixture(DnsLookup{.qname = std::string(kFixtureCleanDomain), .recordType = "A",
                                    .answers = {std::string(kFixturePublicIpv4)}, .extra = {}},
                          SenseOrigin::DegradedPoll, SenseMode::Degraded);
  }
  if (id == "native_tcp_clean") {
    // Port 443 ends network scoring early, so this event keeps score 0 and no reasons.
    return scored_fixture(
        connect_payload(std::string(kFixturePublicIpv4), std::string(kFixtureCleanDomain), 1001, 51234, 443),
        SenseOrigin::WindowsEtw, SenseMode::Native);
  }
  return std::nullopt;
}

std::vector<SenseEvent> default_fixture_events() {
  std::vector<SenseEvent> out;
  for (std::string_view id : {"degraded_tcp_elevated", "wfp_privilege_required_elevated",
                              "mac_es_entitlement_required_degraded", "elevated_dns", "blind_sensor_degraded"}) {
    // Dereferenced without a check, so each id in the list must be one that fixture_event knows.
    out.push_back(*fixture_event(id));
  }
  return out;
}

std::vector<HonestyFixture> honesty_fixtures() {
  // Every row goes through this helper, so none can set claimsAvailable to true. The ids have to
  // be kept in step with fixture_event by hand; clean_dns has no row here.
  auto row = [](const char* id, const char* tag, const char* origin, const char* mode, const char* detail) {
    return HonestyFixture{.id = id, .honestyTag = tag, .origin = origin, .mode = mode, .detail = detail,
                          .claimsAvailable = false};
  };
  return {
      row("degraded_tcp_elevated", "DEGRADED_AVAILABLE", "degraded_poll", "degraded",
          "degraded poll TCP elevated \xE2\x80\x94 explicit DEGRADED_SNAPSHOT; not native WFP/NE"),
      row("wfp_privilege_required_elevated", "PRIVILEGE_REQUIRED", "windows_wfp", "degraded",
          "WFP-origin label with PRIVILEGE_REQUIRED honesty \xE2\x80\x94 callout not live"),
      row("mac_es_entitlement_required_degraded", "ENTITLEMENT_REQUIRED", "mac_es", "degraded",
          "macOS ES SensorDegraded with ENTITLEMENT_REQUIRED \xE2\x80\x94 subscribe not wired"),
      row("blind_sensor_degraded", "NOT_IMPLEMENTED", "degraded_poll", "blind",
          "blind mode SensorDegraded \xE2\x80\x94 observation path unavailable"),
      row("elevated_dns", "DEGRADED_AVAILABLE", "degraded_poll", "degraded",
          "elevated DNS entropy fixture \xE2\x80\x94 advisory scorer only"),
      row("native_tcp_clean", "NOT_IMPLEMENTED", "windows_etw", "native",
          "native-mode clean TCP scaffolding \xE2\x80\x94 ETW subscribe still NOT_IMPLEMENTED"),
  };
}

std::vector<SenseEvent> load_sense_lines(std::string_view raw_lines) {
  const std::string_view t = trim(raw_lines);
  std::vector<SenseEvent> out;
  // The words fixtures and honesty and empty input load the same default set. Other text is tried
  // as a fixture id first and parsed as snapshot lines last.
  if (t.empty() || t == "fixtures" || t == "honesty") {
    out = default_fixture_events();
  } else if (auto one = fixture_event(t)) {
    out.push_back(std::move(*one));
  } else {
    out = parse_degraded_snapshot(t);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Replaces the creation time, so the same input gives the same stamps on each run: index 0
    // gets kSenseLinesEpochMs, index 2 gets two steps more.
    out[i].atUnixMs = kSenseLinesEpochMs + kSenseLinesStepMs * static_cast<std::uint64_t>(i);
  }
  return out;
}

std::string_view classify_score(float score) {
  // Lower bounds are inclusive: 0.35 is suspicious, 0.3 is informational.
  if (score >= 0.7F) return "advisory_elevated";
  if (score >= 0.35F) return "suspicious";
  return "informational";
}

ScoredEvent scored_event(SenseEvent event) {
  score_sense_event(event);
  // The 0.7 limit for advisoryElevated repeats the one in classify_score; change both together, or
  // the flag and the classification can disagree.
  return {.reasons = std::move(event.reasons), .origin = std::string(origin_name(event.origin)),
          .classification = std::string(classify_score(event.score)), .score = event.score,
          .advisoryElevated = event.score >= 0.7F};
}

void ingest_sense(engine::EngineState& state, ScoredEvent scored) {
  append_plane_telemetry(state, "ingest_sense");
  auto& recent = plane_state(state).recent;
  recent.push_back(std::move(scored));
  while (recent.size() > kRecentScoredLimit) recent.pop_front();
}

std::string scored_events_json(const std::vector<ScoredEvent>& events) {
  std::string out = "[";
  bool first = true;
  for (const ScoredEvent& e : events) {
    if (!first) out += ',';
    first = false;
    out += "{\"score\":" + format_f32(e.score);
    out += ",\"advisoryElevated\":";
    out += e.advisoryElevated ? "true" : "false";
    out += ",\"classification\":" + json_quote(e.classification);
    out += ",\"origin\":" + json_quote(e.origin);
    out += ",\"reasons\":[";
    for (std::size_t i = 0; i < e.reasons.size(); ++i) {
      if (i > 0) out += ',';
      out += json_quote(e.reasons[i]);
    }
    out += "]}";
  }
  out += ']';
  return out;
}

std::string poll_locked(engine::EngineState& state, std::uint32_t max) {
  // 0 is raised to 1 and anything above 64 is cut to 64, so one call does a bounded amount of work
  // under the lock.
  const std::size_t n = max == 0 ? 1 : std::min<std::uint32_t>(max, 64);
  SensorPlane& plane = plane_of(state);
  const std::size_t take = std::min(n, plane.queue.size());
  std::vector<ScoredEvent> items;
  items.reserve(take);
  // Scored and recorded under the same hold that removes them: an event is
  // either still queued or in the answer.
  for (std::size_t i = 0; i < take; ++i) {
    saturating_inc(plane.dequeued);
    // Moving out leaves an emptied entry in the queue, so nothing may read these slots until the
    // erase after the loop removes them together. Taking from the front hands out the oldest
    // first.
    ScoredEvent scored = scored_event(std::move(plane.queue[i]));
    items.push_back(scored);
    ingest_sense(state, std::move(scored));
  }
  plane.queue.erase(plane.queue.begin(), plane.queue.begin() + static_cast<std::ptrdiff_t>(take));
  return scored_events_json(items);
}

std::uint64_t ingest_degraded_locked(engine::EngineState& state, std::string_view raw_lines) {
  SensorPlane& plane = plane_of(state);
  std::uint64_t accepted = 0;
  // With the poll disabled the text is not even parsed: the plane goes Blind and the call returns
  // 0. The check on the lifecycle keeps repeated calls from filling the history, since
  // plane_transition records BlindMode each time.
  if (!plane.degradedEnabled) {
    push_degraded_reason(plane, DegradedReasonCode::BlindMode);
    if (plane.lifecycle != Lifecycle::Blind) {
      plane_transition(plane, Lifecycle::Blind, DegradedReasonCode::BlindMode,
                       "ingest_degraded_snapshot refused \xE2\x80\x94 degraded poll disabled");
    }
  } else {
    std::uint64_t refused = 0;
    for (SenseEvent& e : parse_degraded_snapshot(raw_lines)) {
      if (enqueue_sense_event(plane, std::move(e))) {
        ++accepted;
      } else {
        ++refused;
      }
    }
    if (refused > 0) {
      push_degraded_reason(plane, DegradedReasonCode::QueueBackPressure);
      const QueueStats s = queue_stats(plane);
      const std::string message = "ingest_degraded_snapshot dropped " + std::to_string(refused) +
                                  " events; pressure=" + std::string(pressure_word(s.pressure));
      (void)enqueue_sense_event(
          plane, new_sense_event(SensorDegraded{degraded_event_text(DegradedReasonCode::QueueBackPressure, message)},
                                 SenseOrigin::DegradedPoll, SenseMode::Degraded));
    }
    if (accepted > 0) {
      push_degraded_reason(plane, DegradedReasonCode::PollActive);
      const Lifecycle l = plane.lifecycle;
      // RunningNative is left alone, so degraded input does not downgrade a plane that is running
      // natively.
      if (l == Lifecycle::Stopped || l == Lifecycle::Starting || l == Lifecycle::Blind || l == Lifecycle::Failed) {
        plane_transition(plane, Lifecycle::RunningDegraded, DegradedReasonCode::PollActive,
                         "degraded poll accepted " + std::to_string(accepted) + " events");
      }
    }
  }
  append_plane_telemetry(state, "native_sensor_plane_ingest_degraded");
  return accepted;
}

// Applies from the next enqueue on; events already queued stay. The result is a JSON string with
// its quotes, such as "drop_incoming".
std::string set_drop_policy_locked(engine::EngineState& state, bool prefer_lowest_score) {
  SensorPlane& plane = plane_of(state);
  plane.dropPolicy = prefer_lowest_score ? DropPolicy::PreferDropLowestScore : DropPolicy::DropIncoming;
  append_plane_telemetry(state, "native_sensor_plane_set_drop_policy");
  return json_quote(drop_policy_word(plane.dropPolicy));
}

// This and the two functions below add just the locking; code that already works under the engine
// lock calls the _locked form.
velk::Result<std::string> native_sensor_plane_poll(std::uint32_t max) {
  return with_locked_plane([&](engine::EngineState& s) { return poll_locked(s, max); });
}

velk::Result<std::uint64_t> native_sensor_plane_ingest_degraded(std::string_view raw_lines) {
  return with_locked_plane([&](engine::EngineState& s) { return ingest_degraded_locked(s, raw_lines); });
}

velk::Result<std::string> native_sensor_plane_set_drop_policy(bool prefer_lowest_score) {
  return with_locked_plane([&](engine::EngineState& s) { return set_drop_policy_locked(s, prefer_lowest_score); });
}

}  // namespace velk::sense

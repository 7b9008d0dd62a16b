// Fuzz entry: degraded snapshot text and sense lines from outside, scored,
// offered to the queue under both drop policies, polled, and written into
// the plane's status. Besides not crashing, every JSON text must parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vantrel/sense/queue.h"
#include "vantrel/sense/status.h"
#include "velk/base/json/parse.h"
#include "velk/base/text.h"

namespace {

void must_parse(const std::string& text) {
  if (!velk::json::parse(text).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::sense;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto events = parse_degraded_snapshot(text);
  auto loaded = load_sense_lines(text);
  (void)is_ip_literal(text);

  for (const DropPolicy policy : {DropPolicy::DropIncoming, DropPolicy::PreferDropLowestScore}) {
    velk::engine::EngineState state;  // no telemetry file: its lines are dropped
    SensorPlane& plane = plane_of(state);
    plane.dropPolicy = policy;
    plane.capacity = 4;  // small, so that both policies meet a full queue
    for (const auto* list : {&events, &loaded}) {
      for (SenseEvent e : *list) {
        score_sense_event(e);
        if (e.score < 0.0F || e.score > 1.0F) std::abort();
        (void)enqueue_sense_event(plane, std::move(e));
      }
    }
    (void)ingest_degraded_locked(state, text);
    if (plane.queue.size() > plane.capacity) std::abort();
    must_parse(write_plane_status_json(plane_status(plane)));
    must_parse(poll_locked(state, 3));
    must_parse(poll_locked(state, 64));
  }
  // The string writer: a well-formed text reads back as itself.
  if (velk::is_valid_utf8(text)) {
    auto back = velk::json::parse(json_quote(text));
    if (!back.ok() || !back->is_string() || back->as_string() != text) std::abort();
  }
  if (fnv1a64_hex(text).size() != 16) std::abort();
  // A dns lookup of the text itself.
  SenseEvent dns = new_sense_event(DnsLookup{.qname = std::string(text), .recordType = "A", .answers = {}, .extra = {}},
                                   SenseOrigin::DegradedPoll, SenseMode::Degraded);
  must_parse(scored_events_json({scored_event(std::move(dns))}));
  return 0;
}

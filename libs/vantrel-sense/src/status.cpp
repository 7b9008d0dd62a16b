/*
 * Builds a point-in-time PlaneStatus from a SensorPlane, drives the plane through start, stop and
 * blind mode, and renders the results as JSON or as a digest. The native_sensor_plane functions go
 * through with_locked_plane to reach the shared plane; the _locked functions change it, copy a
 * status and then append telemetry. A start tries each adapter, turns the outcome into a session
 * plus a degraded event, queues the events and picks the final lifecycle. Evidence is derived from
 * the same status, with any Available truth replaced by NotImplemented, and feeds the runner stubs
 * and the export digest.
 */
#include "vantrel/sense/status.h"

#include <algorithm>
#include <limits>

#include "support/clock.h"
#include "vantrel/sense/queue.h"
#include "velk/base/bytes.h"

namespace velk::sense {

namespace {

// Flattens the session for reporting: of the nested row only the truth is kept, so the row's
// detail text reaches readers through the adapters list instead.
SessionView view_of(const AdapterSession& s) {
  return {.blockReason = s.blockReason, .backoffMs = s.backoffMs, .nextRetryUnixMs = s.nextRetryUnixMs,
          .retryCount = s.retryCount, .subscribeAttempted = s.subscribeAttempted, .id = s.id, .gate = s.gate,
          .state = s.state, .truth = s.row.truth};
}

std::vector<std::string> code_words(const std::vector<DegradedReasonCode>& codes) {
  std::vector<std::string> out;
  for (DegradedReasonCode c : codes) out.emplace_back(reason_word(c));
  return out;
}

}  // namespace

// Takes the plane as const and fills gaps only in the copy, so asking for status never populates
// the plane. The evidence block is assembled last because it copies fields already set on s.
PlaneStatus plane_status(const SensorPlane& plane) {
  PlaneStatus s;
  s.adapters = plane.adapters;
  // Adapters and sessions fall back to the fixed data independently. A plane holding one adapter
  // row and no sessions therefore reports one adapter but a session for every id in kAdapters.
  if (s.adapters.empty()) {
    for (AdapterId id : kAdapters) s.adapters.push_back(adapter_truth_row(id));
  }
  if (plane.sessions.empty()) {
    for (AdapterId id : kAdapters) s.sessions.push_back(view_of(adapter_session(id)));
  } else {
    for (const AdapterSession& a : plane.sessions) s.sessions.push_back(view_of(a));
  }
  // Readiness is looked up by adapter id, not from plane.adapters, so a row changed during start
  // does not alter the checklist shown here.
  for (AdapterId id : kAdapters) s.readiness.push_back(readiness_checklist(id));
  s.degradedReasonCodes = code_words(plane.degradedReasonCodes);
  s.elevationHint = elevation_hint();
  s.entitlementHints = {entitlement_hint(kEndpointSecurityKey), entitlement_hint(kNetworkExtensionKey)};
  s.healthHistory.assign(plane.transitions.begin(), plane.transitions.end());
  s.pressureHistory.assign(plane.pressureHistory.begin(), plane.pressureHistory.end());
  s.lastError = plane.lastError;
  s.lastTransition = plane.lastTransition;
  s.queue = queue_stats(plane);
  s.transitionCount = plane.transitionCount;
  s.originAttribution = plane.originAttribution;
  s.advisoryOnly = true;
  s.autonomousContainment = false;
  s.degradedEnabled = plane.degradedEnabled;
  s.lifecycle = plane.lifecycle;

  ValidationEvidence& e = s.validationEvidence;
  // The loop variable is a deliberate copy: the downgrade from Available must reach only the
  // evidence matrix, while s.adapters keeps the truth stored in the plane. Iterating by reference
  // would rewrite both.
  for (AdapterTruthRow row : s.adapters) {
    if (row.truth == CapabilityTruth::Available) row.truth = CapabilityTruth::NotImplemented;
    e.capabilityMatrix.push_back(std::move(row));
  }
  e.elevation = s.elevationHint;
  e.entitlements = s.entitlementHints;
  e.readiness = s.readiness;
  e.sessions = s.sessions;
  e.degradedReasonCodes = s.degradedReasonCodes;
  e.queue = s.queue;
  // Capture time is read on each call, so two evidence blocks of an unchanged plane can differ
  // here. The export text leaves this field out for that reason to stay comparable.
  e.capturedAtUnixMs = velk::unix_now_ms();
  e.enqueueLatency = s.queue.latency;
  e.dropPolicy = plane.dropPolicy;
  e.claimsAvailable = false;
  e.advisoryOnly = true;
  e.autonomousContainment = false;
  e.lifecycle = plane.lifecycle;
  return s;
}

// Computes the whole status and keeps one part of it. The status is a temporary, so its evidence
// can be moved out rather than copied.
ValidationEvidence plane_validation_evidence(const SensorPlane& plane) {
  return std::move(plane_status(plane).validationEvidence);
}

// ---- JSON ----

namespace {

const char* boolean(bool b) { return b ? "true" : "false"; }

// Unknown becomes JSON null, which keeps "not determined" distinct from a definite false. The
// return after the switch gives a value outside the enumerators the same null.
const char* tri(TriState t) {
  switch (t) {
    case TriState::False: return "false";
    case TriState::True: return "true";
    case TriState::Unknown: return "null";
  }
  return "null";
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// Each entry is quoted on its own and commas go before every entry but the first, so an empty list
// gives [] and two entries give ["a","b"].
std::string texts(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += json_quote(list[i]);
  }
  return out + "]";
}

// The callback must return one complete JSON value, since its text is inserted unquoted. Named
// writers such as row_json and local lambdas both fit; an empty list gives [].
template <class T, class F>
std::string array(const std::vector<T>& list, F&& one) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += one(list[i]);
  }
  return out + "]";
}

std::string latency_json(const EnqueueLatency& l) {
  return "{\"samples\":" + num(l.samples) + ",\"lt1ms\":" + num(l.lt1ms) + ",\"b1to10ms\":" + num(l.b1to10ms) +
         ",\"b10to100ms\":" + num(l.b10to100ms) + ",\"ge100ms\":" + num(l.ge100ms) + "}";
}

std::string queue_json(const QueueStats& q) {
  return "{\"capacity\":" + num(q.capacity) + ",\"depth\":" + num(q.depth) + ",\"enqueued\":" + num(q.enqueued) +
         ",\"dequeued\":" + num(q.dequeued) + ",\"dropped\":" + num(q.dropped) + ",\"displaced\":" + num(q.displaced) +
         ",\"highWater\":" + num(q.highWater) + ",\"pressure\":" + json_quote(pressure_word(q.pressure)) +
         ",\"dropPolicy\":" + json_quote(drop_policy_word(q.dropPolicy)) +
         ",\"enqueueLatency\":" + latency_json(q.latency) + "}";
}

std::string transition_json(const Transition& t) {
  return "{\"from\":" + json_quote(lifecycle_word(t.from)) + ",\"to\":" + json_quote(lifecycle_word(t.to)) +
         ",\"reasonCode\":" + json_quote(t.reasonCode) + ",\"detail\":" + json_quote(t.detail) +
         ",\"atUnixMs\":" + num(t.atUnixMs) + "}";
}

std::string elevation_json(const ElevationHint& h) {
  return "{\"status\":" + json_quote(hint_status_word(h.status)) + ",\"elevated\":" + tri(h.elevated) +
         ",\"reasonCode\":" + json_quote(h.reasonCode) + ",\"detail\":" + json_quote(h.detail) +
         ",\"requiredFor\":" + texts(h.requiredFor) + "}";
}

std::string entitlement_json(const EntitlementHint& h) {
  return "{\"status\":" + json_quote(hint_status_word(h.status)) + ",\"key\":" + json_quote(h.key) +
         ",\"present\":" + tri(h.present) + ",\"reasonCode\":" + json_quote(h.reasonCode) +
         ",\"detail\":" + json_quote(h.detail) + ",\"requiredFor\":" + texts(h.requiredFor) + "}";
}

std::string row_json(const AdapterTruthRow& r) {
  return "{\"id\":" + json_quote(adapter_word(r.id)) + ",\"truth\":" + json_quote(truth_word(r.truth)) +
         ",\"detail\":" + json_quote(r.detail) + "}";
}

std::string session_json(const SessionView& s) {
  return "{\"id\":" + json_quote(adapter_word(s.id)) + ",\"state\":" + json_quote(session_state_word(s.state)) +
         ",\"gate\":" + json_quote(gate_word(s.gate)) + ",\"truth\":" + json_quote(truth_word(s.truth)) +
         ",\"subscribeAttempted\":" + boolean(s.subscribeAttempted) + ",\"blockReason\":" + json_quote(s.blockReason) +
         ",\"retryCount\":" + num(s.retryCount) + ",\"backoffMs\":" + num(s.backoffMs) +
         ",\"nextRetryUnixMs\":" + num(s.nextRetryUnixMs) + "}";
}

// The items are nested through array with a local lambda, because a readiness item is written
// nowhere else.
std::string checklist_json(const ReadinessChecklist& c) {
  return "{\"id\":" + json_quote(adapter_word(c.id)) + ",\"overallTruth\":" + json_quote(truth_word(c.overallTruth)) +
         ",\"blocksSubscribe\":" + boolean(c.blocksSubscribe) + ",\"items\":" +
         array(c.items,
               [](const ReadinessItem& i) {
                 return "{\"code\":" + json_quote(i.code) +
                        ",\"status\":" + json_quote(readiness_status_word(i.status)) +
                        ",\"detail\":" + json_quote(i.detail) + "}";
               }) +
         "}";
}

// Short form used inside the status document. Elevation, entitlements, readiness, sessions, reason
// codes and queue are omitted because write_plane_status_json already writes them at the top
// level. The flags come from the struct, unlike in validation_evidence_json, where they are
// literals.
std::string evidence_object_json(const ValidationEvidence& e) {
  return "{\"schema\":" + json_quote(e.schema) + ",\"capturedAtUnixMs\":" + num(e.capturedAtUnixMs) +
         ",\"hostPlatform\":" + json_quote(e.hostPlatform) + ",\"lifecycle\":" + json_quote(lifecycle_word(e.lifecycle)) +
         ",\"claimsAvailable\":" + boolean(e.claimsAvailable) + ",\"advisoryOnly\":" + boolean(e.advisoryOnly) +
         ",\"autonomousContainment\":" + boolean(e.autonomousContainment) +
         ",\"dropPolicy\":" + json_quote(drop_policy_word(e.dropPolicy)) +
         ",\"capabilityMatrix\":" + array(e.capabilityMatrix, row_json) +
         ",\"enqueueLatency\":" + latency_json(e.enqueueLatency) + "}";
}

std::string pressure_json(const PressureSample& p) {
  return "{\"atUnixMs\":" + num(p.atUnixMs) + ",\"pressure\":" + json_quote(pressure_word(p.pressure)) +
         ",\"depth\":" + num(p.depth) + ",\"highWater\":" + num(p.highWater) + ",\"dropped\":" + num(p.dropped) + "}";
}

std::string origin_json(const OriginAttribution& o) {
  return "{\"windowsEtw\":" + num(o.windowsEtw) + ",\"windowsWfp\":" + num(o.windowsWfp) +
         ",\"windowsAmsi\":" + num(o.windowsAmsi) + ",\"macEs\":" + num(o.macEs) + ",\"macNet\":" + num(o.macNet) +
         ",\"degradedPoll\":" + num(o.degradedPoll) + ",\"sensorDegradedKind\":" + num(o.sensorDegradedKind) +
         ",\"accepted\":" + num(o.accepted) + ",\"dropped\":" + num(o.dropped) + "}";
}

}  // namespace

// Keys are appended in a fixed order, and absent optionals are written as null rather than
// dropped, so the set of keys stays the same for every status.
std::string write_plane_status_json(const PlaneStatus& s) {
  std::string out = "{\"lifecycle\":" + json_quote(lifecycle_word(s.lifecycle));
  // The wrapping std::string is required: a literal and the const char* from boolean are both
  // pointers and cannot be joined with +.
  out += ",\"advisoryOnly\":" + std::string(boolean(s.advisoryOnly));
  out += ",\"autonomousContainment\":" + std::string(boolean(s.autonomousContainment));
  out += ",\"degradedEnabled\":" + std::string(boolean(s.degradedEnabled));
  out += ",\"lastError\":" + (s.lastError ? json_quote(*s.lastError) : std::string("null"));
  out += ",\"transitionCount\":" + num(s.transitionCount);
  out += ",\"lastTransition\":" + (s.lastTransition ? transition_json(*s.lastTransition) : std::string("null"));
  out += ",\"degradedReasonCodes\":" + texts(s.degradedReasonCodes);
  out += ",\"queue\":" + queue_json(s.queue);
  out += ",\"elevationHint\":" + elevation_json(s.elevationHint);
  out += ",\"entitlementHints\":" + array(s.entitlementHints, entitlement_json);
  out += ",\"adapters\":" + array(s.adapters, row_json);
  out += ",\"sessions\":" + array(s.sessions, session_json);
  out += ",\"readiness\":" + array(s.readiness, checklist_json);
  out += ",\"validationEvidence\":" + evidence_object_json(s.validationEvidence);
  out += ",\"healthHistory\":" + array(s.healthHistory, transition_json);
  out += ",\"pressureHistory\":" + array(s.pressureHistory, pressure_json);
  out += ",\"originAttribution\":" + origin_json(s.originAttribution);
  out += "}";
  return out;
}

// ---- lifecycle ----

std::pair<AdapterSession, SenseEvent> adapter_start_step(const AdapterTruthRow& row) {
  // Taken from the row as passed in, before the truth may be rewritten below. A DegradedAvailable
  // row thus still reports readiness_truth=DEGRADED_AVAILABLE in its block reason although its
  // session ends as NotImplemented.
  const ReadinessChecklist checklist = readiness_checklist(row);
  AdapterSession s = adapter_session(row);
  // Set before the gate is examined, so a session stopped by its gate also counts as attempted.
  s.subscribeAttempted = true;
  // Two different refusals: a gate that was closed from the start gives GateBlocked and keeps its
  // reason, while an open gate gets as far as the skeleton and ends Failed with gate, truth,
  // detail and reason all rewritten together.
  if (s.gate != SessionGate::OpenForSkeleton) {
    s.state = SessionState::GateBlocked;
  } else {
    const std::string word(adapter_word(s.id));
    s.gate = SessionGate::FfiNotWired;
    s.row.truth = CapabilityTruth::NotImplemented;
    s.row.detail = word + " \xE2\x80\x94 subscribe skeleton reached; native FFI not wired on " + std::string(kHostPlatform);
    s.blockReason = "subscribe_skeleton id=" + word +
                    " gate=FFI_NOT_WIRED truth=NOT_IMPLEMENTED \xE2\x80\x94 refusing AVAILABLE claim";
    s.state = SessionState::Failed;
  }
  // The counter stops at the 32-bit maximum instead of wrapping to 0, which would look like a
  // session that was never tried.
  if (s.retryCount != std::numeric_limits<std::uint32_t>::max()) ++s.retryCount;
  // Zero means no backoff has been set yet and becomes 250 ms. Later values double up to a ceiling
  // of 30000: 250 gives 500, 8000 gives 16000, and 16000 gives 30000. Testing for 15000 first also
  // means a huge value is never multiplied, so the product cannot overflow.
  if (s.backoffMs == 0) {
    s.backoffMs = 250;
  } else {
    s.backoffMs = s.backoffMs >= 15000 ? 30000 : std::min<std::uint64_t>(s.backoffMs * 2, 30000);
  }
  const std::uint64_t now = velk::unix_now_ms();
  s.nextRetryUnixMs = velk::bin::sat_add(now, s.backoffMs);
  // Last guard on the truth: whichever branch ran above, no session leaves here as Available. It
  // must come before gate_reason_code, or the event would name the gate that was replaced.
  if (s.row.truth == CapabilityTruth::Available) {
    s.row.truth = CapabilityTruth::NotImplemented;
    s.gate = SessionGate::FfiNotWired;
  }
  // The suffix has to be added before the event is built, because the event text embeds
  // blockReason. It extends the reason, as in "... | readiness_truth=NOT_IMPLEMENTED
  // readiness_items=4".
  if (checklist.blocksSubscribe) {
    s.blockReason += " | readiness_truth=" + std::string(truth_word(checklist.overallTruth)) +
                     " readiness_items=" + std::to_string(checklist.items.size());
  }
  const DegradedReasonCode code = gate_reason_code(s.gate);
  SenseEvent e = new_sense_event(SensorDegraded{degraded_event_text(code, s.blockReason)}, adapter_origin(s.id),
                                 SenseMode::Degraded);
  score_sense_event(e);
  // Inserted at the front after scoring, so the gate's reason word comes first and whatever the
  // scorer added follows it.
  e.reasons.insert(e.reasons.begin(), std::string(reason_word(code)));
  return {std::move(s), std::move(e)};
}

// Expects to run inside with_locked_plane, as it rewrites several plane fields in sequence.
// Adapters and sessions are rebuilt from the fixed rows on every start, so retry counts and
// backoff of an earlier run do not carry over.
PlaneStatus start_locked(engine::EngineState& state) {
  SensorPlane& plane = plane_of(state);
  plane_transition(plane, Lifecycle::Starting, DegradedReasonCode::LifecycleTransition, "start_native begin");
  // Results of the previous run are dropped before new ones are collected; otherwise the appended
  // rows would pile up and old reason codes would mix with the current ones.
  plane.lastError.reset();
  plane.adapters.clear();
  plane.sessions.clear();
  plane.degradedReasonCodes.clear();

  // Sessions and events are gathered first and applied afterwards, so all gate reasons are
  // recorded on the plane before the first event is queued.
  std::vector<AdapterSession> sessions;
  std::vector<SenseEvent> events;
  for (AdapterId id : kAdapters) {
    auto [session, event] = adapter_start_step(adapter_truth_row(id));
    sessions.push_back(std::move(session));
    events.push_back(std::move(event));
  }
  bool native = false;
  bool degraded = false;
  for (const AdapterSession& s : sessions) {
    plane.adapters.push_back(s.row);
    push_degraded_reason(plane, gate_reason_code(s.gate));
    push_degraded_reason(plane, DegradedReasonCode::ReadinessBlocked);
    // All three conditions must hold for a session to count as native. adapter_start_step replaces
    // both an Available truth and an open gate before returning, so the sessions it produces take
    // the degraded branch.
    if (s.state == SessionState::SubscribeSkeleton && s.row.truth == CapabilityTruth::Available &&
        s.gate == SessionGate::OpenForSkeleton) {
      native = true;
    } else {
      degraded = true;
    }
    // The gate alone is not enough. A row whose gate is FfiNotWired from the beginning ends
    // GateBlocked and skips this reason; it applies to sessions that got past an open gate and
    // then Failed.
    if ((s.state == SessionState::SubscribeSkeleton || s.state == SessionState::Failed) &&
        s.gate == SessionGate::FfiNotWired) {
      push_degraded_reason(plane, DegradedReasonCode::SubscribeSkeletonBlocked);
    }
  }
  std::uint64_t refused = 0;
  for (SenseEvent& e : events) {
    if (!enqueue_sense_event(plane, std::move(e))) ++refused;
  }
  // Refusals are summed into one extra event instead of one per loss: two refusals give
  // "start_native dropped 2 SensorDegraded events under back-pressure". That event enters the same
  // queue and may be refused too, so its result is ignored; the reason code on the plane still
  // records the condition.
  if (refused > 0) {
    push_degraded_reason(plane, DegradedReasonCode::QueueBackPressure);
    const std::string message =
        "start_native dropped " + std::to_string(refused) + " SensorDegraded events under back-pressure";
    (void)enqueue_sense_event(
        plane, new_sense_event(SensorDegraded{degraded_event_text(DegradedReasonCode::QueueBackPressure, message)},
                               SenseOrigin::DegradedPoll, SenseMode::Degraded));
  }
  // Counted before the move on the next line, since the moved-from vector can no longer be relied
  // on for its size.
  const std::size_t processed = sessions.size();
  plane.sessions = std::move(sessions);

  // Failed stands when there was neither a native nor a degraded session, that is, no adapters at
  // all. One degraded session is enough to rule out RunningNative; after that degradedEnabled
  // decides. With native=false and degraded=true, the flag on gives RunningDegraded and the flag
  // off gives Blind.
  Lifecycle to = Lifecycle::Failed;
  DegradedReasonCode reason = DegradedReasonCode::LifecycleTransition;
  if (native && !degraded) {
    to = Lifecycle::RunningNative;
  } else if (degraded && plane.degradedEnabled) {
    to = Lifecycle::RunningDegraded;
  } else if (degraded) {
    to = Lifecycle::Blind;
    reason = DegradedReasonCode::BlindMode;
  }
  const std::string detail = std::string("start_native complete native=") + boolean(native) +
                             " degraded=" + boolean(degraded) + " degraded_enabled=" + boolean(plane.degradedEnabled) +
                             " adapters=" + std::to_string(processed);
  plane_transition(plane, to, reason, detail);
  // Branches on the lifecycle stored in the plane rather than on the local choice, so the blind
  // event and the error text follow the state that readers will see.
  if (plane.lifecycle == Lifecycle::Blind) {
    push_degraded_reason(plane, DegradedReasonCode::BlindMode);
    (void)enqueue_sense_event(
        plane, new_sense_event(SensorDegraded{degraded_event_text(DegradedReasonCode::BlindMode,
                                                                  "all native adapters blocked; degraded poll disabled")},
                               SenseOrigin::DegradedPoll, SenseMode::Blind));
    plane.lastError = "blind mode \xE2\x80\x94 native blocked, degraded disabled";
  } else if (plane.lifecycle == Lifecycle::Failed) {
    plane.lastError = "no adapters started";
  }
  // Copied only after the last event and lastError are in place, so the returned queue figures and
  // error match this start. Telemetry is appended after the copy.
  PlaneStatus status = plane_status(plane);
  append_plane_telemetry(state, "native_sensor_plane_start");
  return status;
}

// Leaves the queue, adapter rows and reason codes as they are, so pending events can still be
// drained and the last run stays readable. If the plane was never started there are no sessions to
// close, and the status shows the default ones.
PlaneStatus stop_locked(engine::EngineState& state) {
  SensorPlane& plane = plane_of(state);
  plane.lastError.reset();
  for (AdapterSession& s : plane.sessions) s.state = SessionState::Closed;
  plane_transition(plane, Lifecycle::Stopped, DegradedReasonCode::LifecycleTransition,
                   "stop \xE2\x80\x94 queue retained for final drain");
  PlaneStatus status = plane_status(plane);
  append_plane_telemetry(state, "native_sensor_plane_stop");
  return status;
}

// Sessions and adapter rows are left untouched; only the mode, reason, error and queue change.
PlaneStatus enter_blind_locked(engine::EngineState& state) {
  SensorPlane& plane = plane_of(state);
  // The flag stays off after this call, so a later start with blocked adapters ends in Blind again
  // until set_degraded_enabled_locked turns it back on.
  plane.degradedEnabled = false;
  push_degraded_reason(plane, DegradedReasonCode::BlindMode);
  plane_transition(plane, Lifecycle::Blind, DegradedReasonCode::BlindMode,
                   "enter_blind_mode \xE2\x80\x94 native blocked path; degraded poll disabled");
  (void)enqueue_sense_event(
      plane, new_sense_event(SensorDegraded{degraded_event_text(DegradedReasonCode::BlindMode, "explicit blind mode entered")},
                             SenseOrigin::DegradedPoll, SenseMode::Blind));
  plane.lastError = "blind mode";
  PlaneStatus status = plane_status(plane);
  append_plane_telemetry(state, "native_sensor_plane_enter_blind");
  return status;
}

// Changes the flag only. The lifecycle does not move, so a running plane keeps its state and the
// new value is weighed at the next start.
void set_degraded_enabled_locked(engine::EngineState& state, bool enabled) {
  plane_of(state).degradedEnabled = enabled;
  append_plane_telemetry(state, "native_sensor_plane_set_degraded_enabled");
}

namespace {

// Errors pass through unchanged. Because the argument is an already finished result, the JSON is
// formatted after with_locked_plane has returned and works on the copied status alone.
velk::Result<std::string> status_json_of(velk::Result<PlaneStatus> status) {
  if (!status) return velk::err(status.error());
  return write_plane_status_json(*status);
}

}  // namespace

velk::Result<std::string> native_sensor_plane_status_snapshot() {
  return status_json_of(with_locked_plane([](engine::EngineState& s) { return plane_status(plane_of(s)); }));
}

velk::Result<std::string> native_sensor_plane_status() { return native_sensor_plane_status_snapshot(); }
velk::Result<std::string> native_sensor_plane_start() { return status_json_of(with_locked_plane(start_locked)); }
velk::Result<std::string> native_sensor_plane_stop() { return status_json_of(with_locked_plane(stop_locked)); }
velk::Result<std::string> native_sensor_plane_enter_blind() {
  return status_json_of(with_locked_plane(enter_blind_locked));
}

// The lambda returns true only to give with_locked_plane a value to wrap. The status comes from a
// second with_locked_plane call, made only if the first succeeded.
velk::Result<std::string> native_sensor_plane_set_degraded_enabled(bool enabled) {
  auto done = with_locked_plane([&](engine::EngineState& s) {
    set_degraded_enabled_locked(s, enabled);
    return true;
  });
  if (!done) return velk::err(done.error());
  return native_sensor_plane_status_snapshot();
}

// ---- validation evidence, runner stubs, export digest ----

std::string_view runner_host_word(RunnerHost h) {
  switch (h) {
    case RunnerHost::Windows: return "windows";
    case RunnerHost::Macos: return "macos";
    case RunnerHost::Linux: return "linux";
  }
  return "windows";
}

// Produces one stub per requested host, in the given order. Every stub carries evidence of this
// same plane and this build's hostPlatform; runnerHost and activeOnThisBinary are what tell them
// apart.
std::vector<RunnerStub> build_runner_stubs(const SensorPlane& plane, const std::vector<RunnerHost>& hosts) {
  std::vector<RunnerStub> out;
  for (RunnerHost h : hosts) {
    const bool active = h == kBuildRunnerHost;
    // Evidence is rebuilt for each stub, so capture times may differ slightly between stubs.
    // Designated initialisers must follow the member order of RunnerStub, so reordering the struct
    // means reordering this list.
    out.push_back({.evidence = plane_validation_evidence(plane),
                   .schema = "cvg13.nsp.platform_validation_runner.v1",
                   .hostPlatform = std::string(kHostPlatform),
                   .note = active ? "active cfg host runner stub \xE2\x80\x94 evidence capture only; claims_available=false"
                                  : "cross-host documentary stub \xE2\x80\x94 not executing probes for this OS; "
                                    "claims_available=false",
                   .activeOnThisBinary = active,
                   .claimsAvailable = false,
                   .stubOnly = true,
                   .runnerHost = h});
  }
  return out;
}

// Standalone form of the evidence. The three flags are fixed text, so a changed struct cannot
// alter them here, and sessions are cut down to their retry data and truth under sessionRetry.
std::string validation_evidence_json(const ValidationEvidence& e) {
  std::string out = "{\"schema\":" + json_quote(e.schema) + ",\"capturedAtUnixMs\":" + num(e.capturedAtUnixMs) +
                    ",\"hostPlatform\":" + json_quote(e.hostPlatform) +
                    ",\"lifecycle\":" + json_quote(lifecycle_word(e.lifecycle)) +
                    ",\"claimsAvailable\":false,\"advisoryOnly\":true,\"autonomousContainment\":false" +
                    ",\"dropPolicy\":" + json_quote(drop_policy_word(e.dropPolicy)) +
                    ",\"capabilityMatrix\":" + array(e.capabilityMatrix, row_json) + ",\"sessionRetry\":" +
                    array(e.sessions, [](const SessionView& s) {
                      return "{\"id\":" + json_quote(adapter_word(s.id)) + ",\"retryCount\":" + num(s.retryCount) +
                             ",\"backoffMs\":" + num(s.backoffMs) + ",\"truth\":" + json_quote(truth_word(s.truth)) +
                             "}";
                    }) +
                    "}";
  return out;
}

// Only one flag of the nested evidence is written, as evidenceClaimsAvailable, beside the literal
// claimsAvailable of the stub itself.
std::string platform_validation_json(const std::vector<RunnerStub>& stubs) {
  return array(stubs, [](const RunnerStub& s) {
    return "{\"schema\":" + json_quote(s.schema) + ",\"runnerHost\":" + json_quote(runner_host_word(s.runnerHost)) +
           ",\"hostPlatform\":" + json_quote(s.hostPlatform) +
           ",\"activeOnThisBinary\":" + boolean(s.activeOnThisBinary) + ",\"claimsAvailable\":false" +
           ",\"stubOnly\":" + boolean(s.stubOnly) + ",\"note\":" + json_quote(s.note) +
           ",\"evidenceClaimsAvailable\":" + boolean(s.evidence.claimsAvailable) + "}";
  });
}

namespace {

// Takes the list by value so that sorting never disturbs the caller's order. Sorting makes the
// text independent of input order: {b, a} and {a, b} both give "a;b" with a semicolon separator.
std::string sorted_joined(std::vector<std::string> items, std::string_view sep) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Starts from the degraded poll's label, so the result is never empty. The sort has to precede
// std::unique, which removes adjacent duplicates only: two NOT_IMPLEMENTED rows give
// DEGRADED_AVAILABLE and NOT_IMPLEMENTED.
std::vector<std::string> truth_labels(const ValidationEvidence& e) {
  std::vector<std::string> labels{"DEGRADED_AVAILABLE"};
  for (const AdapterTruthRow& r : e.capabilityMatrix) labels.emplace_back(truth_word(r.truth));
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

}  // namespace

// Canonical text behind the digest. Timestamps, backoff and detail strings are left out and the
// lists are sorted, so an unchanged state yields the same text at any moment. The retry count is
// included and does change it. Rewording a label, separator or line order changes every digest.
std::string evidence_export_text(const ValidationEvidence& e, const std::vector<RunnerStub>& stubs) {
  std::vector<std::string> entitlements;
  for (const EntitlementHint& h : e.entitlements) {
    entitlements.push_back(h.key + ":" + std::string(hint_status_word(h.status)) + ":" + h.reasonCode);
  }
  std::vector<std::string> matrix;
  for (const AdapterTruthRow& r : e.capabilityMatrix) {
    matrix.push_back(std::string(adapter_word(r.id)) + ":" + std::string(truth_word(r.truth)));
  }
  std::vector<std::string> sessions;
  for (const SessionView& s : e.sessions) {
    sessions.push_back(std::string(adapter_word(s.id)) + ":" + std::string(truth_word(s.truth)) + ":" +
                       std::string(session_state_word(s.state)) + ":" + std::string(gate_word(s.gate)) + ":" +
                       std::to_string(s.retryCount));
  }
  std::vector<std::string> runners;
  for (const RunnerStub& r : stubs) {
    runners.push_back(std::string(runner_host_word(r.runnerHost)) + ":" + boolean(r.activeOnThisBinary) + ":" +
                      boolean(r.claimsAvailable) + ":" + boolean(r.stubOnly));
  }
  // One key=value entry per line, joined below with newlines between entries and none at the end.
  const std::string lines[] = {
      "schema=" + e.schema,
      "host=" + e.hostPlatform,
      "lifecycle=" + std::string(lifecycle_word(e.lifecycle)),
      std::string("claims_available=") + boolean(e.claimsAvailable),
      std::string("advisory_only=") + boolean(e.advisoryOnly),
      std::string("autonomous_containment=") + boolean(e.autonomousContainment),
      "drop_policy=" + std::string(drop_policy_word(e.dropPolicy)),
      "elevation=" + std::string(hint_status_word(e.elevation.status)) + ":" + e.elevation.reasonCode,
      "entitlements=" + sorted_joined(std::move(entitlements), ";"),
      "matrix=" + sorted_joined(std::move(matrix), ";"),
      "degraded=" + sorted_joined(e.degradedReasonCodes, ","),
      "sessions=" + sorted_joined(std::move(sessions), ";"),
      "runners=" + sorted_joined(std::move(runners), ";"),
      "degraded_poll=DEGRADED_AVAILABLE",
  };
  std::string out;
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Hashes the canonical text and wraps the digest with counts and labels for readers. The export
// time appears only in this JSON, not in the hashed text, so repeated exports of one state share a
// digest.
std::string evidence_export_digest_json(const ValidationEvidence& e, const std::vector<RunnerStub>& stubs) {
  constexpr std::string_view kSchema = "cvg13.nsp.evidence_export_digest.v1";
  const std::string digest = fnv1a64_hex(evidence_export_text(e, stubs));
  const std::vector<std::string> labels = truth_labels(e);
  // Stays empty when no stub matches this build and is then written as null; with several matches
  // the first one wins.
  std::optional<std::string> active;
  for (const RunnerStub& r : stubs) {
    if (r.activeOnThisBinary) {
      active = std::string(runner_host_word(r.runnerHost));
      break;
    }
  }
  // True only if no matrix row is Available and neither the evidence nor a stub claims
  // availability. An empty matrix or stub list passes, as none_of is true for an empty range.
  const bool refuses =
      std::none_of(e.capabilityMatrix.begin(), e.capabilityMatrix.end(),
                   [](const AdapterTruthRow& r) { return r.truth == CapabilityTruth::Available; }) &&
      !e.claimsAvailable && std::none_of(stubs.begin(), stubs.end(), [](const RunnerStub& r) { return r.claimsAvailable; });
  const std::uint64_t exported = velk::unix_now_ms();
  const std::string lifecycle(lifecycle_word(e.lifecycle));
  std::string labels_joined;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) labels_joined += ',';
    labels_joined += labels[i];
  }
  const std::string summary = "nsp-digest schema=" + std::string(kSchema) + " host=" + e.hostPlatform +
                              " lifecycle=" + lifecycle + " digest=" + digest +
                              " matrix=" + std::to_string(e.capabilityMatrix.size()) +
                              " runners=" + std::to_string(stubs.size()) + " truths=[" + labels_joined +
                              "] claims_available=false";
  return "{\"schema\":" + json_quote(kSchema) + ",\"exportedAtUnixMs\":" + num(exported) +
         ",\"hostPlatform\":" + json_quote(e.hostPlatform) + ",\"lifecycle\":" + json_quote(lifecycle) +
         ",\"contentDigestHex\":" + json_quote(digest) + ",\"matrixRowCount\":" + num(e.capabilityMatrix.size()) +
         ",\"runnerStubCount\":" + num(stubs.size()) +
         ",\"activeRunnerHost\":" + (active ? json_quote(*active) : std::string("null")) +
         ",\"degradedReasonCount\":" + num(e.degradedReasonCodes.size()) + ",\"sessionCount\":" + num(e.sessions.size()) +
         ",\"dropPolicy\":" + json_quote(drop_policy_word(e.dropPolicy)) + ",\"truthLabels\":" + texts(labels) +
         ",\"matrixRefusesAvailable\":" + boolean(refuses) +
         ",\"claimsAvailable\":false,\"advisoryOnly\":true,\"autonomousContainment\":false" +
         ",\"summaryLine\":" + json_quote(summary) + "}";
}

namespace {
// This order is the order of the platform validation array. The digest sorts its runner entries,
// so reordering the list does not affect it, whereas adding or removing a host does.
const std::vector<RunnerHost> kRunnerHosts = {RunnerHost::Windows, RunnerHost::Macos, RunnerHost::Linux};
}  // namespace

velk::Result<std::string> native_sensor_plane_validation_evidence() {
  return with_locked_plane(
      [](engine::EngineState& s) { return validation_evidence_json(plane_validation_evidence(plane_of(s))); });
}

velk::Result<std::string> native_sensor_plane_platform_validation() {
  return with_locked_plane(
      [](engine::EngineState& s) { return platform_validation_json(build_runner_stubs(plane_of(s), kRunnerHosts)); });
}

// Evidence and stubs are built within a single with_locked_plane call, so the digest describes one
// plane state and not a mix of two.
velk::Result<std::string> native_sensor_plane_evidence_export_digest() {
  return with_locked_plane([](engine::EngineState& s) {
    const SensorPlane& plane = plane_of(s);
    return evidence_export_digest_json(plane_validation_evidence(plane), build_runner_stubs(plane, kRunnerHosts));
  });
}

}  // namespace velk::sense

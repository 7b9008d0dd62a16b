/*
 * Keeps one engine handle for the process behind a lock and supplies the helpers that read and
 * change the sensor plane held in that engine's state. A caller gets the handle from
 * sensor_plane_handle, passes it to lock_plane, and works on the EngineState for as long as it
 * keeps the guard. State changes go through plane_transition, which also samples the queue
 * statistics, so lifecycle history and pressure history grow together. The remaining functions
 * turn enums, text and floats into fixed spellings.
 */
#include "vantrel/sense/plane.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>

#include <velk/platform/file_ops.h>
#include <velk/platform/folders.h>

#include "support/clock.h"
#include "vantrel/engine/telemetry.h"
#include "velk/base/paths.h"

namespace velk::sense {

namespace fs = std::filesystem;

// The enum switches here have no default, so a compiler that checks them can point out an
// enumerator that was left out. The return after the switch covers a value outside the listed
// ones.
std::string_view lifecycle_word(Lifecycle l) {
  switch (l) {
    case Lifecycle::Stopped: return "stopped";
    case Lifecycle::Starting: return "starting";
    case Lifecycle::RunningNative: return "running_native";
    case Lifecycle::RunningDegraded: return "running_degraded";
    case Lifecycle::Blind: return "blind";
    case Lifecycle::Failed: return "failed";
  }
  return "stopped";
}

std::string_view pressure_word(Pressure p) {
  switch (p) {
    case Pressure::Ok: return "ok";
    case Pressure::Elevated: return "elevated";
    case Pressure::Critical: return "critical";
  }
  return "ok";
}

std::string_view drop_policy_word(DropPolicy p) {
  return p == DropPolicy::PreferDropLowestScore ? "prefer_drop_lowest_score" : "drop_incoming";
}

std::string_view reason_word(DegradedReasonCode c) {
  switch (c) {
    case DegradedReasonCode::PlatformRestricted: return "degraded_platform_restricted";
    case DegradedReasonCode::PrivilegeRequired: return "degraded_privilege_required";
    case DegradedReasonCode::EntitlementRequired: return "degraded_entitlement_required";
    case DegradedReasonCode::FfiNotWired: return "degraded_ffi_not_wired";
    case DegradedReasonCode::QueueBackPressure: return "degraded_queue_back_pressure";
    case DegradedReasonCode::LifecycleTransition: return "degraded_lifecycle_transition";
    case DegradedReasonCode::PollActive: return "degraded_poll_active";
    case DegradedReasonCode::SubscribeSkeletonBlocked: return "degraded_subscribe_skeleton_blocked";
    case DegradedReasonCode::ReadinessBlocked: return "degraded_readiness_blocked";
    case DegradedReasonCode::BlindMode: return "degraded_blind_mode";
  }
  return "degraded_lifecycle_transition";
}

DegradedReasonCode gate_reason_code(SessionGate g) {
  switch (g) {
    case SessionGate::OpenForSkeleton: return DegradedReasonCode::FfiNotWired;
    case SessionGate::PlatformRestricted: return DegradedReasonCode::PlatformRestricted;
    case SessionGate::PrivilegeRequired: return DegradedReasonCode::PrivilegeRequired;
    case SessionGate::EntitlementRequired: return DegradedReasonCode::EntitlementRequired;
    case SessionGate::FfiNotWired: return DegradedReasonCode::FfiNotWired;
  }
  return DegradedReasonCode::FfiNotWired;
}

std::string_view sense_mode_word(SenseMode m) {
  switch (m) {
    case SenseMode::Native: return "native";
    case SenseMode::Degraded: return "degraded";
    case SenseMode::Blind: return "blind";
  }
  return "degraded";
}

std::string_view origin_word(SenseOrigin o) {
  switch (o) {
    case SenseOrigin::WindowsEtw: return "windows_etw";
    case SenseOrigin::WindowsWfp: return "windows_wfp";
    case SenseOrigin::WindowsAmsi: return "windows_amsi";
    case SenseOrigin::MacEs: return "mac_es";
    case SenseOrigin::MacNet: return "mac_net";
    case SenseOrigin::DegradedPoll: return "degraded_poll";
  }
  return "degraded_poll";
}

// Second spelling of the origin, beside origin_word. scored_event puts this one into its result,
// so a change here changes the origin field that scored_events_json writes.
std::string_view origin_name(SenseOrigin o) {
  switch (o) {
    case SenseOrigin::WindowsEtw: return "WindowsEtw";
    case SenseOrigin::WindowsWfp: return "WindowsWfp";
    case SenseOrigin::WindowsAmsi: return "WindowsAmsi";
    case SenseOrigin::MacEs: return "MacEs";
    case SenseOrigin::MacNet: return "MacNet";
    case SenseOrigin::DegradedPoll: return "DegradedPoll";
  }
  return "DegradedPoll";
}

SenseOrigin adapter_origin(AdapterId id) {
  switch (id) {
    case AdapterId::WindowsEtw: return SenseOrigin::WindowsEtw;
    case AdapterId::WindowsAmsi: return SenseOrigin::WindowsAmsi;
    case AdapterId::WindowsWfp: return SenseOrigin::WindowsWfp;
    case AdapterId::MacosEndpointSecurity: return SenseOrigin::MacEs;
    case AdapterId::MacosNetworkExtension: return SenseOrigin::MacNet;
  }
  return SenseOrigin::DegradedPoll;
}

std::string_view sense_kind_word(SenseKind k) {
  switch (k) {
    case SenseKind::NetworkConnect: return "network_connect";
    case SenseKind::DnsLookup: return "dns_lookup";
    case SenseKind::SensorDegraded: return "sensor_degraded";
  }
  return "network_connect";
}

// ---- the process-wide slot ----

namespace {

// handle stays empty until the first successful open, and root records which folder it was opened
// for, so a different temp folder later on leads to a new open instead of a stale handle.
struct PlaneSlot {
  fs::path root;
  PlaneHandle handle;
};

// The slot is created on first use, which C++ makes thread-safe for local statics, and is not
// destroyed, so code that still runs during process exit finds a valid lock.
engine::EngineLock<PlaneSlot>& plane_slot() {
  static auto* const slot = new engine::EngineLock<PlaneSlot>();
  return *slot;
}

// Why `root` or a folder of its engine layout is not a private folder of
// this user, or nothing.
std::optional<std::string> state_folder_refusal(const fs::path& root, bool layout) {
  std::vector<fs::path> folders{root};
  if (layout) {
    for (const fs::path& f : {root / "data", root / "data" / "quarantine", root / "data" / "pen", root / "catalog",
                              root / "catalog" / "staves"}) {
      folders.push_back(f);
    }
  }
  for (const fs::path& f : folders) {
    std::string problem = platform::private_folder_problem(f);
    if (!problem.empty()) return "native sensor plane state folder refused: " + problem;
  }
  return std::nullopt;
}

}  // namespace

fs::path sensor_plane_folder() {
  return platform::folders().get(platform::KnownFolder::Temp) / utf8_path(kStateFolderName);
}

// The slot lock is held over the whole open, so two threads cannot open the same root side by
// side. The slot is written after the last check has passed; a failure on the way leaves the
// earlier contents in place and the next call starts over.
velk::Result<PlaneHandle> sensor_plane_handle() {
  const fs::path root = sensor_plane_folder();
  auto guard = plane_slot().lock();
  if (!guard) return velk::err("native sensor plane engine lock poisoned");
  PlaneSlot& slot = **guard;
  if (slot.handle && slot.root == root) return slot.handle;
  // The folder has a fixed name in a folder other users may share: it is
  // used only when it is a real folder of this user that nobody else can
  // write into, and the same holds for the engine layout made inside it.
  if (const std::error_code ec = platform::make_private_dir(root)) return velk::err(ec.message());
  if (auto refused = state_folder_refusal(root, false)) return velk::err(std::move(*refused));
  auto opened = engine::open_engine_root(root);
  if (!opened) return velk::err(engine::engine_error_display(opened.error()));
  // Second pass, now with layout set: the subfolders are made while the engine opens, so they
  // cannot be judged earlier. A refusal here drops the handle just opened without storing it.
  if (auto refused = state_folder_refusal(root, true)) return velk::err(std::move(*refused));
  slot.root = root;
  slot.handle = std::move(*opened);
  return slot.handle;
}

velk::Result<PlaneGuard> lock_plane(const PlaneHandle& handle) {
  auto guard = engine::lock_engine(*handle);
  if (!guard) return velk::err(engine::engine_error_display(guard.error()));
  return std::move(*guard);
}

// Creates the state on first use. The test and the assignment are separate steps, so call this
// with the engine locked; otherwise two threads could each create one, and one of them would be
// left with a reference to a destroyed object.
engine::SensorPlaneState& plane_state(engine::EngineState& state) {
  if (!state.sensor_plane) state.sensor_plane = std::make_shared<engine::SensorPlaneState>();
  return *state.sensor_plane;
}

void append_plane_telemetry(engine::EngineState& state, std::string_view text) {
  engine::telemetry_append(state.telemetry, engine::telemetry_api_event(text));
}

// ---- transitions and statistics ----

void plane_transition(SensorPlane& plane, Lifecycle to, DegradedReasonCode reason, std::string_view detail) {
  // Asking for the current state again does nothing, except with BlindMode as the reason, which is
  // recorded every time.
  if (to == plane.lifecycle && reason != DegradedReasonCode::BlindMode) return;
  const std::uint64_t now = velk::unix_now_ms();
  const Lifecycle from = plane.lifecycle;
  plane.lifecycle = to;
  Transition t{.detail = std::string(detail), .reasonCode = std::string(reason_word(reason)), .atUnixMs = now,
               .from = from, .to = to};
  // Copied before the move on the next line. lastTransition is also untouched by trimming, so it
  // stays filled even when historyCap is 0 and the list empties itself.
  plane.lastTransition = t;
  plane.transitions.push_back(std::move(t));
  while (plane.transitions.size() > plane.historyCap) plane.transitions.pop_front();
  saturating_inc(plane.transitionCount);
  const QueueStats s = queue_stats(plane);
  plane.pressureHistory.push_back({.atUnixMs = velk::unix_now_ms(), .depth = s.depth, .highWater = s.highWater,
                                   .dropped = s.dropped, .pressure = s.pressure});
  while (plane.pressureHistory.size() > plane.historyCap) plane.pressureHistory.pop_front();
}

void push_degraded_reason(SensorPlane& plane, DegradedReasonCode code) {
  for (DegradedReasonCode c : plane.degradedReasonCodes) {
    if (c == code) return;
  }
  plane.degradedReasonCodes.push_back(code);
}

std::string degraded_event_text(DegradedReasonCode code, std::string_view message) {
  std::string out(reason_word(code));
  out += '|';
  out += message;
  return out;
}

SenseEvent new_sense_event(SensePayload payload, SenseOrigin origin, SenseMode mode) {
  SenseEvent e;
  e.payload = std::move(payload);
  e.atUnixMs = velk::unix_now_ms();
  e.score = 0.0F;
  e.mode = mode;
  e.origin = origin;
  return e;
}

QueueStats queue_stats(const SensorPlane& plane) {
  QueueStats s;
  s.capacity = plane.capacity;
  s.depth = plane.queue.size();
  s.enqueued = plane.enqueued;
  s.dequeued = plane.dequeued;
  s.dropped = plane.dropped;
  s.displaced = plane.displaced;
  s.highWater = plane.highWater;
  s.latency = plane.latency;
  s.dropPolicy = plane.dropPolicy;
  // Zero capacity is caught first, which also guards the division below. dropped is a running
  // total that this code does not lower, so one lost event keeps the pressure at Critical even
  // after the queue has drained.
  if (s.capacity == 0 || s.dropped != 0) {
    s.pressure = Pressure::Critical;
  } else {
    // depth never exceeds the capacity, so the product cannot overflow for
    // any queue that fits in memory.
    const std::uint64_t percent = s.depth * 100 / s.capacity;
    // The division rounds down. With capacity 200, depth 99 gives 49 and Ok, 100 gives 50 and
    // Elevated, 180 gives 90 and Critical.
    s.pressure = percent >= 90 ? Pressure::Critical : percent >= 50 ? Pressure::Elevated : Pressure::Ok;
  }
  return s;
}

// ---- text ----

std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    // Without the cast a UTF-8 byte above 0x7F could be a negative char and land in the control
    // branch. Such bytes are copied as they are, so the output is valid JSON when the input is
    // valid UTF-8.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// 64-bit FNV-1a: XOR the byte, then multiply, with unsigned wraparound taking the product modulo
// 2^64. Swapping the two steps gives different hashes. Empty text returns the start value
// cbf29ce484222325.
std::string fnv1a64_hex(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char ch : text) {
    h ^= static_cast<unsigned char>(ch);
    h *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Filled from the last digit backwards, so small values keep their leading zeros and the result
  // has 16 characters each time.
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[h & 0xF];
    h >>= 4;
  }
  return out;
}

std::string format_f32(float v) {
  // JSON has no NaN or infinity, so those become 0, as does negative zero. The fixed format used
  // below avoids exponents and gives digits that read back as the same float: 0.4F gives 0.4.
  if (!std::isfinite(v) || v == 0.0F) return "0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

}  // namespace velk::sense

// The native sensor plane: its records, the process-wide plane handle and
// its lock, lifecycle transitions, queue statistics and the plane's JSON
// string writer and content digest.
//
// The plane models the adapters of the Windows build: its host words stay
// "windows" on every build, and no adapter is wired on any build.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/engine/engine_root.h"
#include "vantrel/sense/adapters.h"
#include "velk/base/result.h"

namespace velk::sense {

inline constexpr std::string_view kHostPlatform = "windows";
inline constexpr std::string_view kStateFolderName = "velk-native-sensor-plane";

enum class Lifecycle : std::uint8_t { Stopped, Starting, RunningNative, RunningDegraded, Blind, Failed };
std::string_view lifecycle_word(Lifecycle l);

enum class Pressure : std::uint8_t { Ok, Elevated, Critical };
std::string_view pressure_word(Pressure p);

enum class DropPolicy : std::uint8_t { DropIncoming, PreferDropLowestScore };
std::string_view drop_policy_word(DropPolicy p);

enum class DegradedReasonCode : std::uint8_t {
  PlatformRestricted,
  PrivilegeRequired,
  EntitlementRequired,
  FfiNotWired,
  QueueBackPressure,
  LifecycleTransition,
  PollActive,
  SubscribeSkeletonBlocked,
  ReadinessBlocked,
  BlindMode,
};
std::string_view reason_word(DegradedReasonCode c);
// The code a session gate raises at start.
DegradedReasonCode gate_reason_code(SessionGate g);

enum class SenseMode : std::uint8_t { Native, Degraded, Blind };
std::string_view sense_mode_word(SenseMode m);

enum class SenseOrigin : std::uint8_t { WindowsEtw, WindowsWfp, WindowsAmsi, MacEs, MacNet, DegradedPoll };
std::string_view origin_word(SenseOrigin o);
// The form poll prints ("WindowsEtw" ... "DegradedPoll").
std::string_view origin_name(SenseOrigin o);
SenseOrigin adapter_origin(AdapterId id);

enum class SenseKind : std::uint8_t { NetworkConnect, DnsLookup, SensorDegraded };
std::string_view sense_kind_word(SenseKind k);

struct NetworkConnect {
  std::string localAddress;
  std::string remoteAddress;
  std::optional<std::string> remoteHost;
  std::uint32_t pid = 0;
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  std::uint8_t protocol = 0;   // 0 tcp, 1 udp, 2 dns
  std::uint8_t direction = 0;  // 0 in, 1 out, 2 local
};

struct DnsLookup {
  std::string qname;
  std::string recordType;
  std::vector<std::string> answers;
  std::vector<std::string> extra;  // empty in every event built here
};

struct SensorDegraded {
  std::string text;
};

using SensePayload = std::variant<NetworkConnect, DnsLookup, SensorDegraded>;

struct SenseEvent {
  std::vector<std::string> reasons;
  SensePayload payload;
  std::uint64_t atUnixMs = 0;
  float score = 0.0F;
  SenseMode mode = SenseMode::Degraded;
  SenseOrigin origin = SenseOrigin::DegradedPoll;

  SenseKind kind() const { return static_cast<SenseKind>(payload.index()); }
};

struct EnqueueLatency {
  std::uint64_t samples = 0;
  std::uint64_t lt1ms = 0;
  std::uint64_t b1to10ms = 0;
  std::uint64_t b10to100ms = 0;
  std::uint64_t ge100ms = 0;
};

struct Transition {
  std::string detail;
  std::string reasonCode;
  std::uint64_t atUnixMs = 0;
  Lifecycle from = Lifecycle::Stopped;
  Lifecycle to = Lifecycle::Stopped;
};

struct PressureSample {
  std::uint64_t atUnixMs = 0;
  std::uint64_t depth = 0;
  std::uint64_t highWater = 0;
  std::uint64_t dropped = 0;
  Pressure pressure = Pressure::Ok;
};

struct OriginAttribution {
  std::uint64_t windowsEtw = 0;
  std::uint64_t windowsWfp = 0;
  std::uint64_t windowsAmsi = 0;
  std::uint64_t macEs = 0;
  std::uint64_t macNet = 0;
  std::uint64_t degradedPoll = 0;
  std::uint64_t sensorDegradedKind = 0;
  std::uint64_t accepted = 0;
  std::uint64_t dropped = 0;
};

inline constexpr std::uint64_t kQueueCapacity = 256;
inline constexpr std::uint64_t kHistoryCap = 32;

struct SensorPlane {
  SensorPlane() { queue.reserve(kQueueCapacity); }

  // Pending events, oldest first. Its storage holds the whole bound from the
  // start, so an enqueue below the bound never allocates room for the queue.
  std::vector<SenseEvent> queue;
  std::uint64_t capacity = kQueueCapacity;
  std::uint64_t enqueued = 0;
  std::uint64_t dequeued = 0;
  std::uint64_t dropped = 0;
  std::uint64_t displaced = 0;
  std::uint64_t highWater = 0;
  EnqueueLatency latency;
  DropPolicy dropPolicy = DropPolicy::DropIncoming;
  std::vector<AdapterTruthRow> adapters;
  std::vector<AdapterSession> sessions;
  std::vector<DegradedReasonCode> degradedReasonCodes;
  std::deque<Transition> transitions;
  std::deque<PressureSample> pressureHistory;
  std::uint64_t historyCap = kHistoryCap;
  std::optional<std::string> lastError;
  std::optional<Transition> lastTransition;
  std::uint64_t transitionCount = 0;
  OriginAttribution originAttribution;
  bool degradedEnabled = true;
  Lifecycle lifecycle = Lifecycle::Stopped;
};

// One poll result.
struct ScoredEvent {
  std::vector<std::string> reasons;
  std::string origin;  // the printed name
  std::string classification;
  float score = 0.0F;
  bool advisoryElevated = false;
};

inline constexpr std::size_t kRecentScoredLimit = 64;

struct QueueStats {
  std::uint64_t capacity = 0;
  std::uint64_t depth = 0;
  std::uint64_t enqueued = 0;
  std::uint64_t dequeued = 0;
  std::uint64_t dropped = 0;
  std::uint64_t displaced = 0;
  std::uint64_t highWater = 0;
  EnqueueLatency latency;
  Pressure pressure = Pressure::Ok;
  DropPolicy dropPolicy = DropPolicy::DropIncoming;
};

// Adds one, staying at the largest value.
inline void saturating_inc(std::uint64_t& v) {
  if (v != UINT64_MAX) ++v;
}

}  // namespace velk::sense

namespace velk::engine {

// What an engine state opened for the sensor plane carries.
struct SensorPlaneState {
  sense::SensorPlane plane;
  std::deque<sense::ScoredEvent> recent;  // newest last, at most 64
};

}  // namespace velk::engine

namespace velk::sense {

// The shared, lock-guarded engine state that holds the plane.
using PlaneHandle = engine::EngineHandle;
using PlaneGuard = engine::EngineLock<engine::EngineState>::Guard;

// The plane's state folder: the system's temporary folder joined with
// "velk-native-sensor-plane".
std::filesystem::path sensor_plane_folder();

// The process-wide plane. The first call (and the first after the temporary
// folder changed) creates the state folder owner-only, refuses it unless it
// is a private folder of this user, and opens the engine state there; later
// calls share it. The slot's own mutex is released before the caller locks
// the engine.
velk::Result<PlaneHandle> sensor_plane_handle();

// Exclusive access to the plane's engine state ("engine lock poisoned").
velk::Result<PlaneGuard> lock_plane(const PlaneHandle& handle);

// The plane of a locked engine state (created on first use).
engine::SensorPlaneState& plane_state(engine::EngineState& state);
inline SensorPlane& plane_of(engine::EngineState& state) { return plane_state(state).plane; }

// Takes the plane handle and the engine lock, runs `f` on the locked engine
// state and gives its value; the lock is released before the value is
// returned. Handle and lock failures give their texts.
template <class F>
auto with_locked_plane(F&& f) -> velk::Result<decltype(f(std::declval<engine::EngineState&>()))> {
  auto handle = sensor_plane_handle();
  if (!handle) return velk::err(handle.error());
  auto guard = lock_plane(*handle);
  if (!guard) return velk::err(guard.error());
  return f(**guard);
}

// Appends telemetry_api_event(text) to the engine's telemetry.
void append_plane_telemetry(engine::EngineState& state, std::string_view text);

void plane_transition(SensorPlane& plane, Lifecycle to, DegradedReasonCode reason, std::string_view detail);
void push_degraded_reason(SensorPlane& plane, DegradedReasonCode code);
std::string degraded_event_text(DegradedReasonCode code, std::string_view message);
SenseEvent new_sense_event(SensePayload payload, SenseOrigin origin, SenseMode mode);
QueueStats queue_stats(const SensorPlane& plane);

// The text as a JSON string: \t \n \r \" \\ by name, other controls as
// \u00XX, everything else unchanged.
std::string json_quote(std::string_view text);
// 64-bit FNV-1a of the bytes as 16 lower-case hexadecimal digits.
std::string fnv1a64_hex(std::string_view text);
// The shortest decimal that reads back as the same float, never with an
// exponent and without a fraction for whole values (0, 1, 0.25, 0.70000005).
std::string format_f32(float v);

}  // namespace velk::sense

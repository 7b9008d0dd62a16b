// The opt-in fleet agent: off until fleet_agent_start, then one thread of
// its own ("velk-fleet-agent") that keeps a heartbeat every 30 seconds and
// judges remote command frames handed to it through an in-process queue.
// A frame is accepted only when its Ed25519 signature over the canonical
// text verifies against the fleet server's key; an accepted frame is counted
// and kept, never executed. The agent has no transport: it opens no socket,
// no TLS session and no WebSocket, and in the program as built nothing fills
// its queue (the sending end is released at start) or sets its key.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "support/records/results.h"
#include "vantrel/engine/records.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::fleet {

inline constexpr std::string_view kFleetAgentThreadName = "velk-fleet-agent";
inline constexpr std::string_view kFleetAgentEndpoint = "wss://127.0.0.1:0/velk-fleet";
inline constexpr std::string_view kFleetAgentNote =
    "MUST-4: FleetAgentClient disabled by default; WSS/asio loop only after explicit start(); never auto-connect on "
    "app start.";
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

enum class RemoteCommandKind : std::uint8_t {
  IsolateHost = 0,
  UnisolateHost = 1,
  KillPid = 2,
  RestoreSnapshot = 3,
  ApplyPolicy = 4,
  HeartbeatAck = 5,
};

// "isolate_host", "unisolate_host", "kill_pid", "restore_snapshot",
// "apply_policy", "heartbeat_ack".
std::string_view remote_command_kind_name(RemoteCommandKind kind);

struct RemoteCommandFrame {
  std::string textA;
  std::string textB;
  std::string textC;
  std::string signatureHex;  // 64 bytes as 128 lower-case hex digits
  std::uint64_t stamp = 0;   // not interpreted
  RemoteCommandKind kind = RemoteCommandKind::HeartbeatAck;
  bool operator==(const RemoteCommandFrame&) const = default;
};

// "v1|" textA "|" textB "|" kind "|" textC "|" stamp: what the signature covers.
std::string canonical_command_text(const RemoteCommandFrame& frame);

using VerifyingKey = std::array<std::uint8_t, 32>;

// Why a frame is rejected, or success when its signature verifies. A frame
// whose texts hold "|" is refused before anything else, since its canonical
// text could be cut into another frame's.
Status judge_remote_command_frame(const RemoteCommandFrame& frame, const VerifyingKey& key);

enum class AlertSeverity : std::uint8_t { Info = 0, Low = 1, Medium = 2, High = 3, Critical = 4 };

struct FleetAlert {
  std::string alertId;
  std::string agentId;
  AlertSeverity severity = AlertSeverity::Info;
  std::string title;
  std::string detail;
  std::uint64_t unixMs = 0;
  std::string rule;
  bool operator==(const FleetAlert&) const = default;
};

struct FleetAgentStatus {
  bool enabled = false;
  bool running = false;
  std::string wssEndpoint;
  std::string agentId;
  std::optional<std::uint64_t> lastHeartbeatUnixMs;
  std::uint64_t inboundCommands = 0;
  std::uint64_t alertCount = 0;
  std::string must4Note;
};

// The agent's identity from HOSTNAME, else COMPUTERNAME (each when set and
// valid UTF-8, an empty value counting), else "velk-host": the host name and
// "velk-" + the first 6 bytes of its SHA-256 in lower-case hex.
struct FleetAgentIdentity {
  std::string agentId;
  std::string hostName;
};
FleetAgentIdentity fleet_agent_id();

// The in-process queue between whoever hands frames in and the loop, with
// the shutdown signal beside it.
struct FleetAgentMailbox {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<RemoteCommandFrame> frames;
  std::size_t senders = 0;  // frame senders alive
  bool shutdown = false;    // a shutdown message, or its sender gone
  bool named = false;       // the loop's thread carries its name
};

// The sending end of the frame queue; the queue closes when the last one ends.
class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<FleetAgentMailbox> box);
  ~FrameSender();
  FrameSender(FrameSender&& other) noexcept : box_(std::move(other.box_)) {}
  FrameSender& operator=(FrameSender&&) = delete;
  FrameSender(const FrameSender&) = delete;
  // Hands the frame over; false when the loop has ended.
  bool send(RemoteCommandFrame frame);

 private:
  std::shared_ptr<FleetAgentMailbox> box_;
};

// What the loop shares with the client: each behind its own lock, held for
// one read or write.
struct FleetAgentShared {
  std::atomic<bool> running{false};
  engine::EngineLock<std::optional<std::uint64_t>> lastHeartbeat;
  engine::EngineLock<std::uint64_t> inboundCommands{std::uint64_t{0}};
  engine::EngineLock<std::vector<FleetAlert>> alerts;
  engine::EngineLock<std::vector<RemoteCommandFrame>> acceptedFrames;
};

class FleetAgentClient {
 public:
  FleetAgentClient();
  ~FleetAgentClient();
  FleetAgentClient(const FleetAgentClient&) = delete;
  FleetAgentClient& operator=(const FleetAgentClient&) = delete;

  // The answer of fleet_agent_start; starting while running changes nothing.
  ActionResult start();
  // Ends the loop and its thread; harmless when stopped.
  void stop();
  FleetAgentStatus status() const;
  std::vector<FleetAlert> alerts() const;
  std::vector<RemoteCommandFrame> accepted_frames() const;
  const std::string& agent_id() const { return agent_id_; }
  const std::string& host_name() const { return host_name_; }

  // For tests only: nothing in the program calls these. The key the loop
  // verifies with, taken at the next start, and the frame queue's sending
  // end of the next start, kept instead of being released.
  void set_verifying_key_for_test(const VerifyingKey& key) { verifying_key_ = key; }
  void keep_frame_sender_for_test(std::optional<FrameSender>* out) { keep_sender_ = out; }

 private:
  std::optional<VerifyingKey> verifying_key_;
  std::string agent_id_;
  std::string host_name_;
  std::string endpoint_;
  std::shared_ptr<FleetAgentShared> shared_;
  // Present while running: the mailbox through which the shutdown is sent,
  // and the loop's thread.
  engine::EngineLock<std::shared_ptr<FleetAgentMailbox>> shutdown_;
  engine::EngineLock<std::optional<std::thread>> runtime_;
  std::optional<FrameSender>* keep_sender_ = nullptr;
};

// The process's one client behind the agent lock, made on first use.
engine::EngineLock<FleetAgentClient>& fleet_agent_global();

// The commands' answers.
ActionResult fleet_agent_start_answer();
ActionResult fleet_agent_stop_answer();
// The status snapshot; with the agent lock poisoned, that of a new client.
FleetAgentStatus fleet_agent_status_snapshot();
// The agent's alerts; none when a lock is poisoned.
std::vector<FleetAlert> fleet_agent_alerts();

}  // namespace velk::fleet

template <>
struct velk::json::EnumWords<velk::fleet::AlertSeverity> {
  using S = velk::fleet::AlertSeverity;
  static constexpr std::string_view name = "AlertSeverity";
  static constexpr std::array words = {
      std::pair{S::Info, std::string_view{"info"}}, std::pair{S::Low, std::string_view{"low"}},
      std::pair{S::Medium, std::string_view{"medium"}}, std::pair{S::High, std::string_view{"high"}},
      std::pair{S::Critical, std::string_view{"critical"}}};
};

template <>
struct velk::json::RecordShape<velk::fleet::FleetAlert> {
  using A = velk::fleet::FleetAlert;
  static constexpr std::string_view name = "FleetAlert";
  static constexpr auto fields =
      std::tuple{field("alertId", &A::alertId), field("agentId", &A::agentId), field("severity", &A::severity),
                 field("title", &A::title),     field("detail", &A::detail),   field("unixMs", &A::unixMs),
                 field("rule", &A::rule)};
};

template <>
struct velk::json::RecordShape<velk::fleet::FleetAgentStatus> {
  using S = velk::fleet::FleetAgentStatus;
  static constexpr std::string_view name = "FleetAgentStatus";
  static constexpr auto fields =
      std::tuple{field("enabled", &S::enabled),         field("running", &S::running),
                 field("wssEndpoint", &S::wssEndpoint), field("agentId", &S::agentId),
                 nullable_field("lastHeartbeatUnixMs", &S::lastHeartbeatUnixMs),
                 field("inboundCommands", &S::inboundCommands), field("alertCount", &S::alertCount),
                 field("must4Note", &S::must4Note)};
};

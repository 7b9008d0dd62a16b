/*
 * Runs one background thread that records a heartbeat time and judges signed command frames taken
 * from an in-process queue. FleetAgentClient::start makes a new mailbox, hands the loop a copy of
 * its settings and waits until the thread has its name; stop raises the mailbox's shutdown flag
 * and joins. FrameSender pushes into the mailbox under its mutex, while the results go into a
 * FleetAgentShared that client and loop both hold, so they outlast the thread. The free functions
 * at the end reach one process-wide client through its lock, which makes start and stop commands
 * take turns.
 */
#include "fleet/agent/fleet_agent.h"

#include <sodium.h>

#include <chrono>
#include <limits>
#include <system_error>

#include <velk/platform/clock.h>
#include <velk/platform/thread_name.h>

#include "support/env.h"
#include "support/hash.h"
#include "velk/base/hex.h"

namespace velk::fleet {

namespace {

using Steady = std::chrono::steady_clock;
constexpr std::chrono::seconds kHeartbeatPeriod{30};

// A wall clock set before 1970 gives 0, since the cast to unsigned would turn a negative count
// into a huge one.
std::uint64_t unix_ms_now() {
  const auto since = platform::clock().wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Lower-case hex only: the decoder's error for anything else.
Result<std::vector<std::uint8_t>> decode_lower_hex(std::string_view hex) {
  // Characters are checked before the length, so "abX" is reported as a bad character at position
  // 2 and not as an odd number of digits.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return err("Invalid character '" + std::string(1, c) + "' at position " + std::to_string(i));
    }
  }
  if (hex.size() % 2 != 0) return err(std::string("Odd number of digits"));
  // Only an even number of hex digits gets this far, which is why the result is dereferenced
  // without a check.
  return *from_hex(hex);
}

// The other parts of the canonical text, the version, the kind's name and the decimal stamp,
// cannot contain "|", so these three are the ones to check.
bool holds_separator(const RemoteCommandFrame& f) {
  return f.textA.find('|') != std::string::npos || f.textB.find('|') != std::string::npos ||
         f.textC.find('|') != std::string::npos;
}

// The loop's own copy of the settings, made at start: a key set on the client afterwards does not
// reach a running loop.
struct LoopContext {
  std::shared_ptr<FleetAgentMailbox> box;
  std::optional<VerifyingKey> key;
  std::string agent_id, host_name, endpoint;
  std::shared_ptr<FleetAgentShared> shared;
};

// Judges one frame: dropped, or counted and kept.
void take_frame(const LoopContext& ctx, RemoteCommandFrame frame) {
  // 1. Without a key nothing is recorded.
  if (!ctx.key) return;
  // 2.-5. A rejected frame goes with its reason, unrecorded.
  if (!judge_remote_command_frame(frame, *ctx.key).ok()) return;
  // 6. Counted (saturating) and kept; never executed.
  if (auto g = ctx.shared->inboundCommands.lock(); g.ok()) {
    if (**g != std::numeric_limits<std::uint64_t>::max()) ++**g;
  }
  // The count and the list have separate locks and the count goes first, so a reader between the
  // two steps sees the count one ahead.
  if (auto g = ctx.shared->acceptedFrames.lock(); g.ok()) (*g)->push_back(std::move(frame));
}

void heartbeat(const LoopContext& ctx) {
  if (auto g = ctx.shared->lastHeartbeat.lock(); g.ok()) **g = unix_ms_now();
}

void fleet_agent_loop(LoopContext ctx) {
  platform::name_this_thread(kFleetAgentThreadName);
  {
    // Set under the mutex that start() waits with, so the notification cannot fall between its
    // test of the flag and its sleep.
    std::lock_guard named(ctx.box->mutex);
    ctx.box->named = true;
  }
  ctx.box->wake.notify_all();
  // 1. The first tick is due at once; later ones at whole periods from it,
  // missed ones skipped.
  const Steady::time_point first = Steady::now();
  // With the deadline already reached, the first wait does not sleep, and an idle loop records a
  // heartbeat right after start.
  Steady::time_point next = first;
  FleetAgentMailbox& box = *ctx.box;
  std::unique_lock lk(box.mutex);
  for (;;) {
    // 2. Whichever comes first: shutdown, a frame, the tick.
    box.wake.wait_until(lk, next, [&] { return box.shutdown || !box.frames.empty(); });
    // 3. Shutdown.
    if (box.shutdown) break;
    // 6. A frame (5: once the queue is closed and empty, only the other two
    // are waited for).
    if (!box.frames.empty()) {
      RemoteCommandFrame frame = std::move(box.frames.front());
      box.frames.pop_front();
      // Judging runs without the mutex, so send and stop need not wait for a signature check. The
      // frame was moved out first because the queue may change meanwhile.
      lk.unlock();
      take_frame(ctx, std::move(frame));
      lk.lock();
      // Back to the top, where shutdown is tested before the next frame: stopping does not wait
      // for the queue to drain.
      continue;
    }
    // 4. The tick.
    const Steady::time_point now = Steady::now();
    if (now >= next) {
      lk.unlock();
      heartbeat(ctx);
      lk.lock();
      // Whole periods since the first tick, plus one. A tick handled 65 seconds after it gives 65
      // / 30 + 1 = 3, so the next is due at 90 seconds; counting from the first tick keeps delays
      // from adding up.
      const auto periods = (now - first) / kHeartbeatPeriod + 1;
      next = first + periods * kHeartbeatPeriod;
    }
  }
  // Frames still queued are dropped unjudged. The shutdown flag stays set, so send cannot refill
  // this mailbox.
  box.frames.clear();
  lk.unlock();
  ctx.shared->running.store(false);
}

}  // namespace

// These words are part of the signed text: changing one makes signatures over the old word fail.
std::string_view remote_command_kind_name(RemoteCommandKind kind) {
  switch (kind) {
    case RemoteCommandKind::IsolateHost: return "isolate_host";
    case RemoteCommandKind::UnisolateHost: return "unisolate_host";
    case RemoteCommandKind::KillPid: return "kill_pid";
    case RemoteCommandKind::RestoreSnapshot: return "restore_snapshot";
    case RemoteCommandKind::ApplyPolicy: return "apply_policy";
    case RemoteCommandKind::HeartbeatAck: return "heartbeat_ack";
  }
  // Reached only by a value outside the enumerators, such as one cast from a larger number.
  return "heartbeat_ack";
}

// The kind stands between textB and textC. Signer and verifier must build identical bytes, so a
// change of order or separator rejects signatures made before it.
std::string canonical_command_text(const RemoteCommandFrame& f) {
  std::string out = "v1|";
  out.append(f.textA).append("|").append(f.textB).append("|");
  out.append(remote_command_kind_name(f.kind)).append("|").append(f.textC).append("|");
  out.append(std::to_string(f.stamp));
  return out;
}

Status judge_remote_command_frame(const RemoteCommandFrame& frame, const VerifyingKey& key) {
  if (holds_separator(frame)) return err(std::string("RemoteCommandFrame text holds the separator \"|\""));
  auto sig = decode_lower_hex(frame.signatureHex);
  if (!sig.ok()) return err("signature hex: " + sig.error());
  // The verify call takes no signature length and reads crypto_sign_BYTES from the pointer, so a
  // shorter buffer must be turned away here.
  if (sig->size() != crypto_sign_BYTES) return err(std::string("signature: signature error"));
  const std::string text = canonical_command_text(frame);
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure; the verification is then skipped and the frame rejected.
  if (sodium_init() < 0 ||
      crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  key.data()) != 0) {
    return err(std::string("RemoteCommandFrame signature rejected"));
  }
  return {};
}

FleetAgentIdentity fleet_agent_id() {
  FleetAgentIdentity out;
  if (auto h = env_text("HOSTNAME")) {
    out.hostName = *h;
  } else if (auto c = env_text("COMPUTERNAME")) {
    out.hostName = *c;
  } else {
    out.hostName = "velk-host";
  }
  const Digest32 digest = sha256(out.hostName);
  // Six bytes make 12 digits, so with the prefix the id has 17 characters.
  out.agentId = "velk-" + to_hex(std::span<const std::uint8_t>(digest.data(), 6));
  return out;
}

FrameSender::FrameSender(std::shared_ptr<FleetAgentMailbox> box) : box_(std::move(box)) {
  std::lock_guard lk(box_->mutex);
  ++box_->senders;
}

FrameSender::~FrameSender() {
  // A moved-from sender has no mailbox and must not lower the count, since its successor still
  // stands for the same sender.
  if (!box_) return;
  std::lock_guard lk(box_->mutex);
  --box_->senders;
}

// True means queued, not accepted: the verdict falls later on the loop's thread and is not
// reported back.
bool FrameSender::send(RemoteCommandFrame frame) {
  if (!box_) return false;
  {
    std::lock_guard lk(box_->mutex);
    // Tested under the same lock as the push, so no frame can slip in after the loop has cleared
    // the queue.
    if (box_->shutdown) return false;
    box_->frames.push_back(std::move(frame));
  }
  box_->wake.notify_all();
  return true;
}

// The identity is read from the environment once, here; later changes to the variables do not
// alter this client.
FleetAgentClient::FleetAgentClient() : endpoint_(kFleetAgentEndpoint), shared_(std::make_shared<FleetAgentShared>()) {
  FleetAgentIdentity id = fleet_agent_id();
  agent_id_ = std::move(id.agentId);
  host_name_ = std::move(id.hostName);
}

// Destroying a std::thread that is still joinable ends the process, so the loop is joined first.
FleetAgentClient::~FleetAgentClient() { stop(); }

ActionResult FleetAgentClient::start() {
  ActionResult ok{true, "Fleet agent loop started (opt-in).", std::string(kFleetAgentNote), "fleet_agent_start"};
  // 2. Already running: nothing changes.
  if (shared_->running.load()) return ok;
  // 4. The queue with its shutdown signal, and the one frame sender.
  auto box = std::make_shared<FleetAgentMailbox>();
  std::optional<FrameSender> sender;
  sender.emplace(box);
  // 5./6. The loop on its own thread (3: the thread is the runtime).
  shared_->running.store(true);
  LoopContext ctx{box, verifying_key_, agent_id_, host_name_, endpoint_, shared_};
  std::optional<std::thread> thread;
  try {
    thread.emplace(fleet_agent_loop, std::move(ctx));
  } catch (const std::system_error& e) {
    // Without this reset, later starts would take the agent for running and return early.
    shared_->running.store(false);
    return ActionResult{false, "Fleet agent start failed.", std::string("asio runtime: ") + e.what(),
                        "fleet_agent_start"};
  }
  {
    // Started once its thread carries its name, so that whoever looks right
    // after the answer sees the agent's thread.
    std::unique_lock lk(box->mutex);
    // The flag covers both a spurious wake-up and a thread that named itself before this wait
    // began.
    box->wake.wait(lk, [&] { return box->named; });
  }
  // 7. Kept by the client.
  auto s = shutdown_.lock();
  auto r = runtime_.lock();
  // Both locks are held before either value is stored, so a failure keeps neither; the thread is
  // then shut down and joined here, as no later stop() could find it.
  if (!s.ok() || !r.ok()) {
    {
      std::lock_guard lk(box->mutex);
      box->shutdown = true;
    }
    box->wake.notify_all();
    thread->join();
    return ActionResult{false, "Fleet agent start failed.", std::string(kPoisonedLockText), "fleet_agent_start"};
  }
  **s = box;
  **r = std::move(thread);
  // 8. The frame sender is released, unless a test keeps it.
  if (keep_sender_ != nullptr) {
    keep_sender_->emplace(std::move(*sender));
    // The request holds for one start; the next one releases its sender unless asked again.
    keep_sender_ = nullptr;
  }
  sender.reset();
  return ok;
}

void FleetAgentClient::stop() {
  // 1. The shutdown message.
  std::shared_ptr<FleetAgentMailbox> box;
  // Taking the mailbox out leaves null behind, so a second stop finds nothing to signal.
  if (auto s = shutdown_.lock(); s.ok()) box = std::exchange(**s, nullptr);
  if (box) {
    {
      std::lock_guard lk(box->mutex);
      // Changed under the mutex, otherwise the loop could miss the wake-up between testing its
      // condition and going to sleep, and the join would last until the next tick.
      box->shutdown = true;
    }
    box->wake.notify_all();
  }
  // 2. The thread ends and is joined.
  std::optional<std::thread> thread;
  if (auto r = runtime_.lock(); r.ok()) thread = std::exchange(**r, std::nullopt);
  if (thread && thread->joinable()) thread->join();
  // 3.
  shared_->running.store(false);
}

// Each value is read under its own lock, so together they are not one moment's picture. A lock
// that fails leaves that field at its default.
FleetAgentStatus FleetAgentClient::status() const {
  FleetAgentStatus out;
  out.enabled = out.running = shared_->running.load();
  out.wssEndpoint = endpoint_;
  out.agentId = agent_id_;
  if (auto g = shared_->lastHeartbeat.lock(); g.ok()) out.lastHeartbeatUnixMs = **g;
  if (auto g = shared_->inboundCommands.lock(); g.ok()) out.inboundCommands = **g;
  if (auto g = shared_->alerts.lock(); g.ok()) out.alertCount = (*g)->size();
  out.must4Note = std::string(kFleetAgentNote);
  return out;
}

std::vector<FleetAlert> FleetAgentClient::alerts() const {
  if (auto g = shared_->alerts.lock(); g.ok()) return **g;
  return {};
}

std::vector<RemoteCommandFrame> FleetAgentClient::accepted_frames() const {
  if (auto g = shared_->acceptedFrames.lock(); g.ok()) return **g;
  return {};
}

engine::EngineLock<FleetAgentClient>& fleet_agent_global() {
  // Made by the first caller and never destroyed, so that a command thread
  // still running at exit finds it intact.
  static auto* const client = new engine::EngineLock<FleetAgentClient>();
  return *client;
}

ActionResult fleet_agent_start_answer() {
  auto g = fleet_agent_global().lock();
  if (!g.ok()) {
    return ActionResult{false, "Fleet agent lock poisoned.", std::string(kPoisonedLockText), "fleet_agent_start"};
  }
  // The agent lock stays held until the new thread has its name. The loop never takes that lock,
  // so the wait cannot deadlock.
  return (*g)->start();
}

ActionResult fleet_agent_stop_answer() {
  if (auto g = fleet_agent_global().lock(); g.ok()) (*g)->stop();
  return ActionResult{true, "Fleet agent loop stopped.", "MUST-4: no silent reconnect after stop.", "fleet_agent_stop"};
}

FleetAgentStatus fleet_agent_status_snapshot() {
  if (auto g = fleet_agent_global().lock(); g.ok()) return (*g)->status();
  return FleetAgentClient().status();
}

std::vector<FleetAlert> fleet_agent_alerts() {
  if (auto g = fleet_agent_global().lock(); g.ok()) return (*g)->alerts();
  return {};
}

}  // namespace velk::fleet

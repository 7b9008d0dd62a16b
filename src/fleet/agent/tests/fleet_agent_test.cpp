// The fleet agent: its identity, its one named loop thread with the
// heartbeat, strict judging of signed frames handed in through the
// in-process queue, and that it never opens a socket.
#include "fleet/agent/fleet_agent.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velk/base/hex.h"
#include "velk/testing/eventually.h"
#include "velk/testing/scoped_env.h"

namespace velk::fleet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The threads of this process named `name` (the kernel keeps 15 bytes).
int threads_named(std::string_view name) {
  int n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    // A thread that ends between the listing and this read yields an empty name, which does not
    // match.
    std::ifstream in(t.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    // The agent's name has 16 characters, one more than the kernel keeps, so the sought name is
    // cut to the same length before comparing.
    if (comm == name.substr(0, 15)) ++n;
  }
  return n;
}

// Counts the descriptors whose link target begins with "socket:", as Linux shows sockets under
// /proc. A descriptor closed during the walk gives an empty path and is not counted.
int open_sockets() {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// A fresh random key pair for each instance, so two instances stand for two unrelated signers.
struct Keys {
  VerifyingKey pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  Keys() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }
  // The signature covers the canonical text, which leaves out signatureHex, so a frame can be
  // signed whatever that field holds.
  std::string sign(const RemoteCommandFrame& f) const {
    const std::string text = canonical_command_text(f);
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         sk.data());
    return to_hex(sig);
  }
};

// Takes its arguments in the order of the canonical text, which differs from the order of the
// struct's fields. The signature stays empty until the test fills it in.
RemoteCommandFrame frame(std::string a, std::string b, RemoteCommandKind kind, std::string c, std::uint64_t stamp) {
  return RemoteCommandFrame{std::move(a), std::move(b), std::move(c), "", stamp, kind};
}

TEST(FleetAgentIdentity, ComesFromHostnameThenComputernameThenAFixedName) {
  testing::ScopedEnv env;
  env.unset("HOSTNAME");
  env.unset("COMPUTERNAME");
  EXPECT_EQ(fleet_agent_id().hostName, "velk-host");
  // The digits are fixed expected values, so a change to the hash, to the number of bytes kept or
  // to the prefix shows up here.
  EXPECT_EQ(fleet_agent_id().agentId, "velk-ac34df8cbf47");
  env.set("COMPUTERNAME", "PC-7");
  EXPECT_EQ(fleet_agent_id().agentId, "velk-7bc98bb95f21");
  env.set("HOSTNAME", "");
  EXPECT_EQ(fleet_agent_id().hostName, "");
  EXPECT_EQ(fleet_agent_id().agentId, "velk-e3b0c44298fc");
}

TEST(FleetAgentFrames, CanonicalTextAndStrictJudging) {
  const Keys keys;
  RemoteCommandFrame f = frame("a", "b", RemoteCommandKind::KillPid, "c", 42);
  EXPECT_EQ(canonical_command_text(f), "v1|a|b|kill_pid|c|42");
  f.signatureHex = keys.sign(f);
  EXPECT_TRUE(judge_remote_command_frame(f, keys.pk).ok());

  // Turns the verdict into one string, so an unexpected acceptance shows as "accepted" in the
  // failure message.
  auto reason = [&](RemoteCommandFrame g) {
    auto r = judge_remote_command_frame(g, keys.pk);
    return r.ok() ? std::string("accepted") : r.error();
  };
  RemoteCommandFrame later = f;
  // The signature was made over a text ending in 42; with 43 the text differs and the old
  // signature no longer fits.
  later.stamp = 43;
  EXPECT_EQ(reason(later), "RemoteCommandFrame signature rejected");
  RemoteCommandFrame upper = f;
  // Upper case spells the same 64 bytes, yet it is refused: the decoder admits one spelling only.
  for (char& ch : upper.signatureHex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(reason(upper).starts_with("signature hex: ")) << reason(upper);
  RemoteCommandFrame odd = f;
  // Leaves 127 digits, which fails in the decoder, before the signature's size is compared.
  odd.signatureHex.pop_back();
  EXPECT_TRUE(reason(odd).starts_with("signature hex: ")) << reason(odd);
  RemoteCommandFrame shorter = f;
  // 126 digits decode cleanly to 63 bytes, so this case gets past the decoder and fails on the
  // size.
  shorter.signatureHex.resize(126);
  EXPECT_EQ(reason(shorter), "signature: signature error");
  RemoteCommandFrame other_key = f;
  Keys stranger;
  // Well formed and made over the right text, but with another secret key, so only the
  // verification itself can refuse it.
  other_key.signatureHex = stranger.sign(f);
  EXPECT_EQ(reason(other_key), "RemoteCommandFrame signature rejected");

  // A signed acknowledgement whose text could be re-cut into an isolation
  // order: both are refused before their signatures are looked at.
  RemoteCommandFrame ack = frame("a", "b|isolate_host|x", RemoteCommandKind::HeartbeatAck, "c", 1);
  ack.signatureHex = keys.sign(ack);
  RemoteCommandFrame recut = frame("a", "b", RemoteCommandKind::IsolateHost, "x|heartbeat_ack|c", 1);
  recut.signatureHex = ack.signatureHex;
  // Both spell "v1|a|b|isolate_host|x|heartbeat_ack|c|1", so one signature would verify for either
  // frame if the separator were allowed in the texts.
  ASSERT_EQ(canonical_command_text(ack), canonical_command_text(recut));
  EXPECT_EQ(reason(ack), "RemoteCommandFrame text holds the separator \"|\"");
  EXPECT_EQ(reason(recut), "RemoteCommandFrame text holds the separator \"|\"");
  // The two frames above hold the separator in textB and textC; this one covers textA.
  RemoteCommandFrame in_a = frame("|", "b", RemoteCommandKind::KillPid, "c", 1);
  in_a.signatureHex = keys.sign(in_a);
  EXPECT_FALSE(judge_remote_command_frame(in_a, keys.pk).ok());
}

TEST(FleetAgentClient, AFreshClientIsStopped) {
  FleetAgentClient client;
  const FleetAgentStatus s = client.status();
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.lastHeartbeatUnixMs.has_value());
  EXPECT_EQ(s.inboundCommands, 0u);
  EXPECT_EQ(s.alertCount, 0u);
  EXPECT_EQ(s.wssEndpoint, "wss://127.0.0.1:0/velk-fleet");
  // Five characters of prefix and 12 hex digits.
  EXPECT_EQ(s.agentId.size(), 17u);
  EXPECT_TRUE(s.agentId.starts_with("velk-"));
  // The two searches agree when null directly follows the key; with a number there, the first
  // would find nothing while the second still found the key.
  EXPECT_EQ(json::encode(s).find("\"lastHeartbeatUnixMs\":null"), json::encode(s).find("\"lastHeartbeatUnixMs\""));
}

TEST(FleetAgentClient, StartsOneNamedLoopWithoutSocketsAndStopsIt) {
  // The test process may already hold sockets of its own, so the count is compared with this
  // baseline and not with zero.
  const int sockets_before = open_sockets();
  FleetAgentClient client;
  const ActionResult first = client.start();
  // The loop is running by now, so this returns the same answer without making a second thread,
  // which the count of one below confirms.
  const ActionResult second = client.start();
  EXPECT_EQ(first, (ActionResult{true, "Fleet agent loop started (opt-in).", std::string(kFleetAgentNote),
                                 "fleet_agent_start"}));
  EXPECT_EQ(second, first);
  EXPECT_TRUE(client.status().running);
  // start() waits for the thread's name but not for its first heartbeat, so the heartbeat has to
  // be polled for.
  EXPECT_TRUE(testing::eventually([&] { return client.status().lastHeartbeatUnixMs.has_value(); }, 5s));
  EXPECT_EQ(threads_named(kFleetAgentThreadName), 1);
  EXPECT_EQ(open_sockets(), sockets_before);

  const auto beat = client.status().lastHeartbeatUnixMs;
  client.stop();
  EXPECT_FALSE(client.status().running);
  // stop() has joined the thread, so no polling is needed here.
  EXPECT_EQ(threads_named(kFleetAgentThreadName), 0);
  // The time of the last heartbeat belongs to the client's shared state and outlives the loop.
  EXPECT_EQ(client.status().lastHeartbeatUnixMs, beat);
  client.stop();  // harmless when stopped
  // A restart makes a new mailbox; the old one keeps its shutdown flag set for good.
  EXPECT_TRUE(client.start().ok);
  client.stop();
}

TEST(FleetAgentClient, TheLoopCountsOnlyFramesWhoseSignatureVerifies) {
  const Keys keys;
  FleetAgentClient client;
  client.set_verifying_key_for_test(keys.pk);
  std::optional<FrameSender> sender;
  // The key and this request both come before start(), which copies the one and uses up the other.
  client.keep_frame_sender_for_test(&sender);
  ASSERT_TRUE(client.start().ok);
  ASSERT_TRUE(sender.has_value());

  RemoteCommandFrame good = frame("a", "b", RemoteCommandKind::KillPid, "c", 42);
  good.signatureHex = keys.sign(good);
  RemoteCommandFrame replayed_later = good;
  replayed_later.stamp = 43;
  RemoteCommandFrame upper = good;
  for (char& ch : upper.signatureHex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  RemoteCommandFrame ack = frame("a", "b|isolate_host|x", RemoteCommandKind::HeartbeatAck, "c", 1);
  ack.signatureHex = keys.sign(ack);
  // The good frame goes last. The queue keeps its order, so once it is counted the three before it
  // have been judged, and a total of 1 shows that they were dropped.
  for (const RemoteCommandFrame& f : {replayed_later, upper, ack, good}) EXPECT_TRUE(sender->send(f));
  EXPECT_TRUE(testing::eventually([&] { return client.status().inboundCommands == 1; }, 5s));
  EXPECT_TRUE(sender->send(good));  // the same frame twice is accepted twice
  EXPECT_TRUE(testing::eventually([&] { return client.status().inboundCommands == 2; }, 5s));
  // Comparing whole frames shows which ones were counted, which the number alone cannot.
  EXPECT_EQ(client.accepted_frames(), (std::vector<RemoteCommandFrame>{good, good}));
  EXPECT_EQ(client.status().alertCount, 0u);
  client.stop();
  // The kept sender still holds the stopped loop's mailbox, whose shutdown flag makes send refuse.
  EXPECT_FALSE(sender->send(good));
  EXPECT_EQ(client.status().inboundCommands, 2u);
}

TEST(FleetAgentClient, WithoutAKeyEveryFrameIsDropped) {
  const Keys keys;
  FleetAgentClient client;
  std::optional<FrameSender> sender;
  client.keep_frame_sender_for_test(&sender);
  ASSERT_TRUE(client.start().ok);
  RemoteCommandFrame good = frame("a", "b", RemoteCommandKind::KillPid, "c", 42);
  good.signatureHex = keys.sign(good);
  // Sending succeeds without a key, because the key is looked at only when the loop takes the
  // frame.
  EXPECT_TRUE(sender->send(good));
  EXPECT_TRUE(sender->send(good));
  // The loop may have taken the frames or still have them queued; dropped without a key or cleared
  // at shutdown, they leave the count at 0.
  client.stop();
  EXPECT_EQ(client.status().inboundCommands, 0u);
  EXPECT_TRUE(client.accepted_frames().empty());
}

// Works on the one client the whole process shares, so it has to stop what it started or the loop
// would run on into other tests.
TEST(FleetAgentCommands, TheProcessClientAnswersStartAndStop) {
  EXPECT_TRUE(fleet_agent_start_answer().ok);
  EXPECT_TRUE(fleet_agent_status_snapshot().running);
  EXPECT_EQ(fleet_agent_stop_answer(), (ActionResult{true, "Fleet agent loop stopped.",
                                                      "MUST-4: no silent reconnect after stop.", "fleet_agent_stop"}));
  EXPECT_FALSE(fleet_agent_status_snapshot().running);
  EXPECT_TRUE(fleet_agent_alerts().empty());
}

}  // namespace
}  // namespace velk::fleet

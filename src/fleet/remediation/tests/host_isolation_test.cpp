/*
 * Checks that isolating a host and lifting the isolation run the right command lines in the right
 * order and leave the right state behind. A recording executor is moved into a control,
 * apply_host_isolation or lift_host_isolation splits each rule line into a program and arguments,
 * and the recorder notes what reaches it. It can refuse up front or fail at one chosen line, which
 * shows the undo steps and the state after a partial run. The recorded list belongs to the test
 * and is shared by reference, so it has to outlive the control that owns the executor.
 */
#include "fleet/remediation/host_isolation.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velk::fleet {
namespace {

// Admits or refuses, records each program line it is given and fails the
// line numbered `fail_at` (from 0) when asked to.
class RecordingExecutor final : public IsolationExecutor {
 public:
  // The default of -1 matches no position, so no line fails.
  RecordingExecutor(bool admitted, std::vector<std::string>& seen, int fail_at = -1)
      : admitted_(admitted), seen_(seen), fail_at_(fail_at) {}
  velk::Result<std::string> exec(std::string_view program, std::span<const std::string> args) override {
    std::string line(program);
    // The bar marks where one argument ends, so a test can tell two arguments from one that holds
    // a space.
    for (const auto& a : args) line += "|" + a;
    seen_.push_back(line);
    // The position is taken from the shared list, not from a counter of its own: it runs on from
    // an apply into a lift, and clearing the list starts it at 0 again. The failing line is
    // recorded before it is refused.
    if (static_cast<int>(seen_.size()) - 1 == fail_at_) return velk::err(std::string("denied by test"));
    return std::string("ok");
  }
  bool is_privileged() const override { return admitted_; }

 private:
  bool admitted_;
  std::vector<std::string>& seen_;
  int fail_at_;
};

void install(HostIsolationControl& c, std::unique_ptr<IsolationExecutor> e) {
  // The Result is opened by the first star and the guard by the second, which reaches the owning
  // pointer; assigning to it destroys the refusing executor put there by default.
  auto g = c.executor.lock();
  ASSERT_TRUE(g.ok());
  **g = std::move(e);
}

TEST(HostIsolation, RuleLinesForIpv4AndIpv6Servers) {
  const auto v4 = isolation_rule_commands(IpSocketAddress{std::array<std::uint8_t, 4>{127, 0, 0, 1}, 8443});
  ASSERT_EQ(v4.size(), 4u);
  // The block rule comes first, so a failure on a later line would leave the host cut off unless
  // the block is taken out again.
  EXPECT_EQ(v4[0], "netsh advfirewall firewall add rule name=VELK_FLEET_BLOCK_OUT dir=out action=block enable=yes");
  EXPECT_EQ(v4[1],
            "netsh advfirewall firewall add rule name=VELK_FLEET_ALLOW_C2 dir=out action=allow protocol=TCP "
            "remoteip=127.0.0.1 remoteport=8443");
  EXPECT_EQ(v4[2], "netsh advfirewall firewall add rule name=VELK_FLEET_ALLOW_LO dir=out action=allow remoteip=127.0.0.1");
  EXPECT_EQ(v4[3], "wfp scaffold allow 127.0.0.1:8443 + loopback; block remainder");

  const auto v6 =
      isolation_rule_commands(IpSocketAddress{std::array<std::uint16_t, 8>{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, 9000});
  // The address stands without brackets because the port has an argument of its own.
  EXPECT_TRUE(v6[1].ends_with(" remoteip=2001:db8::1 remoteport=9000")) << v6[1];
  EXPECT_EQ(v6[3], "wfp scaffold allow 2001:db8::1:9000 + loopback; block remainder");
}

TEST(HostIsolation, SplitsAtRunsOfWhiteSpaceOnly) {
  // Quotes are ordinary characters, so "b c" becomes two pieces with one quote each. Blanks at
  // either end give no empty pieces. A rule line therefore cannot carry an argument that holds a
  // space.
  EXPECT_EQ(split_command_line("  a  \"b c\"\tremoteip=1 "), (std::vector<std::string>{"a", "\"b", "c\"", "remoteip=1"}));
  EXPECT_TRUE(split_command_line(" \t ").empty());
}

TEST(HostIsolation, TheRefusingExecutorRunsNothingAndLeavesTheStateUnavailable) {
  HostIsolationControl c;
  const IsolationOutcome o = apply_host_isolation(c);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message, kIsolationNotAdmitted);
  // The rules are returned even though none ran, so the caller can still show what would have been
  // applied.
  EXPECT_EQ(o.rules.size(), 4u);
  EXPECT_EQ(read_isolation_state(c), IsolationState::Unavailable);

  std::vector<std::string> seen;
  HostIsolationControl refused;
  install(refused, std::make_unique<RecordingExecutor>(false, seen));
  EXPECT_EQ(apply_host_isolation(refused).message, kIsolationNotAdmitted);
  // Nothing was recorded, so the executor's permission is asked before the first exec and not
  // found out through a failing one.
  EXPECT_TRUE(seen.empty());
}

TEST(HostIsolation, AnAdmittedExecutorRunsEveryLineOrStopsAtTheFirstFailureAndUndoesWhatRan) {
  std::vector<std::string> seen;
  HostIsolationControl c;
  install(c, std::make_unique<RecordingExecutor>(true, seen));
  const IsolationOutcome ok = apply_host_isolation(c);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.message, "host isolated; allow lo + C2 127.0.0.1:8443");
  EXPECT_EQ(ok.platform, "windows");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2], "netsh|advfirewall|firewall|add|rule|name=VELK_FLEET_ALLOW_LO|dir=out|action=allow|remoteip=127.0.0.1");
  EXPECT_EQ(seen[3], "wfp|scaffold|allow|127.0.0.1:8443|+|loopback;|block|remainder");
  EXPECT_EQ(read_isolation_state(c), IsolationState::Isolated);

  seen.clear();
  // A new control starts open with the same list, now empty, so position 1 is the rule that allows
  // the server.
  HostIsolationControl failing;
  install(failing, std::make_unique<RecordingExecutor>(true, seen, 1));
  const IsolationOutcome bad = apply_host_isolation(failing);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.message, "rule apply failed: denied by test");
  // The block rule was added, the allow rule failed: the block is removed
  // again so that the fleet console can still reach this computer.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "netsh|advfirewall|firewall|add|rule|name=VELK_FLEET_BLOCK_OUT|dir=out|action=block|enable=yes",
                      "netsh|advfirewall|firewall|add|rule|name=VELK_FLEET_ALLOW_C2|dir=out|action=allow|protocol=TCP|"
                      "remoteip=127.0.0.1|remoteport=8443",
                      "netsh|advfirewall|firewall|delete|rule|name=VELK_FLEET_BLOCK_OUT"}));
  // After a failed apply the state is unavailable and not open, even though the undo line
  // succeeded.
  EXPECT_EQ(read_isolation_state(failing), IsolationState::Unavailable);

  // Failing on the packet-filter line undoes the three rules, last first.
  seen.clear();
  HostIsolationControl late;
  install(late, std::make_unique<RecordingExecutor>(true, seen, 3));
  EXPECT_EQ(apply_host_isolation(late).message, "rule apply failed: denied by test");
  // Four lines were tried and three undone, 4 + 3 = 7. The packet-filter line failed, so it has no
  // undo of its own.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[4], "netsh|advfirewall|firewall|delete|rule|name=VELK_FLEET_ALLOW_LO");
  EXPECT_EQ(seen[5], "netsh|advfirewall|firewall|delete|rule|name=VELK_FLEET_ALLOW_C2");
  EXPECT_EQ(seen[6], "netsh|advfirewall|firewall|delete|rule|name=VELK_FLEET_BLOCK_OUT");
}

TEST(HostIsolation, UnisolationRunsTheRemovalLinesAndOnlyACompleteOneOpens) {
  HostIsolationControl refusing;
  {
    // The inner block releases the state lock before the lift, which needs that lock itself. The
    // state is set by hand so that the check below can tell an unchanged state from one turned to
    // open.
    auto g = refusing.state.lock();
    **g = IsolationState::Unavailable;
  }
  const IsolationOutcome refused = lift_host_isolation(refusing);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "unisolate requires privilege \u2014 honest-absent");
  EXPECT_EQ(refused.rules, remove_host_isolation());
  EXPECT_EQ(read_isolation_state(refusing), IsolationState::Unavailable);

  std::vector<std::string> seen;
  HostIsolationControl c;
  // Applying uses positions 0 to 3, so the lift starts at 4 and position 5 is its second line, the
  // removal of the server's allow rule. The block rule has been removed by then, yet the state has
  // to stay isolated, since only a complete lift opens it.
  install(c, std::make_unique<RecordingExecutor>(true, seen, 5));
  ASSERT_TRUE(apply_host_isolation(c).ok);
  const IsolationOutcome failed = lift_host_isolation(c);
  EXPECT_EQ(failed.message, "unisolate failed: denied by test");
  EXPECT_EQ(read_isolation_state(c), IsolationState::Isolated);
  // Clearing the list puts the second lift at positions 0 to 3. Position 5 is not reached, so the
  // same executor now lets all four lines through.
  seen.clear();
  const IsolationOutcome ok = lift_host_isolation(c);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.message, "host network restored (isolation table flushed)");
  EXPECT_EQ(seen.back(), "wfp|scaffold|flush|VELK_FLEET");
  EXPECT_EQ(read_isolation_state(c), IsolationState::Open);

  const IsolationActionResult r = isolation_action_result(ok, "fleet_trigger_local_unisolate");
  // The detail line uses the delimiter j because its text holds a closing parenthesis followed by
  // a quote, which would end a plain raw string too early.
  EXPECT_EQ(json::encode(r), std::string(R"({"ok":true,"summary":"Isolation applied (windows).",)"
                                         R"j("detail":"host network restored (isolation table flushed)",)j"
                                         R"("command":"fleet_trigger_local_unisolate","rules":[)") +
                                 R"("netsh advfirewall firewall delete rule name=VELK_FLEET_BLOCK_OUT",)"
                                 R"("netsh advfirewall firewall delete rule name=VELK_FLEET_ALLOW_C2",)"
                                 R"("netsh advfirewall firewall delete rule name=VELK_FLEET_ALLOW_LO",)"
                                 R"("wfp scaffold flush VELK_FLEET"]})");
}

TEST(HostIsolation, APoisonedExecLockChangesNoState) {
  HostIsolationControl c;
  try {
    // The guard is destroyed by the exception leaving the block, which breaks the lock.
    auto g = c.executor.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  const IsolationOutcome o = apply_host_isolation(c);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message, "isolation exec lock poisoned");
  EXPECT_EQ(o.rules.size(), 4u);
  // The state stays open, unlike after a refusal: without the exec lock nothing was tried, so
  // nothing is recorded.
  EXPECT_EQ(read_isolation_state(c), IsolationState::Open);
}

}  // namespace
}  // namespace velk::fleet

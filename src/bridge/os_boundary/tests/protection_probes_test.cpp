/*
 * Pins down what the protection probes report while no privileged helper is wired: flags stay
 * false and the texts say why. The fixture puts a fake process identity in place, so tests that
 * depend on a process id choose it through the fake. Whole answers are compared as encoded JSON
 * where a test must show that nothing else changed.
 */
#include "bridge/os_boundary/protection_probes.h"

#include <gtest/gtest.h>

#include "fake_process_identity.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/scoped_env.h"

namespace velk::bridge {
namespace {

// The override is built from identity_, so identity_ has to be declared first; it then also
// outlives the override, because members are destroyed in reverse order.
class ProtectionProbes : public ::testing::Test {
 protected:
  platform::testing::FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> use_identity_{identity_};
};

TEST_F(ProtectionProbes, OnlyServiceRecoveryFollowsTheEnvironment) {
  velk::testing::ScopedEnv env;
  env.unset("VELK_WINDOWS_SERVICE_RECOVERY");
  const ProcessProtectStatus off = windows_self_protection_row();
  EXPECT_FALSE(off.windowsServiceRecovery || off.dumpableDisabled || off.systemdRestart || off.systemdWatchdog ||
               off.windowsProtectedDacl || off.elamPpl || off.macosAuthSignal || off.antiKill);
  env.set("VELK_WINDOWS_SERVICE_RECOVERY", "");
  ProcessProtectStatus on = windows_self_protection_row();
  EXPECT_TRUE(on.windowsServiceRecovery);
  EXPECT_EQ(on.statement, off.statement);
  // With the one expected difference undone, equal JSON proves that no other encoded field
  // followed the variable.
  on.windowsServiceRecovery = false;
  EXPECT_EQ(json::encode(on), json::encode(off));
}

// Without an argument the probe names the current process, here the fake's 777; a given id such as
// 4 is used instead. The probe reports an attempt, yet neither applied nor privileged.
TEST_F(ProtectionProbes, KillswitchNamesTheGivenOrOwnProcessAndNeverApplies) {
  identity_.pid_value = 777;
  const KillswitchProbe own = killswitch_probe(std::nullopt);
  EXPECT_EQ(own.detail,
            "network killswitch honest-absent for pid=777: no CAP_NET_ADMIN / Network Extension / minifilter helper wired");
  EXPECT_EQ(own.statement, "Killswitch Unavailable (honest): " + own.detail +
                               " \u2014 never claim network cut without CAP_NET_ADMIN / helper.");
  const KillswitchProbe four = killswitch_probe(4);
  EXPECT_TRUE(four.detail.starts_with("network killswitch honest-absent for pid=4:"));
  EXPECT_TRUE(four.attempted);
  EXPECT_FALSE(four.applied || four.privileged);
}

// The planned lines are checked only through their count at the end of the detail, so a change in
// their number must be matched here.
TEST_F(ProtectionProbes, IsolationIsRefusedWithItsFourPlannedLines) {
  const IsolationHonesty h = fleet_isolation_honesty();
  EXPECT_FALSE(h.applied);
  EXPECT_TRUE(h.unavailable);
  EXPECT_EQ(h.detail,
            "network isolation requires CAP_NET_ADMIN / admin helper \u2014 honest-absent (no fake isolate); planned=4");
}

TEST_F(ProtectionProbes, PreExecProbeAnswersTheSameForEveryPath) {
  identity_.pid_value = UINT32_MAX - 5;  // the foreign id wraps
  const std::string first = json::encode(pre_exec_contract_probe(std::nullopt));
  for (const std::optional<std::string>& p : {std::optional<std::string>(""), std::optional<std::string>("  \t"),
                                              std::optional<std::string>("/usr/bin/env")}) {
    // A missing, an empty, a blank and a real path must all encode alike, so the path may not leak
    // into the answer.
    EXPECT_EQ(json::encode(pre_exec_contract_probe(p)), first);
  }
  const PreExecContractProbe probe = pre_exec_contract_probe(std::nullopt);
  EXPECT_EQ(probe.foreignVerdict, "unknown");
  EXPECT_FALSE(probe.selfBypassAllows || probe.foreignMayExecute || probe.preExecAvailable);
  EXPECT_EQ(probe.backend, "process-suspension-interceptor-absent");
}

}  // namespace
}  // namespace velk::bridge

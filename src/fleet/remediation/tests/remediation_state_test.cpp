/*
 * Checks the starting values of the remediation record, its behaviour once a lock is broken, and
 * that the process shares a single record. Most tests build a record of their own, because the
 * constructor reads the environment and the platform folders at that moment; those have to be
 * replaced before the record is declared. The shared record outlives the tests, so the one test
 * that uses it compares addresses and changes nothing in it.
 */
#include "fleet/remediation/remediation_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "fake_folders.h"
#include "velk/platform/facility.h"
#include "velk/testing/scoped_env.h"

namespace velk::fleet {
namespace {

namespace fs = std::filesystem;

TEST(FleetRemediationState, FreshRecordHoldsTheDefaults) {
  velk::testing::ScopedEnv env("HOME", "/home/tech");
  platform::testing::FakeFolders folders("/fake");
  platform::ScopedOverride<platform::Folders> use(folders);
  FleetRemediationState s;

  {
    // Each block lets go of its guard before the next lock is taken, in keeping with the rule that
    // these three locks are taken alone.
    auto io = s.io_velocity.lock();
    ASSERT_TRUE(io.ok());
    EXPECT_EQ((*io)->doc_write_threshold, 50u);
    EXPECT_EQ((*io)->ransom_ext_threshold, 10u);
    EXPECT_TRUE((*io)->events.empty());
    EXPECT_FALSE((*io)->recorded_at.has_value());
  }
  {
    auto g = s.folder_guard.lock();
    ASSERT_TRUE(g.ok());
    EXPECT_EQ((*g)->protected_roots,
              (std::vector<fs::path>{"/home/tech/Documents", "/home/tech/Desktop", "/home/tech/Pictures"}));
    EXPECT_TRUE((*g)->allowlist.empty());
    EXPECT_FALSE((*g)->live_enforcement);
  }
  {
    auto snap = s.snapshot_controller.lock();
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ((*snap)->freeze_dir, folders.get(platform::KnownFolder::Temp) / "velk-snapshot-trap");
    // The path is only worked out; building the record does not create the folder.
    EXPECT_FALSE(fs::exists((*snap)->freeze_dir));
  }
  EXPECT_EQ(read_isolation_state(s.isolation), IsolationState::Open);
  EXPECT_EQ(isolation_state_word(read_isolation_state(s.isolation)), "open");
  EXPECT_EQ(s.isolation.c2_address.text(), "127.0.0.1:8443");
  auto exec = s.isolation.executor.lock();
  ASSERT_TRUE(exec.ok());
  // Two stars pass the Result and the guard to reach the owning pointer, and the arrow then calls
  // the executor. The default one is not privileged, so a fresh record cannot apply rules.
  EXPECT_FALSE((**exec)->is_privileged());
}

TEST(FleetRemediationState, HomeFallsBackFromHomeToUserProfileToDot) {
  struct Case {
    std::optional<std::string> home, profile;
    fs::path documents;
  };
  // Paths compare by their parts, so "Documents" and "./Documents" differ. That tells a HOME set
  // to nothing, which still wins over USERPROFILE, from the "." used when both are missing.
  const Case cases[] = {
      {"", "/profile", "Documents"},
      {std::nullopt, std::nullopt, "./Documents"},
      {"/h", "/profile", "/h/Documents"},
      {std::nullopt, "/profile", "/profile/Documents"},
  };
  for (const Case& c : cases) {
    velk::testing::ScopedEnv env;
    // A missing value is unset explicitly, since the machine running the test may well have its
    // own HOME.
    if (c.home) env.set("HOME", *c.home); else env.unset("HOME");
    if (c.profile) env.set("USERPROFILE", *c.profile); else env.unset("USERPROFILE");
    FleetRemediationState s;
    auto g = s.folder_guard.lock();
    ASSERT_TRUE(g.ok());
    ASSERT_EQ((*g)->protected_roots.size(), 3u);
    EXPECT_EQ((*g)->protected_roots[0], c.documents);
    EXPECT_EQ((*g)->protected_roots[2].filename(), "Pictures");
  }
}

TEST(RefusingIsolationExecutor, RefusesNamingOnlyTheProgram) {
  RefusingIsolationExecutor ex;
  // The last argument stands for something private. The full comparison of the error text fails if
  // any argument leaks into it.
  const std::vector<std::string> args = {"advfirewall", "firewall", "add", "rule", "name=secret-arg"};
  auto r = ex.exec("netsh", args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "isolation exec unavailable without privilege (refused in-process): netsh");
  EXPECT_FALSE(ex.is_privileged());
}

TEST(FleetRemediationState, ConcurrentFirstCallersShareOneRecord) {
  std::atomic<bool> go{false};
  // Each thread writes only its own slot, and both are read after the joins, so the slots need no
  // lock.
  FleetRemediationState* seen[2] = {nullptr, nullptr};
  std::thread a([&] {
    // Both threads spin until the flag is set, so their first calls come close together. That
    // makes an overlap likely but does not force it.
    while (!go) {
    }
    seen[0] = &fleet_remediation_state();
  });
  std::thread b([&] {
    while (!go) {
    }
    seen[1] = &fleet_remediation_state();
  });
  go = true;
  a.join();
  b.join();
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &fleet_remediation_state());
}

// The throw happens while the guard is alive, so unwinding releases it under an exception and
// breaks the lock. If the lock was broken already, the assertion returns before the throw.
template <class T>
void fail_while_holding(PoisonableLock<T>& lock) {
  try {
    auto g = lock.lock();
    ASSERT_TRUE(g.ok());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(FleetRemediationState, ALockBrokenByAFailedHolderStaysBroken) {
  FleetRemediationState s;
  fail_while_holding(s.isolation.executor);
  fail_while_holding(s.io_velocity);
  fail_while_holding(s.folder_guard);
  fail_while_holding(s.snapshot_controller);
  // The second round shows that a failed attempt to take the lock does not mend it.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(s.isolation.executor.lock().error(), "isolation exec lock poisoned");
    EXPECT_EQ(s.io_velocity.lock().error(), "io_velocity lock poisoned");
    EXPECT_EQ(s.folder_guard.lock().error(), "folder_guard lock poisoned");
    EXPECT_EQ(s.snapshot_controller.lock().error(), "snapshot controller lock poisoned");
  }
  // a broken isolation-state lock reads as unavailable; the other locks are untouched by it
  HostIsolationControl control;
  fail_while_holding(control.state);
  EXPECT_EQ(read_isolation_state(control), IsolationState::Unavailable);
  // Breaking one lock of a control leaves the other usable.
  EXPECT_TRUE(control.executor.lock().ok());
}

TEST(IpSocketAddress, TextForms) {
  using V6 = std::array<std::uint16_t, 8>;
  // The brackets keep the port apart from the colons of an IPv6 address. The longest run of zeros
  // is shortened: 1,0,0,1,0,0,0,1 has runs of two and three, so only the second becomes "::". A
  // single zero, as in 1,0,1, is written out.
  const std::pair<IpSocketAddress, std::string_view> cases[] = {
      {{std::array<std::uint8_t, 4>{10, 0, 0, 254}, 1}, "10.0.0.254:1"},
      {{V6{0, 0, 0, 0, 0, 0, 0, 1}, 8443}, "[::1]:8443"},
      {{V6{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, 443}, "[2001:db8::1]:443"},
      {{V6{1, 0, 0, 1, 0, 0, 0, 1}, 2}, "[1:0:0:1::1]:2"},
      {{V6{1, 0, 1, 1, 1, 1, 1, 1}, 3}, "[1:0:1:1:1:1:1:1]:3"},
      {{V6{0, 0, 0, 0, 0, 0, 0, 0}, 4}, "[::]:4"},
  };
  for (const auto& [addr, text] : cases) EXPECT_EQ(addr.text(), text);
}

}  // namespace
}  // namespace velk::fleet

// The watch's persist walk (finding ids, severities, notes, evidence, the
// failures) and the autostart policy (lenient reading, the written file, the
// apply paths), each over a fresh bridge state in a test folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bridge/protection_bridge/tests/bridge_fixture.h"
#include "bridge/service_watch_ops/watch_autostart.h"
#include "bridge/service_watch_ops/watch_persist.h"
#include "bridge/service_watch_status/service_watch_status.h"
#include "quarantine/findings/security_finding_store.h"
#include "velk/testing/files.h"

namespace velk::bridge {
namespace {

using realtime::ServiceWatchEvent;
using velk::testing::read_file;
using velk::testing::write_file;

// Points TEMP at the test folder and removes USERPROFILE, so the default watch roots are
// predictable: the tests below expect "/tmp" and the test folder.
class WatchOps : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    env_.set("TEMP", files().string());
    env_.unset("USERPROFILE");
  }
  void TearDown() override {
    // A test may have started the watch; stopping it first keeps its thread from running on while
    // the base fixture is torn down.
    realtime::stop_service_watch_thread();
    BridgeTest::TearDown();
  }
  fs::path policy_file() const { return bridge() / "watch-autostart.json"; }
  std::vector<std::string> evidence_kinds() const {
    std::vector<std::string> kinds;
    // No evidence file counts as no lines, which lets a test assert that nothing was recorded.
    if (!fs::exists(evidence())) return kinds;
    for (const auto& l : evidence_lines(evidence())) kinds.push_back(l.kind);
    return kinds;
  }
};

// "watch-" + decimal milliseconds + "-" + 8 lower-case hexadecimal digits.
bool is_watch_id(const std::string& id) {
  // In "watch-1700-0a1b2c3d" the second dash is at index 10 and the length is 19, which is dash +
  // 9. A dash at index 6 would mean that the milliseconds are missing.
  if (id.rfind("watch-", 0) != 0) return false;
  const std::size_t dash = id.find('-', 6);
  if (dash == std::string::npos || dash == 6 || id.size() != dash + 9) return false;
  for (std::size_t i = 6; i < dash; ++i)
    if (id[i] < '0' || id[i] > '9') return false;
  for (std::size_t i = dash + 1; i < id.size(); ++i)
    if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  return true;
}

// The observation time is the same for each event, so it cannot be what keeps two findings apart.
ServiceWatchEvent event(std::string path, std::string verdict, std::string reason, float score) {
  return ServiceWatchEvent{.path = std::move(path), .verdict = std::move(verdict), .reason = std::move(reason),
                           .score = score, .observedAtUnix = 1};
}

// Seven blocks and one unknown go through a single walk. Each block must give a finding with its
// own id, even when several are made within the same millisecond; the unknown gives none.
TEST_F(WatchOps, EveryBlockEventOfOneWalkKeepsItsOwnFinding) {
  std::vector<ServiceWatchEvent> events;
  for (int i = 0; i < 6; ++i) events.push_back(event("/w/b" + std::to_string(i), "block", "rule-b", 0.85f));
  // Lies just under the 0.85 of the other blocks, to pin the boundary between High and Critical.
  events.push_back(event("/w/low", "block", "rule-low", 0.849f));
  events.push_back(event("/w/u", "unknown", "undecided", 0.0f));
  auto r = persist_watch_events(events);
  ASSERT_TRUE(r) << r.error();
  // The summary describes the last event of the walk, although that one is unknown and is not
  // persisted.
  EXPECT_EQ(r->scanned, "/w/u");
  EXPECT_EQ(r->verdict, "unknown");
  EXPECT_EQ(r->persisted, 7u);
  ASSERT_EQ(r->findingIds.size(), 7u);
  for (const auto& id : r->findingIds) EXPECT_TRUE(is_watch_id(id)) << id;
  EXPECT_EQ(std::set<std::string>(r->findingIds.begin(), r->findingIds.end()).size(), 7u);

  auto stored = findings::read_security_findings_file();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->findings.size(), 7u);  // none dropped as a repeat
  const SecurityFinding& first = stored->findings.front();
  EXPECT_EQ(first.id, r->findingIds.front());
  EXPECT_EQ(first.severity, Severity::Critical);
  EXPECT_EQ(first.signatureNote, "watch_score=0.85");
  EXPECT_TRUE(first.detail.ends_with("service_watch; rule-b")) << first.detail;
  const SecurityFinding& low = stored->findings.back();
  EXPECT_EQ(low.severity, Severity::High);
  // Severity follows the raw score and the note the rounded one, so a High and a Critical finding
  // can show the same note.
  EXPECT_EQ(low.signatureNote, "watch_score=0.85");  // 0.849 shown with two decimals

  const auto lines = evidence_lines(evidence());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines.front().kind, "watch_persist");
  EXPECT_EQ(lines.front().summary, "path=/w/b0 reason=rule-b");
  // One append for each block and none for the unknown.
  EXPECT_EQ(counters().evidenceAppends, 7u);
  // NaN fails any ordered comparison with a threshold, so the lower severity is the expected
  // answer.
  EXPECT_EQ(watch_severity(std::nanf("")), "high");
}

TEST_F(WatchOps, AnEmptyDrainStillNeedsTheBridge) {
  auto r = service_watch_drain_and_persist(std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // With no events there is still a complete answer, with the verdict "none".
  EXPECT_EQ(json::encode(*r), R"({"scanned":"","verdict":"none","persisted":0,"findingIds":[]})");

  // Drops the state made by the first drain, so that the next call has to create it again and
  // meets the changed folder mode.
  testing::reset_bridge();
  fs::permissions(bridge(), fs::perms::group_write, fs::perm_options::add);  // refused as a bridge folder
  auto refused = service_watch_drain_and_persist(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("av_bridge folder refused"), std::string::npos) << refused.error();
  // Puts the mode back so that the next failure can come only from the poisoned lock.
  fs::permissions(bridge(), fs::perms::group_write, fs::perm_options::remove);

  testing::poison_bridge_lock();
  auto poisoned = persist_watch_events({event("/w/x", "block", "r", 1.0f)});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "av_bridge lock poisoned");
}

// Each field falls back by itself. An optIn of "yes" is not a boolean and reads as false while the
// roots beside it are kept; 3 and null are dropped from the list; a roots value that is not an
// array gives no roots.
TEST_F(WatchOps, PolicyFileIsReadLeniently) {
  const struct {
    std::string text;
    bool optIn;
    std::vector<std::string> roots;
  } cases[] = {
      {"", false, {}},
      {"not json", false, {}},
      {"[true]", false, {}},
      {R"({"optIn":"yes","roots":["/a",3,"/b",null]})", false, {"/a", "/b"}},
      {R"({"optIn":true,"roots":"/a","other":1})", true, {}},
      {R"({"optIn":true,"roots":["C:\\Program Files\\x"]})", true, {"C:\\Program Files\\x"}},
  };
  for (const auto& c : cases) {
    const WatchAutostartPolicy p = read_watch_autostart_text(c.text);
    EXPECT_EQ(p.optIn, c.optIn) << c.text;
    EXPECT_EQ(p.roots, c.roots) << c.text;
    // The statement follows the flag as read, not the text of the file.
    EXPECT_EQ(p.statement, c.optIn ? kAutostartOn : kAutostartOff) << c.text;
  }
  // No file at all, and one too large to be a policy.
  EXPECT_EQ(load_watch_autostart_policy(), read_watch_autostart_text(""));
  // The 70000 spaces leave the JSON valid and opted in, so a false here can come only from the
  // size limit.
  write_file(policy_file(), R"({"optIn":true,"roots":[)" + std::string(70000, ' ') + "]}");
  EXPECT_FALSE(load_watch_autostart_policy().optIn);
}

TEST_F(WatchOps, SetWritesTheCompactPolicyWholeAndAnswersItReadBack) {
  auto set = set_watch_autostart_policy(true, std::nullopt);
  ASSERT_TRUE(set) << set.error();
  // Passing no roots writes the default ones into the file; they are not left to be worked out at
  // reading.
  EXPECT_EQ(read_file(policy_file()), R"({"optIn":true,"roots":["/tmp",)" + json::encode(files().string()) + "]}");
  EXPECT_EQ(set->roots.front(), "/tmp");
  EXPECT_EQ(set->statement, kAutostartOn);
  // Readable and writable by the owner alone.
  EXPECT_EQ(velk::testing::mode_of(policy_file()) & 0777, 0600u);
  const auto lines = evidence_lines(evidence());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, "watch_autostart");
  EXPECT_EQ(lines[0].summary, "opt_in=true roots=2");

  const std::string before = read_file(policy_file());
  // Five roots are one over the limit. The refusal must come before the write, which the unchanged
  // file shows.
  auto five = set_watch_autostart_policy(true, std::vector<std::string>{"/a", "/b", "/c", "/d", "/e"});
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error(), "autostart max 4 LKG roots");
  EXPECT_EQ(read_file(policy_file()), before);

  // The file stays written when the evidence step fails.
  testing::poison_bridge_lock();
  // An empty list, unlike an absent one, is written as it is and not replaced by the defaults.
  auto poisoned = set_watch_autostart_policy(false, std::vector<std::string>{});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "av_bridge lock poisoned");
  EXPECT_EQ(read_file(policy_file()), R"({"optIn":false,"roots":[]})");
}

TEST_F(WatchOps, ApplyStartsOnlyWithConsentAndOnlyOverAcceptedRoots) {
  // Without consent the stored roots are still answered, but no watch starts and no evidence is
  // written.
  write_file(policy_file(), R"({"optIn":false,"roots":["/x"]})");
  auto off = apply_watch_autostart();
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(json::encode(*off),
            R"({"optIn":false,"watchStarted":false,"fanotifyLiveDeny":false,"roots":["/x"],"statement":)" +
                json::encode(std::string(kAutostartNothingStarted)) + "}");
  EXPECT_FALSE(service_watch_statement().running);
  EXPECT_TRUE(evidence_kinds().empty());

  // Storing this root succeeds; the refusal comes when the policy is applied.
  ASSERT_TRUE(set_watch_autostart_policy(true, std::vector<std::string>{"C:\\Program Files\\Tool"}));
  auto refused = apply_watch_autostart();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "root refused (LKG): C:\\Program Files\\Tool \u2014 full Applications/Program Files walk forbidden");
  EXPECT_FALSE(service_watch_statement().running);

  // Opting in with an empty list is valid: applying it falls back to the default roots, as the
  // answer below shows.
  ASSERT_TRUE(set_watch_autostart_policy(true, std::vector<std::string>{}));
  auto on = apply_watch_autostart();
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->watchStarted);
  // The watch runs in user mode, so a successful start still reports no live deny.
  EXPECT_FALSE(on->fanotifyLiveDeny);
  EXPECT_EQ(on->roots, (std::vector<std::string>{"/tmp", files().string()}));
  EXPECT_EQ(on->statement,
            "Opt-in apply: user-mode watch running=true; fanotify live_deny=false (Continuous fanotify DENY loop "
            "is Linux-only; honest-absent on this host.)");
  const ServiceWatchStatus watch = service_watch_statement();
  EXPECT_TRUE(watch.running);
  EXPECT_EQ(watch.intervalMs, 2000u);
  // The last line is the one from the apply, after those of the two policy writes.
  EXPECT_EQ(evidence_lines(evidence()).back().summary, "watch=true fanotify_live=false");
}

}  // namespace
}  // namespace velk::bridge

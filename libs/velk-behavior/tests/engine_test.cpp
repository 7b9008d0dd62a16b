// The rule engine's evaluation: firing and tallies, the window and its drops,
// the budgets and their cool-down, kill and quarantine decisions, allow-list
// modes, lineage and actors, and the built-in pack on typical events.
#include "velk/behavior/engine.h"

#include <gtest/gtest.h>

#include <fake_clock.h>

#include "behavior_fixtures.h"
#include "velk/platform/clock.h"
#include "velk/testing/scoped_env.h"

namespace velk::behavior {
namespace {

using namespace std::chrono_literals;
using testing::load;
using testing::pack;
using testing::rule;
using testing::set;

// Each test runs on a hand-driven clock and with the disable variable unset, so neither real time
// nor the host's environment decides whether the engine evaluates.
class EngineTest : public ::testing::Test {
 protected:
  platform::testing::FakeClock clock_;
  // Holds a reference to clock_ and so must be declared after it: members are destroyed in reverse
  // order, which ends the override before the clock goes away.
  platform::ScopedOverride<platform::Clock> use_clock_{clock_};
  velk::testing::ScopedEnv env_{"VELK_BEHAVIOR_DISABLE", std::nullopt};
};

// The image, parent and command line stay empty unless a test fills them in. Time is passed in as
// ts, separate from the fake clock, so tests can move the event window and the cool-down
// independently.
BehaviorEvent event(EventKind kind, std::uint32_t pid, std::uint64_t ts, std::string path = "C:\\u\\f.txt") {
  BehaviorEvent e;
  e.kind = kind;
  e.pid = pid;
  e.ts_ms = ts;
  e.path = std::move(path);
  e.platform = kPlatformWindows;
  return e;
}

// Takes the object by value and returns the changed copy, so calls can be nested to change several
// members in one expression.
json::Value with(json::Value v, std::string_view key, json::Value value) {
  set(v, key, std::move(value));
  return v;
}

using Kind = StepOutcome::Kind;

// An alert marks the crossing from below min_hits to min_hits, not every event at or above it.
// With a window of 100 ms, the event at 105 pushes out only ts 0, so the tally goes from 4 to 3
// and back to 4 without ever being below 3. The event at 125 pushes out 10 and 20, leaving 2, and
// its own hit makes the third.
TEST_F(EngineTest, ARuleFiresAgainOnlyAfterItsTallyFallsBelowMinHits) {
  BehaviorEngine eng = load(with(pack({with(rule("three"), "min_hits", 3)}), "window_ms", 100));
  const std::pair<std::uint64_t, Kind> steps[] = {
      {0, Kind::NoAlert}, {10, Kind::NoAlert}, {20, Kind::Alert},  // tally 3
      {30, Kind::NoAlert},                                          // tally 4
      {105, Kind::NoAlert},                                         // ts 0 leaves: 3, then 4
      {125, Kind::Alert},                                           // ts 10 and 20 leave: 2, then 3
  };
  for (const auto& [ts, want] : steps) {
    EXPECT_EQ(behavior_rules_evaluate(eng, event(EventKind::FileWrite, 700, ts)).kind, want) << ts;
  }
  // The window now holds the events at 30, 105 and 125, which are the three hits counted here.
  EXPECT_EQ(eng.tallies.at(tally_key(700, 0)), 3u);
}

// With room for two events, every further one pushes out the oldest and counts as a drop. The test
// runs that count up to the budget of 10,000, then checks the pause and the restart.
TEST_F(EngineTest, TheFullWindowDropsItsOldestAndTheDropBudgetCoolsDown) {
  BehaviorEngine eng = load(with(pack({rule("r")}), "max_events", 2));
  EXPECT_EQ(behavior_rules_evaluate(eng, event(EventKind::FileWrite, 9, 1)).drops, 0u);
  EXPECT_EQ(behavior_rules_evaluate(eng, event(EventKind::FileWrite, 9, 2)).drops, 0u);
  const StepOutcome third = behavior_rules_evaluate(eng, event(EventKind::FileWrite, 9, 3));
  EXPECT_EQ(third.drops, 1u);
  EXPECT_EQ(engine_status_snapshot(eng).window_length, 2u);
  // The dropped event's hit is taken back from the tally: three hits were added and one removed.
  // Without that the tally would keep growing while the window stays at two.
  EXPECT_EQ(eng.tallies.at(tally_key(9, 0)), 2u);

  // Drops up to the budget: the evaluation that reaches it still answers.
  std::uint64_t ts = 4;
  while (eng.drops < 9'999) behavior_rules_evaluate(eng, event(EventKind::FileWrite, 9, ts++));
  // The loop stops at 9,999 drops, so this call makes the 10,000th. It gives no alert because the
  // tally never fell below min_hits of 1 since the first event, not because evaluation was
  // skipped.
  const StepOutcome last = behavior_rules_evaluate(eng, event(EventKind::FileWrite, 9, ts++));
  EXPECT_EQ(last.kind, Kind::NoAlert);
  EXPECT_EQ(last.drops, 10'000u);
  EngineStatus s = engine_status_snapshot(eng);
  EXPECT_EQ(s.degraded_reason, "backpressure drop budget");
  EXPECT_FALSE(s.healthy);
  EXPECT_FALSE(behavior_engine_healthy(eng));
  EXPECT_EQ(s.budget_trips, 1u);

  // Degraded: nothing is evaluated until the cool-down has passed.
  const StepOutcome during = behavior_rules_evaluate(eng, event(EventKind::FileWrite, 9, ts++));
  // A skipped event leaves the drop count at 10,000: it is neither put into the window nor counted
  // as a drop, though the outcome still reports the count.
  EXPECT_EQ(during.kind, Kind::NotEvaluated);
  EXPECT_EQ(during.drops, 10'000u);
  // The cool-down follows the platform clock and not the event times, which move by only 1 ms per
  // event here. After 59 s the engine still refuses, and one more second completes the 60 s.
  clock_.advance(59s);
  EXPECT_EQ(behavior_rules_evaluate(eng, event(EventKind::FileWrite, 9, ts++)).kind, Kind::NotEvaluated);
  clock_.advance(1s);
  // The window kept its two events through the pause, so this event drops one at once, and the
  // tally is still high enough that no new alert is raised.
  const StepOutcome after = behavior_rules_evaluate(eng, event(EventKind::FileWrite, 9, ts++));
  EXPECT_EQ(after.kind, Kind::NoAlert);
  EXPECT_EQ(after.drops, 1u);  // the budget count restarted
  s = engine_status_snapshot(eng);
  EXPECT_TRUE(s.healthy);
  // The lifetime count survives the restart of the budget count: 10,000 drops before the pause and
  // one after it.
  EXPECT_EQ(s.lifetime_drops, 10'001u);
  EXPECT_EQ(s.budget_trips, 1u);
  // One process and one rule can leave at most one tally entry, however many events have passed
  // through.
  EXPECT_LE(eng.tallies.size(), 1u);
}

// Compares two ways of being degraded: the stall budget, which clears after the cool-down, and the
// environment switch, which no amount of time clears.
TEST_F(EngineTest, StallsDegradeForACooldownAndTheEnvironmentSwitchForGood) {
  BehaviorEngine eng = load(pack({rule("r")}));
  clock_.set_auto_advance(6ms);  // every evaluation takes 6 ms
  // The first 32 evaluations all answer, including the one that uses up the budget. The check is
  // for "not NotEvaluated" because the first event alerts and the later ones do not.
  for (int i = 0; i < 32; ++i) {
    EXPECT_NE(behavior_rules_evaluate(eng, event(EventKind::FileWrite, 9, i)).kind, Kind::NotEvaluated) << i;
  }
  EXPECT_EQ(engine_status_snapshot(eng).degraded_reason, "stall budget");
  EXPECT_EQ(engine_status_snapshot(eng).stalls, 32u);
  // The refused event adds no stall, which is why the lifetime count below is still 32.
  EXPECT_EQ(behavior_rules_evaluate(eng, event(EventKind::FileWrite, 9, 40)).kind, Kind::NotEvaluated);
  // The automatic advance has to stop before the next evaluation; otherwise that one would take 6
  // ms as well and the stall count would be 1 instead of 0.
  clock_.set_auto_advance(0ms);
  clock_.advance(60s);
  // Evaluated again (the window still holds the earlier hits, so no alert).
  EXPECT_EQ(behavior_rules_evaluate(eng, event(EventKind::FileWrite, 9, 41)).kind, Kind::NoAlert);
  EXPECT_EQ(engine_status_snapshot(eng).stalls, 0u);
  EXPECT_EQ(engine_status_snapshot(eng).lifetime_stalls, 32u);

  // The variable is set before the second engine is loaded and stays set until the end of the
  // test.
  velk::testing::ScopedEnv off("VELK_BEHAVIOR_DISABLE", "1");
  BehaviorEngine disabled = load(pack({rule("r")}));
  for (std::uint64_t ts = 0; ts < 3; ++ts) {
    const StepOutcome o = behavior_rules_evaluate(disabled, event(EventKind::FileWrite, 9, ts));
    EXPECT_EQ(o.kind, Kind::NotEvaluated);
    EXPECT_EQ(o.drops, 0u);
  }
  // An hour is sixty times the cool-down, so a time-limited pause would have ended by now.
  clock_.advance(3600s);
  EXPECT_EQ(behavior_rules_evaluate(disabled, event(EventKind::FileWrite, 9, 5)).kind, Kind::NotEvaluated);
  EXPECT_EQ(engine_status_snapshot(disabled).degraded_reason, "VELK_BEHAVIOR_DISABLE=1");

  // An engine that is not there is a valid argument: the overloads for an optional answer
  // NotEvaluated and zero drops instead of reading the empty value.
  std::optional<BehaviorEngine> absent;
  EXPECT_EQ(behavior_rules_evaluate(absent, event(EventKind::FileWrite, 9, 1)).kind, Kind::NotEvaluated);
  EXPECT_EQ(behavior_engine_drops(absent), 0u);
}

// Checks which targets an alert may name. Killing and quarantining are decided separately, so a
// process can be killed while its image file is left alone, and the reverse.
TEST_F(EngineTest, KillAndQuarantineDecisions) {
  struct Case {
    std::string name;
    std::uint32_t pid;
    std::uint8_t platform;
    std::string image;
    // The pid expected as kill target, or nothing where the kill is refused and a note must say
    // so.
    std::optional<std::uint32_t> kill;
    // The image path expected for quarantine, spelled as in the event, or nothing where it is
    // refused.
    std::optional<std::string> quarantine;
    // Compared in order: when both are refused, the kill note comes before the quarantine note.
    std::vector<std::string> notes;
  };
  const std::string kill_note(kNoteKillRefused), q_note(kNoteQuarantineRefused);
  const std::string user_tool = "C:\\Users\\a\\Downloads\\tool.exe";
  const std::string ps = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  // The pid rows test the limits on each side: on Windows 4 is refused and 5 is not, while
  // elsewhere 1 is refused and 4 is not. The image rows show that a file under the system folder
  // is never quarantined here, and that PowerShell may still be killed where svchost and notepad
  // may not. The notepad row uses lower case and forward slashes, so both spellings of a path must
  // compare equal. An empty image leaves nothing to quarantine but does not prevent the kill.
  const Case cases[] = {
      {"windows pid 4", 4, 1, user_tool, std::nullopt, user_tool, {kill_note}},
      {"windows pid 5", 5, 1, user_tool, 5, user_tool, {}},
      {"other pid 1", 1, 0, user_tool, std::nullopt, user_tool, {kill_note}},
      {"other pid 4", 4, 0, user_tool, 4, user_tool, {}},
      {"system powershell", 900, 1, ps, 900, std::nullopt, {q_note}},
      {"system svchost", 900, 1, "C:\\Windows\\System32\\svchost.exe", std::nullopt, std::nullopt, {kill_note, q_note}},
      {"system notepad", 900, 1, "c:/windows/system32/notepad.exe", std::nullopt, std::nullopt, {kill_note, q_note}},
      {"explorer itself", 900, 1, "C:\\Windows\\explorer.exe", std::nullopt, std::nullopt, {kill_note, q_note}},
      {"no image", 900, 1, "", 900, std::nullopt, {q_note}},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh engine, since several share pid 900 and a tally left by an earlier
    // case would hold back the next alert.
    BehaviorEngine eng = load(pack({rule("k")}));
    BehaviorEvent e = event(EventKind::FileWrite, c.pid, 1);
    e.platform = c.platform;
    e.image = c.image;
    const StepOutcome o = behavior_rules_evaluate(eng, e);
    // Fatal on purpose: the lines below read through o.alert, which is empty without an alert.
    ASSERT_EQ(o.kind, Kind::Alert) << c.name;
    EXPECT_EQ(o.alert->kill_target, c.kill) << c.name;
    EXPECT_EQ(o.alert->quarantine_path, c.quarantine) << c.name;
    EXPECT_EQ(o.alert->notes, c.notes) << c.name;
    // One remaining target is enough to ask for a response; with both refused the alert only
    // informs.
    EXPECT_EQ(o.alert->respond, c.kill.has_value() || c.quarantine.has_value()) << c.name;
  }

  // Only high severity with high confidence and kill_quarantine names targets.
  struct Decision {
    const char* severity;
    const char* confidence;
    const char* response;
    Kind kind;
    // Whether the alert should name a kill target and ask for a response.
    bool targets;
  };
  // Each row differs from the first in at least one of the three settings. The results do not
  // simply follow severity: high with medium confidence stays silent, while medium with low
  // confidence alerts but names no targets.
  const Decision decisions[] = {
      {"high", "high", "kill_quarantine", Kind::Alert, true}, {"high", "high", "alert", Kind::Alert, false},
      {"high", "medium", "kill_quarantine", Kind::NoAlert, false}, {"medium", "low", "kill_quarantine", Kind::Alert, false},
      {"low", "high", "kill_quarantine", Kind::NoAlert, false},
  };
  for (const Decision& d : decisions) {
    json::Value r = with(with(with(rule("d"), "severity", d.severity), "confidence", d.confidence), "response",
                         d.response);
    BehaviorEngine eng = load(pack({r}));
    BehaviorEvent e = event(EventKind::FileWrite, 900, 1);
    // An image in a user folder and a pid of 900 would allow both targets, so a missing target
    // comes from the rule's settings and not from a refusal.
    e.image = user_tool;
    const StepOutcome o = behavior_rules_evaluate(eng, e);
    EXPECT_EQ(o.kind, d.kind) << d.severity << d.confidence << d.response;
    if (o.alert) {
      EXPECT_EQ(o.alert->kill_target.has_value(), d.targets);
      EXPECT_EQ(o.alert->respond, d.targets);
      EXPECT_EQ(o.alert->severity, d.severity);
      EXPECT_EQ(o.alert->confidence, d.confidence);
      // Notes record refused targets. A rule that never asks for targets has nothing refused, so
      // the list must be empty rather than hold refusal notes.
      if (!d.targets) {
        EXPECT_TRUE(o.alert->notes.empty());
      }
    }
  }
}

// Separates the two numbers an evaluation works with: the rank key, which picks the rule the alert
// is named after, and the score, which adds up the points of the rules that hold.
TEST_F(EngineTest, RankKeysChooseTheRuleAndTheScoreSumsEveryRuleAtItsMinimum) {
  // Equal keys: the earlier rule. A higher key wins wherever it stands.
  BehaviorEngine tie = load(pack({rule("first"), rule("second")}));
  StepOutcome o = behavior_rules_evaluate(tie, event(EventKind::FileWrite, 9, 1));
  ASSERT_EQ(o.kind, Kind::Alert);
  EXPECT_EQ(o.alert->rule_id, "first");
  // Both rules count, 50 + 50, although only the first is named.
  EXPECT_EQ(o.alert->score, 100u);

  BehaviorEngine ranked =
      load(pack({with(rule("plain"), "response", "alert"), with(rule("weighted"), "points", 46)}));
  o = behavior_rules_evaluate(ranked, event(EventKind::FileWrite, 9, 1));
  ASSERT_EQ(o.kind, Kind::Alert);
  // 46 points is the smallest value that still wins: 61 against 60. With 45 the keys would tie and
  // the earlier rule "plain" would be named.
  EXPECT_EQ(o.alert->rule_id, "weighted");  // 46 + 10 + 5 beats 50 + 10
  // The score is the plain sum 50 + 46; the extra amounts in the rank key are not part of it.
  EXPECT_EQ(o.alert->score, 96u);
  // The event has no image and no target, so those fields stay in the message as empty text and
  // pid 0 instead of being left out.
  EXPECT_EQ(o.alert->message, "weighted T0000 score=96 actor_pid=9 actor= target_pid=0 target=");
}

// Needs neither the clock nor an engine, so it runs without the fixture and calls the matcher
// directly.
TEST(FlagMatching, TokensAndSeparators) {
  struct Case {
    std::string cmdline;  // already lower case
    std::vector<std::string> flags;
    bool match;
  };
  // A flag must equal a whole token, or the part of it before ':' or '='; a longer token that
  // merely starts with the flag does not count. The full word -encoding is passed over even when
  // it is listed, yet a real -e later on the same line is still found. Quotes around a token are
  // stripped, also when nested.
  const Case cases[] = {
      {"powershell -encoding utf8 -e payload", {"-e"}, true},
      {"powershell -encoding utf8 payload", {"-e"}, false},
      {"powershell -encoding utf8 payload", {"-encoding"}, false},
      {"powershell -encoding=utf8 payload", {"-encoding"}, false},
      {"powershell -enc:aaa", {"-enc"}, true},
      {"powershell -enc:aaa", {"-e"}, false},
      {"powershell -e=abc", {"-e"}, true},
      {"powershell \"-ec\" 'x'", {"-ec"}, true},
      {"powershell '\"-e\"'", {"-e"}, true},
      {"powershell\xC2\xA0-e x", {"-e"}, true},  // no-break space separates tokens
      {"powershell -ex", {"-e"}, false},
      {"", {"-e"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(cmdline_has_flag(c.cmdline, c.flags), c.match) << c.cmdline;
}

// The matcher expects lower-case input, so the engine has to lower both sides: here the pack says
// -E and the command line is in mixed case.
TEST_F(EngineTest, CommandLineFlagsAreComparedInLowerCase) {
  // The condition given replaces the default one on file_write, so the rule has no kind
  // requirement and can match a process start.
  BehaviorEngine eng = load(pack({rule("flag", json::Value::object({{"cmdline_flag_any", json::Value::array({"-E"})}}))}));
  BehaviorEvent e = event(EventKind::ProcessStart, 9, 1);
  e.cmdline = "PowerShell -Encoding UTF8 -E payload";
  EXPECT_EQ(behavior_rules_evaluate(eng, e).kind, Kind::Alert);
}

// An exempt event shows up as NoAlert. The rule would otherwise fire on its first event, so the
// allow-list is the only thing that can silence it here.
TEST_F(EngineTest, AllowListModes) {
  struct Case {
    std::string name;
    const char* mode;
    // Whose image is looked up in the allow-list: that of the acting process or that of its
    // parent.
    const char* subject;
    std::string image;
    std::string parent_image;
    // Describes the event's own image; the parent subject gets no benefit from it.
    bool is_signed;
    bool exempt;
  };
  const std::string sys = "C:\\Windows\\System32\\tool.exe";
  // The same system path appears under none, os_only and vendor, which shows that the mode decides
  // and not the path alone. A system folder needs no signature, while a vendor name does. LINK.EXE
  // in capitals must match just as link.exe would.
  const Case cases[] = {
      {"none ignores system", "none", "actor", sys, "", false, false},
      {"os_only system", "os_only", "actor", sys, "", false, true},
      {"os_only user", "os_only", "actor", "C:\\Users\\a\\tool.exe", "", false, false},
      // A vendor name exempts only a signed image.
      {"vendor unsigned link", "vendor", "actor", "C:\\Users\\a\\Downloads\\link.exe", "", false, false},
      {"vendor signed link", "vendor", "actor", "C:\\Users\\a\\Downloads\\LINK.EXE", "", true, true},
      {"vendor unsigned msiexec", "vendor", "actor", "C:\\Users\\a\\msiexec.exe", "", false, false},
      {"vendor signed msiexec", "vendor", "actor", "C:\\Users\\a\\msiexec.exe", "", true, true},
      {"vendor system", "vendor", "actor", sys, "", false, true},
      // The signature speaks for the actor, never for a parent subject.
      {"vendor parent signed", "vendor", "parent", "C:\\Users\\a\\x.exe", "C:\\Users\\a\\msbuild.exe", true, false},
      {"os_only parent system", "os_only", "parent", "C:\\Users\\a\\x.exe", sys, false, true},
      // No parent image and no known parent: the event's own image.
      {"os_only parent unknown", "os_only", "parent", sys, "", false, true},
      {"os_only parent unknown user", "os_only", "parent", "C:\\Users\\a\\x.exe", "", false, false},
  };
  for (const Case& c : cases) {
    json::Value r = with(with(rule("m"), "allowlist_mode", c.mode), "subject", c.subject);
    BehaviorEngine eng = load(pack({r}));
    BehaviorEvent e = event(EventKind::FileWrite, 900, 1);
    e.image = c.image;
    e.parent_image = c.parent_image;
    e.is_signed = c.is_signed;
    // The engine is new for each case, so NoAlert cannot come from a tally left by an earlier one.
    EXPECT_EQ(behavior_rules_evaluate(eng, e).kind, c.exempt ? Kind::NoAlert : Kind::Alert) << c.name;
  }
}

// Hits of child processes are booked on their topmost known ancestor, so work spread over several
// children still adds up. The alert then separates that ancestor, as actor, from the process to be
// killed.
TEST_F(EngineTest, DescendantsShareTheTalliesOfTheirTopmostKnownAncestor) {
  BehaviorEngine eng = load(testing::builtin_pack_value());
  BehaviorEvent parent = event(EventKind::ProcessStart, 100, 1);
  parent.image = "C:\\Program Files\\Office\\WINWORD.EXE";
  // This start raises no alert, but it puts pid 100 and its image into the actor table, which the
  // next step depends on.
  EXPECT_EQ(behavior_rules_evaluate(eng, parent).kind, Kind::NoAlert);

  // Office starts PowerShell with an encoded command: the parent is found in
  // the actor table, and it is the actor.
  BehaviorEvent child = event(EventKind::ProcessStart, 200, 2);
  // parent_image is left empty on purpose: the engine can learn that the parent is Word only by
  // looking up pid 100.
  child.ppid = 100;
  child.image = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  child.cmdline = "powershell.exe -NoP -EncodedCommand SQBFAFgA";
  StepOutcome o = behavior_rules_evaluate(eng, child);
  ASSERT_EQ(o.kind, Kind::Alert);
  EXPECT_EQ(o.alert->rule_id, "lolbin-office-powershell-enc");
  EXPECT_EQ(o.alert->actor, 100u);
  // The kill goes to the process that ran the command, 200, and not to the Office process it is
  // booked on.
  EXPECT_EQ(o.alert->kill_target, 200u);
  EXPECT_EQ(o.alert->notes, std::vector<std::string>{std::string(kNoteQuarantineRefused)});

  // Two children's ransom renames count together for the parent.
  for (std::uint32_t i = 0; i < 10; ++i) {
    // The pids alternate between 300 and 301, so each child makes only five renames. The tenth
    // rename overall, i = 9, is the one that alerts, which would not happen if the children were
    // counted apart.
    BehaviorEvent e = event(EventKind::FileRename, 300 + i % 2, 10 + i, "C:\\u\\f" + std::to_string(i) + ".locky");
    e.ppid = 100;
    o = behavior_rules_evaluate(eng, e);
    EXPECT_EQ(o.kind, i == 9 ? Kind::Alert : Kind::NoAlert) << i;
  }
  EXPECT_EQ(o.alert->rule_id, "ransom-extension-velocity");
  EXPECT_EQ(o.alert->actor, 100u);
  // The tenth event has i = 9, and 300 + 9 % 2 is 301. The message below prints this pid as
  // actor_pid, while alert->actor holds the shared ancestor 100.
  EXPECT_EQ(o.alert->kill_target, 301u);
  // The actor's score also holds the encoded-command rule still in the window.
  EXPECT_EQ(o.alert->message,
            "ransom-extension-velocity T1486 score=180 actor_pid=301 actor= target_pid=0 target=");
}

// Covers both ways the table frees space, which a maintainer must keep apart: stale entries are
// removed together, and the longest unseen one is removed only when none is stale.
TEST_F(EngineTest, TheActorTableMakesRoomForANewProcess) {
  // Full table, nothing stale: the entry seen longest ago goes.
  BehaviorEngine eng = load(with(pack({rule("r")}), "max_nodes", 2));
  // The default window is 10,000 ms, so at ts 20 no entry is stale and pid 1, last seen at 0, has
  // to go. Only the first pair names its type; the others take theirs from it.
  for (const auto& [pid, ts] : {std::pair{1u, 0u}, {2u, 10u}, {3u, 20u}}) {
    behavior_rules_evaluate(eng, event(EventKind::FileWrite, pid, ts));
  }
  EXPECT_EQ(eng.actors.size(), 2u);
  EXPECT_FALSE(eng.actors.contains(1));

  // Entries older than twice the window go first, and then nothing else.
  BehaviorEngine aged = load(with(with(pack({rule("r")}), "max_nodes", 3), "window_ms", 1));
  // With a window of 1 ms, entries older than 2 ms are stale. At ts 101, pids 1 and 2 are 101 ms
  // old and go, while pid 3 is 1 ms old and stays.
  for (const auto& [pid, ts] : {std::pair{1u, 0u}, {2u, 0u}, {3u, 100u}, {4u, 101u}}) {
    behavior_rules_evaluate(aged, event(EventKind::FileWrite, pid, ts));
  }
  // Two entries and not three: removing only the oldest would have left one of the stale pids in
  // the table.
  EXPECT_EQ(aged.actors.size(), 2u);
  EXPECT_TRUE(aged.actors.contains(3));
  EXPECT_TRUE(aged.actors.contains(4));
}

// One event per case against the real rules, to catch a change to the built-in pack that silences
// a rule or makes a harmless event alert.
TEST_F(EngineTest, BuiltinPackOnTypicalEvents) {
  struct Case {
    std::string name;
    BehaviorEvent e;
    std::string rule;  // "" for no alert
  };
  // The base event comes from pid 4321 with an image in a user's temp folder, outside the system
  // folders, so an allow-list for those cannot hide a missing match. The callback then sets only
  // what the case is about.
  auto ev = [](EventKind k, auto&& fill) {
    BehaviorEvent e = event(k, 4321, 1, "");
    e.image = "C:\\Users\\a\\AppData\\Local\\Temp\\x.exe";
    fill(e);
    return e;
  };
  // The two thread rows differ only in the target: a process that starts a thread in itself, 4321
  // to 4321, must stay silent. The last row shows that one high-entropy write alone is not enough.
  const Case cases[] = {
      {"remote thread", ev(EventKind::RemoteThread, [](auto& e) { e.target_pid = 88; }), "inj-remote-thread"},
      {"own thread", ev(EventKind::RemoteThread, [](auto& e) { e.target_pid = 4321; }), ""},
      {"lsass read", ev(EventKind::HandleOpen, [](auto& e) {
         e.target_pid = 600;
         e.target_image = "C:\\Windows\\System32\\lsass.exe";
         e.access = "VM_READ";
       }), "cred-lsass-handle"},
      {"run key", ev(EventKind::RegistryWrite, [](auto& e) {
         e.registry_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
       }), "persist-run-key"},
      {"systemd unit", ev(EventKind::FileWrite, [](auto& e) { e.path = "/home/a/.config/systemd/user/x.service"; }),
       "persist-systemd-unit"},
      {"stop defender", ev(EventKind::ProcessStart, [](auto& e) { e.cmdline = "cmd /c SC STOP WinDefend"; }),
       "disable-security-tool"},
      {"high entropy once", ev(EventKind::FileWrite, [](auto& e) {
         e.path = "C:\\u\\a.docx";
         e.entropy = 7.9;
       }), ""},
  };
  for (const Case& c : cases) {
    BehaviorEngine eng = load(testing::builtin_pack_value());
    const StepOutcome o = behavior_rules_evaluate(eng, c.e);
    EXPECT_EQ(o.alert ? o.alert->rule_id : "", c.rule) << c.name;
  }
}

// The stem is the last path part in lower case with one trailing .exe removed, so a.exe.exe keeps
// its inner one and a bare .exe becomes empty.
TEST(EnginePaths, StemsAndLists) {
  EXPECT_EQ(image_stem("C:\\Windows\\System32\\SVCHOST.EXE"), "svchost");
  EXPECT_EQ(image_stem(".exe"), "");
  EXPECT_EQ(image_stem("/usr/bin/python3"), "python3");
  EXPECT_EQ(image_stem("a.exe.exe"), "a.exe");
  // List entries are already in lower case with forward slashes. One that ends in a slash covers
  // everything below that folder; one without must equal the whole path.
  const std::vector<std::string> list = {"c:/windows/system32/", "c:/windows/explorer.exe"};
  EXPECT_TRUE(path_in_list("C:\\WINDOWS\\System32\\x.exe", list));
  EXPECT_TRUE(path_in_list("C:\\Windows\\explorer.exe", list));
  EXPECT_FALSE(path_in_list("C:\\Windows\\explorer.exe.bak", list));
  // The folder itself, without its closing separator, does not match the folder entry: it is not a
  // path below it.
  EXPECT_FALSE(path_in_list("C:\\Windows\\System32", list));
  // The list holds stems, so the folder, the case and the .exe ending play no part in the
  // comparison.
  EXPECT_TRUE(basename_in_list("D:\\x\\CertUtil.exe", {"certutil"}));
}

}  // namespace
}  // namespace velk::behavior

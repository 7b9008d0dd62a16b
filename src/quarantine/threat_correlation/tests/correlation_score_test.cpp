/*
 * Checks how a correlation result's signals become a cleanliness score with its verdict, evidence
 * completeness and explanation. Each test builds signals with sig, passes them through
 * correlation_channel_report and inspects the CorrelationScore. Four channels carry weight, and a
 * channel that was not checked leaves the denominator instead of counting as good. The tests cover
 * the arithmetic, the merging of several signals for one channel, and the exact text and JSON
 * shown to callers.
 */
#include "quarantine/threat_correlation/correlation_score.h"

#include <gtest/gtest.h>

namespace velk::correlation {
namespace {

// The sourceId is left empty; none of these tests depend on it.
ContributingSignal sig(SignalKind k, Presence p, std::string detail = "d") { return {k, p, std::move(detail), {}}; }

constexpr auto Y = SignalKind::Yara;
constexpr auto D = SignalKind::DefenderDetection;
constexpr auto P = SignalKind::Persistence;
constexpr auto S = SignalKind::Signature;
constexpr auto Present = Presence::Present;
constexpr auto Absent = Presence::Absent;
constexpr auto Unknown = Presence::Unknown;

// Expected whenever there is no score. It is compared as a whole, so changing the wording in the
// scorer fails every unscored row of the table.
constexpr std::string_view kWithheld =
    "No joinable signal channels were checked for this object — score withheld. Not assessed is not the same as "
    "clean.";

TEST(CorrelationScore, ScoresAsOneTable) {
  // One row of input and expected output. An empty score means it was withheld, which is not the
  // same as a score of 0.
  struct Case {
    const char* name;
    std::vector<ContributingSignal> signals;
    std::optional<std::uint32_t> score;
    const char* verdict;
    const char* completeness;
    bool eligible;
    std::uint32_t used, present, checked;
  };
  // Results are weighted means with the fraction dropped. Yara absent with Defender present gives
  // (100×35 + 0×30) / 65 = 53.8, so 53. Yara absent with a signature present gives (3500 + 45×10)
  // / 45 = 87.7, so 87. Persistence present among four checked gives (3500 + 3000 + 20×25 + 1000)
  // / 100 = 80. Completeness does not follow the channel count alone: yara by itself is partial
  // and eligible, signature by itself is limited and not.
  const Case cases[] = {
      {"no signals", {}, std::nullopt, "not_assessed", "none", false, 0, 0, 0},
      {"only unknown", {sig(Y, Unknown), sig(S, Unknown)}, std::nullopt, "not_assessed", "none", false, 0, 0, 0},
      {"host signals alone",
       {sig(SignalKind::GatekeeperHost, Present), sig(SignalKind::DefenderHost, Absent)},
       std::nullopt, "not_assessed", "none", false, 0, 0, 0},
      {"all four absent", {sig(Y, Absent), sig(D, Absent), sig(P, Absent), sig(S, Absent)}, 100, "strong", "full",
       true, 100, 0, 4},
      {"only yara present", {sig(Y, Present)}, 0, "critical", "partial", true, 35, 1, 1},
      {"only signature present", {sig(S, Present)}, 45, "critical", "limited", false, 10, 1, 1},
      {"yara absent, defender present", {sig(Y, Absent), sig(D, Present)}, 53, "weak", "partial", true, 65, 1, 2},
      {"yara absent, signature present", {sig(Y, Absent), sig(S, Present)}, 87, "strong", "partial", true, 45, 1, 2},
      {"persistence present, others absent", {sig(Y, Absent), sig(D, Absent), sig(P, Present), sig(S, Absent)}, 80,
       "adequate", "full", true, 100, 1, 4},
  };
  for (const Case& c : cases) {
    // Names the row in any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    const CorrelationScore s = correlation_channel_report({"obj", {}, c.signals, ""});
    EXPECT_EQ(s.objectKey, "obj");
    EXPECT_EQ(s.score, c.score);
    EXPECT_EQ(s.scoreAvailable, c.score.has_value());
    EXPECT_EQ(s.verdict, c.verdict);
    EXPECT_EQ(s.evidenceCompleteness, c.completeness);
    EXPECT_EQ(s.remediationEligible, c.eligible);
    EXPECT_EQ(s.usedWeight, c.used);
    // The maximum stays at 100 however few channels were checked; only usedWeight shrinks.
    EXPECT_EQ(s.maxWeight, 100u);
    EXPECT_EQ(s.presentSignalCount, c.present);
    EXPECT_EQ(s.checkedChannelCount, c.checked);
    // The second arm names its type because a string_view converts to an optional string only
    // explicitly.
    EXPECT_EQ(s.unavailableReason, c.score ? std::nullopt : std::optional<std::string>(kWithheld));
    // All four channels are listed even for a result without signals, which lets the next test
    // index them directly.
    ASSERT_EQ(s.inputs.size(), 4u);
  }
}

// Three merging rules in one input: a present signal is not undone by a later absent one, a later
// absent signal replaces an earlier absent one, and an unknown signal counts as no signal.
TEST(CorrelationScore, ChannelStateFollowsTheSignalOrder) {
  const CorrelationScore s = correlation_channel_report(
      {"o",
       {},
       {sig(Y, Present, "rule hit"), sig(Y, Absent, "later clean"), sig(D, Absent, "first"), sig(D, Absent, "second"),
        sig(P, Unknown, "ignored")},
       ""});
  // Index 0 is yara. The "later clean" signal changes neither its presence nor its detail, so the
  // score stays 0.
  EXPECT_EQ(s.inputs[0].presence, Presence::Present);
  EXPECT_EQ(s.inputs[0].detail, "rule hit");
  EXPECT_EQ(s.inputs[0].score, 0u);
  EXPECT_EQ(s.inputs[1].presence, Presence::Absent);
  // Both Defender signals are absent, so only the detail shows which one was kept: the last.
  EXPECT_EQ(s.inputs[1].detail, "second");
  EXPECT_EQ(s.inputs[1].score, 100u);
  EXPECT_EQ(s.inputs[2].presence, Presence::Unknown);
  EXPECT_FALSE(s.inputs[2].available);
  EXPECT_EQ(s.inputs[2].score, std::nullopt);
  // The signal's own text "ignored" is dropped for the standard one, the same text a channel with
  // no signal gets.
  EXPECT_EQ(s.inputs[2].detail, "Channel not present on this CorrelationResult.");
}

TEST(CorrelationScore, WrittenFormAndExplanation) {
  const CorrelationScore none = correlation_channel_report({"o", {}, {}, ""});
  // Pins the whole explanation for an unscored object. Two parts of it vary in these tests: the
  // used weight, here 0, and the completeness word, here None.
  EXPECT_EQ(none.howCalculated,
            "Correlation cleanliness = Σ(channel_score × weight) / Σ(weights of checked channels). Unknown channels "
            "shrink the denominator — they are never assumed clean (same discipline as VELK Index / "
            "security_posture). Present detections contribute a low cleanliness score (YARA/Defender=0, "
            "persistence=20, signature=45); Absent=100. Published weights: yara 35, defender_detection 30, "
            "persistence 25, signature 10 (max 100; this object used 0). Evidence completeness: None. "
            "remediationEligible is true only when completeness is Partial or Full — never act on verdict alone "
            "when evidence is None or Limited. Host Gatekeeper/XProtect/Defender aggregate status is not scored "
            "here — use Security Centre posture.");
  const CorrelationScore s = correlation_channel_report({"o", {}, {sig(Y, Absent), sig(D, Present)}, ""});
  EXPECT_NE(s.howCalculated.find("(max 100; this object used 65). Evidence completeness: Partial. "),
            std::string::npos);
  const std::string written = json::encode(s);
  // Cutting at "inputs" pins the names, order and values of every key before the list. If that key
  // were missing, find would return npos and the comparison would cover the full text.
  EXPECT_EQ(written.substr(0, written.find("\"inputs\"")),
            R"({"objectKey":"o","score":53,"scoreAvailable":true,"unavailableReason":null,"verdict":"weak",)"
            R"("evidenceCompleteness":"partial","remediationEligible":true,"usedWeight":65,"maxWeight":100,)"
            R"("presentSignalCount":1,"checkedChannelCount":2,)");
  // The raw string needs the x delimiter because the label contains a closing parenthesis followed
  // by a quote, which would otherwise end the literal.
  EXPECT_NE(written.find(R"x({"key":"defender_detection","label":"Defender detection (Get-MpThreatDetection)",)x"
                         R"("weight":30,"available":true,"score":0,"presence":"present","detail":"d"})"),
            std::string::npos);
  // An unchecked channel is still written, with its full weight and a null score.
  EXPECT_NE(written.find(R"({"key":"persistence","label":"Persistence path/program","weight":25,"available":false,)"
                         R"("score":null,"presence":"unknown","detail":"Channel not present on this CorrelationResult."})"),
            std::string::npos);
}

}  // namespace
}  // namespace velk::correlation

// The join of signals into objects and the scoring of a whole report.
#include "quarantine/threat_correlation/correlate.h"

#include <gtest/gtest.h>

#include "velk/base/json/parse.h"

namespace velk::correlation {
namespace {

// These texts repeat the join's wording byte for byte, so a change of wording there has to be made
// here too.
constexpr std::string_view kSingle = "Single-channel or host-only context; no multi-signal link yet.";
constexpr std::string_view kAbsent = "Channel was checked; no matching signal for this object.";
constexpr std::string_view kUnknown = "Not checked for this correlation input \u2014 no assumption of clean.";

// Takes detail before source, unlike the field order of PathSignal, because most cases need no
// source.
PathSignal ps(std::string path, std::string detail = "d", std::optional<std::string> source = std::nullopt) {
  return PathSignal{std::move(path), std::move(source), std::move(detail)};
}

// Goes through the real reader, so the tests cover decoding as well. A refused input fails the
// test and yields an empty one, letting the rest of the test run.
CorrelationInput read_input(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok());
  auto in = read_correlation_input(*v);
  EXPECT_TRUE(in.ok()) << in.error();
  return in.ok() ? *in : CorrelationInput{};
}

TEST(Correlate, MethodologyTexts) {
  // Counted in characters, as the pages show them.
  auto chars = [](std::string_view s) {
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so an em dash of
    // three bytes counts as one.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(chars(kCorrelationMethodology), 349u);
  EXPECT_EQ(chars(kScoringMethodology), 270u);
}

// Covers the three states in one object: yara hit, Defender list empty and so checked, the other
// two lists missing and so unknown. The key yara_extra shows that unknown keys are ignored.
TEST(Correlate, OneYaraSignalWithDetectionsCheckedEmpty) {
  const CorrelationReport r =
      correlate_signals(read_input(R"({"yara":[{"path":"C:\\a.exe","detail":"rule hit","sourceId":"R1"}],)"
                                   R"("defenderDetections":[],"yara_extra":1,"hostContext":[]})"));
  ASSERT_EQ(r.objects.size(), 1u);
  const CorrelationResult& o = r.objects[0];
  EXPECT_EQ(o.objectKey, "C:\\a.exe");
  EXPECT_EQ(o.relatedPaths, std::vector<std::string>{"C:\\a.exe"});
  // Present lines come first, then the channels without a hit in their fixed order.
  const std::vector<ContributingSignal> expected = {
      {SignalKind::Yara, Presence::Present, "rule hit", "R1"},
      {SignalKind::DefenderDetection, Presence::Absent, std::string(kAbsent), std::nullopt},
      {SignalKind::Persistence, Presence::Unknown, std::string(kUnknown), std::nullopt},
      {SignalKind::Signature, Presence::Unknown, std::string(kUnknown), std::nullopt},
  };
  EXPECT_EQ(o.signals, expected);
  EXPECT_EQ(o.note, kSingle);
  EXPECT_EQ(r.methodology, kCorrelationMethodology);
  EXPECT_TRUE(r.correlatedAt.ends_with("+00:00")) << r.correlatedAt;

  const CorrelationScore s = correlation_channel_report(o);
  // (0 × 35 + 100 × 30) / 65 is 46.15, cut to 46, which lies below the 50 needed for "weak".
  EXPECT_EQ(s.score, 46u);
  EXPECT_EQ(s.verdict, "critical");
  EXPECT_EQ(s.evidenceCompleteness, "partial");
  EXPECT_TRUE(s.remediationEligible);
  EXPECT_EQ(s.usedWeight, 65u);
}

// Each case lists the related paths expected per object; the first path of a list must also be the
// object's key.
TEST(Correlate, JoinRules) {
  struct Case {
    const char* name;
    CorrelationInput input;
    std::vector<std::vector<std::string>> related;  // per object, in report order
  };
  auto input = [](std::vector<PathSignal> yara, std::vector<PathSignal> defender,
                  std::vector<PersistenceSignal> persistence = {}) {
    CorrelationInput in;
    in.yara = std::move(yara);
    in.defenderDetections = std::move(defender);
    in.persistence = std::move(persistence);
    return in;
  };
  // The transitive case needs several links: "ab" and "bc" lie in "abc", "bc" lies in "bcd", and
  // the persistence row ties its path "bc" to its program "zzz", which contains "zz". The program
  // case has an empty path, which must not show up among the related paths. In the case-sensitive
  // one, the capital C sorts first.
  const Case cases[] = {
      {"substring joins", input({ps("C:\\a.exe")}, {ps("X C:\\a.exe; C:\\b.dll")}),
       {{"C:\\a.exe", "X C:\\a.exe; C:\\b.dll"}}},
      {"case-sensitive", input({ps("C:\\A.exe")}, {ps("c:\\a.exe")}), {{"C:\\A.exe"}, {"c:\\a.exe"}}},
      {"program as second key", input({ps("C:\\p.exe")}, {}, {{"", std::string("C:\\p.exe"), "L", {}, ""}}),
       {{"C:\\p.exe"}}},
      {"empty keys dropped", input({ps("")}, {}, {{"", std::nullopt, "L", {}, ""}, {"", std::string(""), "M", {}, ""}}),
       {}},
      {"transitive", input({ps("ab"), ps("zz")}, {ps("abc"), ps("bcd")}, {{"bc", std::string("zzz"), "L", {}, ""}}),
       {{"ab", "abc", "bc", "bcd", "zz", "zzz"}}},
      {"same path twice in one channel", input({ps("k"), ps("k")}, {}), {{"k"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CorrelationReport r = correlate_signals(c.input);
    // An ASSERT, because the loop indexes c.related by the position of the object.
    ASSERT_EQ(r.objects.size(), c.related.size());
    for (std::size_t i = 0; i < r.objects.size(); ++i) {
      EXPECT_EQ(r.objects[i].relatedPaths, c.related[i]);
      EXPECT_EQ(r.objects[i].objectKey, c.related[i].front());
    }
  }
}

// Two yara hits and the Updater row meet through the program C:\a.exe, while the Other row has no
// program and stays an object of its own.
TEST(Correlate, LinesAndNotesOfAJoinedObject) {
  CorrelationInput in;
  in.yara = std::vector<PathSignal>{ps("C:\\a.exe", "y"), ps("C:\\a.exe", "y2")};
  in.persistence = std::vector<PersistenceSignal>{
      {"HKCU\\Run\\Updater", std::string("C:\\a.exe"), "Updater", std::string("high"), ""},
      {"HKCU\\Run\\Other", std::nullopt, "Other", std::nullopt, "own detail"}};
  in.hostContext = {HostSignal{SignalKind::GatekeeperHost, "g", std::string("not_applicable")}};
  const CorrelationReport r = correlate_signals(in);
  ASSERT_EQ(r.objects.size(), 2u);
  const CorrelationResult& a = r.objects[0];
  EXPECT_EQ(a.objectKey, "C:\\a.exe");
  // The note counts present signals, here two from yara and one from persistence, whereas the
  // scorer's presentSignalCount goes by channel.
  EXPECT_EQ(a.note, "3 path-keyed signals present for this object (no combined score \u2014 Phase 5).");
  // Three present lines plus one each for the two channels without a hit, Defender and signature.
  ASSERT_EQ(a.signals.size(), 5u);
  // The Updater row has an empty detail, so the join builds one from label, path and risk; the
  // Other row below keeps its own.
  EXPECT_EQ(a.signals[2].detail, "Persistence via Updater (HKCU\\Run\\Updater) risk=high");
  EXPECT_EQ(a.signals[2].sourceId, "Updater");
  // Yara and persistence are already present, so the first line after the hits belongs to
  // Defender, which was not supplied.
  EXPECT_EQ(a.signals[3].kind, SignalKind::DefenderDetection);
  EXPECT_EQ(a.signals[3].presence, Presence::Unknown);
  EXPECT_EQ(r.objects[1].signals[0].detail, "own detail");
  EXPECT_EQ(r.objects[1].signals[1].presence, Presence::Absent);  // yara supplied, nothing here
  ASSERT_EQ(r.hostContext.size(), 1u);
  // Host context is marked Present even when its source says not_applicable; it records that a
  // fact was given, not that a threat was seen.
  EXPECT_EQ(r.hostContext[0].presence, Presence::Present);
  EXPECT_EQ(r.hostContext[0].sourceId, "not_applicable");
}

// Host facts alone produce no objects, since they have no path to join on.
TEST(Correlate, InputReading) {
  const CorrelationInput host_only = read_input(R"({"hostContext":[{"kind":"xprotectHost","detail":"x"}]})");
  const CorrelationReport r = correlate_signals(host_only);
  EXPECT_TRUE(r.objects.empty());
  ASSERT_EQ(r.hostContext.size(), 1u);
  EXPECT_EQ(r.hostContext[0].presence, Presence::Present);

  // A channel given as null is not supplied; as an empty list it was checked.
  const CorrelationInput nulls = read_input(R"({"yara":null,"signatures":[],"persistence":[],)"
                                            R"("defenderDetections":[{"path":"p","detail":"d"}],"hostContext":[]})");
  EXPECT_FALSE(nulls.yara.has_value());
  const CorrelationResult o = correlate_signals(nulls).objects.at(0);
  // The Defender hit takes place 0, so yara, given as null, is at 1, and the empty persistence and
  // signature lists follow at 2 and 3.
  EXPECT_EQ(o.signals[1].presence, Presence::Unknown);
  EXPECT_EQ(o.signals[3].presence, Presence::Absent);
  // The positional form.
  EXPECT_EQ(read_input(R"([[["p",null,"d"]],null,null,null,[]])").yara->at(0).path, "p");

  // In turn: hostContext missing, a signal without its detail, a kind outside the vocabulary, and
  // text where a list belongs.
  for (const char* bad : {R"({"yara":[]})", R"({"yara":[{"path":"p"}],"hostContext":[]})",
                          R"({"hostContext":[{"kind":"macHost","detail":"x"}]})", R"({"yara":"p","hostContext":[]})"}) {
    EXPECT_FALSE(read_correlation_input(json::parse(bad).value()).ok()) << bad;
  }
}

TEST(ScoreReport, ObjectsInOrderAndTheHostNote) {
  CorrelationReport report;
  report.hostContext = {ContributingSignal{SignalKind::DefenderHost, Presence::Present, "d", std::nullopt},
                        ContributingSignal{SignalKind::GatekeeperHost, Presence::Present, "g", std::nullopt}};
  // A fixed old time, so that the check on scoredAt below proves the scorer takes its own time and
  // does not copy this one.
  report.correlatedAt = "2020-01-01T00:00:00+00:00";
  ScoredCorrelationReport none = score_correlation_report(report);
  EXPECT_TRUE(none.objects.empty());
  EXPECT_EQ(none.hostContextNote,
            "2 host_context signal(s) carried for UI context only \u2014 not included in correlation cleanliness "
            "scores (Security Centre posture remains the host aggregate).");
  EXPECT_NE(none.scoredAt, report.correlatedAt);
  EXPECT_EQ(none.methodology, kScoringMethodology);

  report.hostContext.clear();
  // "b" stands before "a" on purpose: scoring must keep the report's order and not sort. Unknown
  // yara withholds the score of "b", while Absent yara gives "a" 100 × 35 / 35 = 100.
  report.objects = {CorrelationResult{"b", {"b"}, {{SignalKind::Yara, Presence::Unknown, "u", std::nullopt}}, ""},
                    CorrelationResult{"a", {"a"}, {{SignalKind::Yara, Presence::Absent, "x", std::nullopt}}, ""}};
  const ScoredCorrelationReport scored = score_correlation_report(report);
  ASSERT_EQ(scored.objects.size(), 2u);
  EXPECT_EQ(scored.objects[0].objectKey, "b");
  EXPECT_FALSE(scored.objects[0].score.has_value());
  EXPECT_EQ(scored.objects[0].verdict, "not_assessed");
  EXPECT_EQ(scored.objects[1].score, 100u);
  // The note is written even when there are no host signals.
  EXPECT_TRUE(scored.hostContextNote.starts_with("0 host_context"));
  const std::string json = json::encode(scored);
  // A withheld score appears as null rather than being left out, so consumers can tell it from 0.
  EXPECT_TRUE(json.starts_with(R"({"objects":[{"objectKey":"b","score":null,)")) << json;
  EXPECT_EQ(json.find("correlatedAt"), std::string::npos);
}

}  // namespace
}  // namespace velk::correlation

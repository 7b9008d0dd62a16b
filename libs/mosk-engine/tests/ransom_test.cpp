/*
 * Checks how ransomware signals turn into a score and a verdict, and how a command line is cut
 * into words. Signals are gathered in a set; the assessment adds one weight per family, compares
 * the sum with two thresholds and lists the signals by name. The per-process form picks the set by
 * pid and then answers in the same shape. Word splitting is tested apart from scoring.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/mosk/ransom.h"

namespace velk::mosk {
namespace {

using S = RansomSignal;
using V = RansomVerdict;

RansomSignalSet set_of(std::initializer_list<S> signals) {
  RansomSignalSet s;
  for (S x : signals) s.insert(x);
  return s;
}

// Signals with the same family string count once in a score, so the burst and cumulative forms of
// entropy and of extension change share a family. The loop cannot notice a signal without a row,
// so a new enumerator needs a new row here.
TEST(RansomSignals, NamesWeightsAndFamilies) {
  struct Row {
    S s;
    std::string_view name;
    std::uint32_t weight;
    std::string_view family;
  };
  const Row rows[] = {
      {S::DecoyTouched, "decoy_touched", 100, "decoy_touched"},
      {S::HoneyTouched, "honey_touched", 100, "honey_touched"},
      {S::HighEntropyBurst, "high_entropy_burst", 60, "entropy"},
      {S::HighEntropyCumulative, "high_entropy_cumulative", 60, "entropy"},
      {S::ExtensionChangeBurst, "extension_change_burst", 60, "extension"},
      {S::ExtensionChangeCumulative, "extension_change_cumulative", 60, "extension"},
      {S::RansomNote, "ransom_note", 40, "ransom_note"},
      {S::ShadowCopyDelete, "shadow_copy_delete", 60, "shadow_copy_delete"},
      {S::BackupDelete, "backup_delete", 60, "backup_delete"},
      {S::RecoveryDisable, "recovery_disable", 60, "recovery_disable"},
      {S::ServiceStop, "service_stop", 20, "service_stop"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ransom_signal_name(r.s), r.name);
    EXPECT_EQ(ransom_signal_weight(r.s), r.weight) << r.name;
    EXPECT_EQ(ransom_signal_family(r.s), r.family) << r.name;
  }
}

TEST(RansomAssessment, CountsEachFamilyOnceAndOrdersByName) {
  struct Row {
    std::vector<S> signals;
    std::uint32_t score;
    V verdict;
    std::vector<S> listed;
  };
  // These rows bracket the default thresholds: 40 is None, 60 is Suspected, 100 is Confirmed. The
  // two entropy signals score 60 together, yet both are listed; an extension change adds a second
  // family, 60 + 60 = 120.
  const Row rows[] = {
      {{}, 0, V::None, {}},
      {{S::DecoyTouched}, 100, V::Confirmed, {S::DecoyTouched}},
      {{S::HighEntropyBurst, S::HighEntropyCumulative}, 60, V::Suspected,
       {S::HighEntropyBurst, S::HighEntropyCumulative}},
      {{S::HighEntropyCumulative, S::HighEntropyBurst, S::ExtensionChangeBurst}, 120, V::Confirmed,
       {S::ExtensionChangeBurst, S::HighEntropyBurst, S::HighEntropyCumulative}},
      {{S::RansomNote}, 40, V::None, {S::RansomNote}},
      {{S::RansomNote, S::ServiceStop}, 60, V::Suspected, {S::RansomNote, S::ServiceStop}},
      {{S::ServiceStop}, 20, V::None, {S::ServiceStop}},
      {{S::ShadowCopyDelete, S::BackupDelete}, 120, V::Confirmed, {S::BackupDelete, S::ShadowCopyDelete}},
  };
  for (const Row& r : rows) {
    RansomSignalSet set;
    for (S s : r.signals) set.insert(s);
    const RansomAssessment a = assess_signal_set(set);
    EXPECT_EQ(a.score, r.score);
    EXPECT_EQ(a.verdict, r.verdict) << r.score;
    EXPECT_EQ(a.signals, r.listed) << r.score;
  }

  // All eleven: the name order, and the highest score.
  RansomSignalSet all;
  // The cast needs enumerators that run from 0 without gaps. By family the sum is 100 + 100 + 60 +
  // 60 + 40 + 60 + 60 + 60 + 20 = 560.
  for (std::size_t i = 0; i < kRansomSignalCount; ++i) all.insert(static_cast<S>(i));
  const RansomAssessment a = assess_signal_set(all);
  EXPECT_EQ(a.score, 560u);
  std::vector<std::string_view> names;
  for (S s : a.signals) names.push_back(ransom_signal_name(s));
  EXPECT_EQ(names, (std::vector<std::string_view>{"backup_delete", "decoy_touched", "extension_change_burst",
                                                  "extension_change_cumulative", "high_entropy_burst",
                                                  "high_entropy_cumulative", "honey_touched", "ransom_note",
                                                  "recovery_disable", "service_stop", "shadow_copy_delete"}));
  // The thresholds are inclusive.
  EXPECT_EQ(assess_signal_set(set_of({S::RansomNote}), 40, 41).verdict, V::Suspected);
  // The same score of 40 now equals the second threshold and ranks as Confirmed; against 41 it was
  // one short.
  EXPECT_EQ(assess_signal_set(set_of({S::RansomNote}), 10, 40).verdict, V::Confirmed);
}

TEST(RansomAssessment, PerProcessSetsAnswerUnseenProcessesEmpty) {
  ProcessSignalSets sets;
  sets.by_pid[7] = set_of({S::DecoyTouched});
  EXPECT_EQ(assess_process(sets, 7).verdict, V::Confirmed);
  const RansomAssessment unseen = assess_process(sets, 8);
  EXPECT_TRUE(unseen.signals.empty());
  EXPECT_EQ(unseen.score, 0u);
  EXPECT_EQ(unseen.verdict, V::None);
}

TEST(CommandWords, SplitsAtBlanksAndSeparatorsAndKeepsSwitches) {
  using W = std::vector<std::string_view>;
  struct Row {
    std::string_view line;
    W words;
  };
  // A word keeps what follows its last slash or backslash, and a lower-case .exe ending is dropped
  // while .EXE stays. A lone leading slash marks a switch, so /all survives, but /a/b becomes b. A
  // path that ends in a separator yields no word, and bytes that are not UTF-8 stay in theirs.
  const Row rows[] = {
      {"c:\\windows\\system32\\vssadmin.exe delete shadows /all /quiet",
       {"vssadmin", "delete", "shadows", "/all", "/quiet"}},
      {"a&b|c", {"a", "b", "c"}},
      {"VSSADMIN.EXE", {"VSSADMIN.EXE"}},
      {"vssadmin.exe", {"vssadmin"}},
      {"  ,;; &&  ", {}},
      {"", {}},
      {"/usr/sbin/service postgresql stop", {"service", "postgresql", "stop"}},
      {"/a/b /x\\y", {"b", "y"}},
      {"bcdedit\t/set\u00a0{default}\u2003recoveryenabled No", {"bcdedit", "/set", "{default}", "recoveryenabled", "No"}},
      {"wbadmin,delete;catalog", {"wbadmin", "delete", "catalog"}},
      {"c:\\tools\\", {}},
      {"\xff\xfe x", {"\xff\xfe", "x"}},
  };
  for (const Row& r : rows) EXPECT_EQ(command_words(r.line), r.words) << r.line;
}

}  // namespace
}  // namespace velk::mosk

// The fail-closed combination of the four engines' words.
#include <gtest/gtest.h>

#include "bridge/protection_bridge/cross_engine.h"

namespace velk::bridge {
namespace {

// Execution needs "allow" from all four engines and the flag beside the first word set to true.
// "unknown" wins over a refusal when the statement is chosen: in the second row the shell says
// "deny", yet the answer is incomplete rather than closed. "block" and "deny" lead to the same
// closed answer, and neither counts as incomplete.
TEST(CrossEngineCombination, OnlyAllAllowsExecuteAndUnknownIsIncomplete) {
  struct Case {
    EngineWords w;
    bool may;
    bool incomplete;
    std::string statement;
  };
  const std::string all = "All engines Allow \u2014 still not a full-disk AV claim.";
  const std::string partial = "Incomplete coverage across engines \u2014 not clean.";
  const std::string closed = "At least one engine Block/Deny \u2014 fail-closed.";
  const Case cases[] = {
      {{"allow", true, "allow", "allow", "allow"}, true, false, all},
      {{"unknown", false, "allow", "deny", "allow"}, false, true, partial},
      {{"allow", true, "allow", "allow", "unknown"}, false, true, partial},
      {{"allow", true, "allow", "deny", "allow"}, false, false, closed},
      {{"allow", true, "block", "allow", "allow"}, false, false, closed},
      {{"block", false, "allow", "allow", "allow"}, false, false, closed},
      {{"allow", true, "allow", "allow", "block"}, false, false, closed},
      // A bridge that says allow without letting it run is not an allow.
      {{"allow", false, "allow", "allow", "allow"}, false, false, closed},
  };
  for (const Case& c : cases) {
    const CrossEngineAnswer a = combine_engine_words("/p", c.w);
    // The four words are printed on failure because the rows have no names.
    EXPECT_EQ(a.combinedMayExecute, c.may) << c.w.serviceCore << c.w.script << c.w.shell << c.w.memory;
    EXPECT_EQ(a.incomplete, c.incomplete);
    EXPECT_EQ(a.statement, c.statement);
  }
}

}  // namespace
}  // namespace velk::bridge

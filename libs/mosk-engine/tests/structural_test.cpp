/*
 * Checks find_edge_sequence, which looks for one ordered pair of nodes whose edges go through a
 * list of steps in time order, and first_seen_insert, which fills a keyed list. Test graphs are
 * written as short edge lists: subgraph turns them into a Subgraph, and find hands over the steps.
 * A step is a string of action codes, and an edge with any one of them meets it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/mosk/structural.h"

namespace velk::mosk {
namespace {

using A = ActionToken;

// One char per action, so the result is a set of alternatives and not a sequence; an action code
// has to fit in one byte.
std::string codes(std::initializer_list<A> actions) {
  std::string s;
  for (A a : actions) s.push_back(static_cast<char>(a));
  return s;
}

// Start alone meets the first step, so most rows below have no open call.
const std::vector<std::string> kInjectionSteps = {
    codes({A::Start, A::OpenProcessWrite, A::OpenProcessAll, A::AllocVirtualMem}),
    codes({A::WriteProcessMem}),
    codes({A::ResumeThread, A::SetThreadContext, A::CreateRemoteThread, A::QueueApc}),
};

// Ends are indexes into the node list; the time of an edge comes from its place in the list.
struct E {
  std::uint32_t s, t;
  A a;
};

Subgraph subgraph(std::vector<EntityToken> nodes, std::initializer_list<E> edges) {
  // nodes is a copy of the caller's vector, so it can be moved from while the rows go on sharing
  // one node list.
  Subgraph g{.nodes = std::move(nodes), .edges = {}};
  std::uint64_t stamp = 0;
  for (const E& e : edges) {
    // Stamps run 1, 2, 3 in list order, so swapping two edges in a row changes what happened
    // first.
    g.edges.push_back(SubgraphEdge{.stamp = ++stamp, .source = e.s, .target = e.t, .action = static_cast<std::uint8_t>(e.a)});
  }
  return g;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> find(const Subgraph& g, const std::vector<std::string>& steps) {
  std::vector<EdgeStep> views(steps.begin(), steps.end());
  return find_edge_sequence(g, views);
}

const EntityToken kProc = EntityToken::process(ProcessClass::ShellProcess);
const EntityToken kUnverified = EntityToken::unverified_binary();
const EntityToken kFile = EntityToken::file(FileClass::ExecutableFile);

TEST(FindEdgeSequence, StepsMustAppearInOrderBetweenOnePair) {
  using Pair = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Row {
    const char* what;
    Subgraph g;
    Pair expected;
  };
  // All three nodes are process-like, so in these rows the edges alone decide the result.
  const std::vector<EntityToken> three = {kProc, kUnverified, kProc};
  // In the second row the thread (stamp 4) comes while the write is still awaited and is passed
  // over; the write (stamp 5) then meets step two, and nothing is left for step three.
  const Row rows[] = {
      {"injection in order",
       subgraph(three, {{1, 2, A::Start}, {1, 2, A::OpenProcessWrite}, {1, 2, A::ReadFile}, {1, 2, A::WriteProcessMem},
                        {1, 2, A::CreateRemoteThread}}),
       Pair{{1, 2}}},
      {"write after the thread",
       subgraph(three, {{1, 2, A::Start}, {1, 2, A::OpenProcessWrite}, {1, 2, A::ReadFile},
                        {1, 2, A::CreateRemoteThread}, {1, 2, A::WriteProcessMem}}),
       std::nullopt},
      {"one edge advances one step only",
       subgraph(three, {{1, 2, A::Start}, {1, 2, A::WriteProcessMem}}), std::nullopt},
      {"edges of another pair in between are skipped",
       subgraph(three, {{1, 2, A::Start}, {0, 1, A::WriteProcessMem}, {1, 2, A::WriteProcessMem}, {2, 1, A::QueueApc},
                        {1, 2, A::QueueApc}}),
       Pair{{1, 2}}},
      {"steps split over two pairs",
       subgraph(three, {{1, 2, A::Start}, {2, 1, A::WriteProcessMem}, {1, 2, A::QueueApc}}), std::nullopt},
      {"both pairs complete: smaller source wins",
       subgraph(three, {{2, 0, A::Start}, {2, 0, A::WriteProcessMem}, {2, 0, A::QueueApc}, {1, 2, A::Start},
                        {1, 2, A::WriteProcessMem}, {1, 2, A::QueueApc}}),
       Pair{{1, 2}}},
      {"equal sources: smaller target wins",
       subgraph(three, {{1, 2, A::Start}, {1, 2, A::WriteProcessMem}, {1, 2, A::QueueApc}, {1, 0, A::Start},
                        {1, 0, A::WriteProcessMem}, {1, 0, A::QueueApc}}),
       Pair{{1, 0}}},
      {"self-edges never count",
       subgraph(three, {{1, 1, A::Start}, {1, 1, A::WriteProcessMem}, {1, 1, A::QueueApc}}), std::nullopt},
      {"a file end never counts",
       subgraph({kProc, kFile}, {{0, 1, A::Start}, {0, 1, A::WriteProcessMem}, {0, 1, A::QueueApc}}), std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(find(r.g, kInjectionSteps), r.expected) << r.what;
}

TEST(FindEdgeSequence, NoStepsIsMetByTheFirstCandidate) {
  // 0 to 1 ends in a file and is no candidate. That leaves 3 to 0 and 2 to 3, and the smaller
  // source wins although its edge came later.
  const Subgraph g = subgraph({kProc, kFile, kProc, kProc}, {{3, 0, A::Exit}, {0, 1, A::Start}, {2, 3, A::Exit}});
  EXPECT_EQ(find(g, {}), (std::pair<std::uint32_t, std::uint32_t>{2, 3}));
  EXPECT_EQ(find(subgraph({kProc, kFile}, {{0, 1, A::Start}}), {}), std::nullopt);
}

TEST(FirstSeen, KeepsTheFirstValueOfEachKey) {
  std::vector<FirstSeen> list;
  first_seen_insert(list, 7, 10);
  // Key 7 is already there, so 20 is dropped and 10 stays. Key 3 then goes to the end: the list
  // keeps insertion order and is not sorted by key.
  first_seen_insert(list, 7, 20);
  first_seen_insert(list, 3, 30);
  EXPECT_EQ(list, (std::vector<FirstSeen>{{.value = 10, .key = 7}, {.value = 30, .key = 3}}));
}

}  // namespace
}  // namespace velk::mosk

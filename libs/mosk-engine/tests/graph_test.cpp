#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "velk/mosk/graph.h"
#include "velk/mosk/sentence.h"

namespace velk::mosk {
namespace {

constexpr auto code = [](ActionToken a) { return static_cast<std::uint8_t>(a); };
const EntityToken kBrowser = EntityToken::process(ProcessClass::BrowserProcess);
const EntityToken kScript = EntityToken::process(ProcessClass::ScriptHost);
const EntityToken kDoc = EntityToken::file(FileClass::DocumentFile);

TEST(ProcessGraph, EdgeRingKeepsTheLatestEdges) {
  ProcessGraph g;
  const auto a = graph_process_node(g, 10, kBrowser);
  const auto b = graph_process_node(g, 11, kScript);
  for (std::uint64_t i = 0; i < 20'001; ++i) graph_add_edge(g, a, b, code(ActionToken::WriteFile), 1000 + i);
  EXPECT_EQ(g.edge_count(), 20'000u);
  EXPECT_EQ(g.edges_added(), 20'001u);
  EXPECT_EQ(g.edge_at(0).sequence, 1u);  // the oldest is gone
  EXPECT_EQ(g.edge_at(0).stamp, 1001u);
  EXPECT_EQ(g.edge_at(19'999).sequence, 20'000u);
  EXPECT_EQ(g.node_count(), 2u);
}

TEST(ProcessGraph, NodesKeepTheirFirstTokenAndShareKeysOfOneClass) {
  ProcessGraph g;
  const auto p = graph_process_node(g, 42, kBrowser);
  EXPECT_EQ(graph_process_node(g, 42, kScript), p);
  EXPECT_EQ(graph_process_token(g, 42), kBrowser);
  EXPECT_EQ(graph_node_of_pid(g, 42), p);
  EXPECT_EQ(graph_node_of_pid(g, 43), std::nullopt);
  EXPECT_EQ(graph_process_token(g, 43), std::nullopt);

  const EntityToken run = EntityToken::registry(RegistryClass::RunKeyUser);
  const auto r1 = graph_entity_node(g, NodeKey::registry(RegistryClass::RunKeyUser), run);
  const auto r2 = graph_entity_node(g, NodeKey::registry(RegistryClass::RunKeyUser), run);
  EXPECT_EQ(r1, r2);
  EXPECT_NE(graph_entity_node(g, NodeKey::registry(RegistryClass::ServiceKey), run), r1);
  const auto f1 = graph_entity_node(g, NodeKey::file(FileClass::DocumentFile, 1), kDoc);
  EXPECT_NE(graph_entity_node(g, NodeKey::file(FileClass::DocumentFile, 2), kDoc), f1);
  EXPECT_EQ(g.node_count(), 5u);

  // Every event of pid 0 lands on one node; it is the key process(0).
  const auto zero = graph_process_node(g, 0, kBrowser);
  EXPECT_EQ(graph_process_node(g, 0, kScript), zero);
  EXPECT_EQ(graph_entity_node(g, NodeKey::process(0), kScript), zero);
  EXPECT_EQ(graph_node_of_pid(g, 0), zero);

  // A pid whose node is not process-like has no process token.
  const auto odd = graph_process_node(g, 77, kDoc);
  EXPECT_EQ(graph_node_of_pid(g, 77), odd);
  EXPECT_EQ(graph_process_token(g, 77), std::nullopt);
}

TEST(ProcessGraph, CutWalksBothWaysButNeverFromFileToFile) {
  ProcessGraph g;
  const auto P = graph_process_node(g, 1, kBrowser);
  const auto C = graph_process_node(g, 2, kScript);
  const auto Q = graph_process_node(g, 3, EntityToken::unverified_binary());
  const EntityToken f1_token = EntityToken::file(FileClass::ScriptFile);
  const auto F1 = graph_entity_node(g, NodeKey::file(FileClass::ScriptFile, 1), f1_token);
  const auto F2 = graph_entity_node(g, NodeKey::file(FileClass::DocumentFile, 2), kDoc);
  graph_add_edge(g, P, C, code(ActionToken::Start), 1);
  graph_add_edge(g, C, F1, code(ActionToken::WriteFile), 2);
  graph_add_edge(g, F1, F2, code(ActionToken::Rename), 3);
  graph_add_edge(g, Q, F1, code(ActionToken::WriteFile), 4);

  struct Row {
    std::uint64_t hops;
    std::vector<EntityToken> nodes;
    std::vector<std::uint64_t> edge_stamps;
  };
  const Row rows[] = {
      {0, {kBrowser}, {}},
      {1, {kBrowser, kScript}, {1}},
      {2, {kBrowser, kScript, f1_token}, {1, 2}},
      {3, {kBrowser, kScript, f1_token, EntityToken::unverified_binary()}, {1, 2, 4}},
      {4, {kBrowser, kScript, f1_token, EntityToken::unverified_binary()}, {1, 2, 4}},
      {~0ull, {kBrowser, kScript, f1_token, EntityToken::unverified_binary()}, {1, 2, 4}},
  };
  for (const Row& row : rows) {
    const auto cut = graph_subgraph(g, 1, row.hops);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->nodes, row.nodes) << row.hops;
    std::vector<std::uint64_t> stamps;
    for (const auto& e : cut->edges) stamps.push_back(e.stamp);
    EXPECT_EQ(stamps, row.edge_stamps) << row.hops;
  }
  // Positions: P 0, C 1, F1 2, Q 3; the Q edge runs from 3 to 2.
  const auto cut = graph_subgraph(g, 1, 3);
  EXPECT_EQ(cut->edges.back().source, 3u);
  EXPECT_EQ(cut->edges.back().target, 2u);
  EXPECT_EQ(cut->edges.back().action, code(ActionToken::WriteFile));
  EXPECT_EQ(graph_subgraph(g, 99, 3), std::nullopt);

  // A self-edge shows at hop 0; an edge between two reached files is kept.
  graph_add_edge(g, P, P, code(ActionToken::ReadFile), 5);
  EXPECT_EQ(graph_subgraph(g, 1, 0)->edges.size(), 1u);
  const auto F3 = graph_entity_node(g, NodeKey::file(FileClass::LogFile, 3), EntityToken::file(FileClass::LogFile));
  graph_add_edge(g, C, F3, code(ActionToken::WriteFile), 6);
  graph_add_edge(g, F1, F3, code(ActionToken::Rename), 7);
  EXPECT_EQ(graph_subgraph(g, 1, 2)->edges.back().stamp, 7u);
}

// At the node cap the graph drops the nodes nothing needs; the ids that
// edges and recent look-ups hold stay valid.
TEST(ProcessGraph, NodeCapKeepsEdgeNodesAndRecentNodes) {
  ProcessGraph g(4, 0);  // raised to the smallest cap the edge limit allows
  const std::size_t cap = g.node_limit();
  ASSERT_GE(cap, 8 * 4u);
  const auto root = graph_process_node(g, 1, kBrowser);
  std::vector<std::uint32_t> files;
  for (std::uint64_t i = 0; i < 4 * cap; ++i) {
    const auto child = graph_process_node(g, static_cast<std::uint32_t>(100 + i), kScript);
    const auto file = graph_entity_node(g, NodeKey::file(FileClass::DocumentFile, i), kDoc);
    graph_add_edge(g, child, file, code(ActionToken::WriteFile), i);
    ASSERT_LE(g.node_count(), cap);
    ASSERT_EQ(g.token_of(child), kScript);
    ASSERT_EQ(g.token_of(file), kDoc);
    files.push_back(file);
  }
  EXPECT_GT(g.rebuilds(), 0u);
  // The retained edges name live nodes of the right kinds.
  for (std::size_t i = 0; i < g.edge_count(); ++i) {
    EXPECT_EQ(g.token_of(g.edge_at(i).source), kScript);
    EXPECT_EQ(g.token_of(g.edge_at(i).target), kDoc);
  }
  // The latest process still cuts to its file; the root, long unused, is gone.
  const std::uint32_t last_pid = static_cast<std::uint32_t>(100 + 4 * cap - 1);
  const auto cut = graph_subgraph(g, last_pid, 1);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->nodes, (std::vector<EntityToken>{kScript, kDoc}));
  EXPECT_EQ(graph_node_of_pid(g, 1), std::nullopt);
  (void)root;
  // A dropped pid comes back as a new node with its new token.
  const auto again = graph_process_node(g, 1, kScript);
  EXPECT_EQ(graph_process_token(g, 1), kScript);
  EXPECT_EQ(graph_node_of_pid(g, 1), again);
  // Counts are as they are after the rebuild.
  std::set<std::uint32_t> live;
  for (std::uint32_t id = 0; id < cap + 1; ++id) {
    if (g.token_of(id)) live.insert(id);
  }
  EXPECT_EQ(live.size(), g.node_count());
  EXPECT_LE(*live.rbegin(), cap);
}

// A process that writes without end: its sentence holds its newest edges
// only, however many the graph keeps.
TEST(ProcessSentence, ABusyProcessGivesItsNewestEdgesOnly) {
  ProcessGraph g;
  const auto p = graph_process_node(g, 7, kScript);
  const auto parent = graph_process_node(g, 6, kBrowser);
  graph_add_edge(g, parent, p, code(ActionToken::Start), 999);
  for (std::uint64_t i = 0; i < 3000; ++i) {
    const auto f = graph_entity_node(g, NodeKey::file(FileClass::DocumentFile, i), kDoc);
    graph_add_edge(g, p, f, code(ActionToken::WriteFile), 1000 + i);
  }
  const auto sentence = process_sentence(g, 7, 2);
  ASSERT_TRUE(sentence.has_value());
  ASSERT_EQ(sentence->edges.size(), 512u);
  EXPECT_EQ(sentence->edges.front().stamp, 1000u + 3000 - 512);
  EXPECT_EQ(sentence->edges.back().stamp, 3999u);
  EXPECT_EQ(sentence->nodes.size(), 513u);
  EXPECT_EQ(sentence->nodes[0], kScript);
  EXPECT_EQ(sentence->edges.size(), kSentenceEdgeLimit);
  // Edges stamped before the window are left out.
  EXPECT_EQ(process_sentence(g, 7, 2, 3900)->edges.size(), 100u);
  EXPECT_EQ(process_sentence(g, 7, 2, 5000)->edges.size(), 0u);
  // The whole cut still has every edge, and a bounded one the newest.
  EXPECT_EQ(graph_subgraph(g, 7, 2)->edges.size(), 3001u);
  const auto cut = graph_subgraph(g, 7, 1, CutBounds{.edges_per_node = 10});
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->edges.size(), 10u);
  EXPECT_EQ(cut->edges.front().stamp, 3990u);
}

TEST(ProcessGraph, EdgeToAMissingNodeIsNotAdded) {
  ProcessGraph g;
  const auto a = graph_process_node(g, 5, kBrowser);
  graph_add_edge(g, a, 12345, code(ActionToken::Start), 1);
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_EQ(g.edges_added(), 0u);
}

}  // namespace
}  // namespace velk::mosk

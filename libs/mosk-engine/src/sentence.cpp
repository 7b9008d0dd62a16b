/*
 * Cuts a bounded subgraph around one process out of the process graph, then turns an edge of that
 * cut into modifier tokens, joining a flag computed from the edge's two ends with the flags stored
 * on it.
 */
#include "velk/mosk/sentence.h"

namespace velk::mosk {

std::optional<ProcessSentence> process_sentence(const ProcessGraph& graph, std::uint32_t pid, std::uint64_t depth,
                                                std::uint64_t since_stamp) {
  return graph_subgraph(graph, pid, depth,
                        CutBounds{.since_stamp = since_stamp,
                                  .edges_per_node = kSentenceEdgesPerNode,
                                  .edge_limit = kSentenceEdgeLimit,
                                  .visit_limit = kSentenceVisitLimit});
}

bool sentence_edge_cross_process(const ProcessSentence& s, const SubgraphEdge& e) {
  // Edge ends are indexes into the nodes of the sentence; one past the end counts as no process,
  // which makes the edge not cross-process.
  const auto process = [&s](std::uint32_t n) { return n < s.nodes.size() && s.nodes[n].process_like(); };
  const auto start = static_cast<std::uint8_t>(ActionToken::Start);
  const auto exit = static_cast<std::uint8_t>(ActionToken::Exit);
  return process(e.source) && process(e.target) && e.action != start && e.action != exit;
}

std::vector<ModifierToken> sentence_edge_modifiers(const ProcessSentence& s, const SubgraphEdge& e) {
  return modifier_tokens(sentence_edge_cross_process(s, e), e.flags);
}

}  // namespace velk::mosk

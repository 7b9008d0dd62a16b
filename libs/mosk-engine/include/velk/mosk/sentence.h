// A process's sentence: the nodes and edges of the graph around it, as the
// structural rules, the graph embedding and the model's context read them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "velk/mosk/graph.h"
#include "velk/mosk/tokenizer.h"

namespace velk::mosk {

using ProcessSentence = Subgraph;

// The cut around `pid` out to `depth` hops; nothing when the pid has no node.
std::optional<ProcessSentence> process_sentence(const ProcessGraph& graph, std::uint32_t pid, std::uint64_t depth);

// An edge counts as cross-process when both of its nodes are process tokens
// and its action is neither START nor EXIT.
bool sentence_edge_cross_process(const ProcessSentence& sentence, const SubgraphEdge& edge);
// The edge's modifier tokens in their rendered order (CROSS_PROCESS first).
std::vector<ModifierToken> sentence_edge_modifiers(const ProcessSentence& sentence, const SubgraphEdge& edge);

}  // namespace velk::mosk

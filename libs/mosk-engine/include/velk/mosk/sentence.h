// A process's sentence: the nodes and edges of the graph around it, as the
// structural rules, the graph embedding and the model's context read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "velk/mosk/graph.h"
#include "velk/mosk/tokenizer.h"

namespace velk::mosk {

using ProcessSentence = Subgraph;

// A sentence tells of a process's recent behaviour, so that judging one
// event costs the same however long the process has run: it follows the
// newest kSentenceEdgesPerNode edges of each node, looks at no more than
// kSentenceVisitLimit node edges in each pass, and keeps the newest
// kSentenceEdgeLimit edges.
inline constexpr std::size_t kSentenceEdgeLimit = 512;
inline constexpr std::size_t kSentenceEdgesPerNode = 512;
inline constexpr std::size_t kSentenceVisitLimit = 16'384;

// The cut around `pid` out to `depth` hops within the bounds above, of the
// edges stamped at `since_stamp` or later; nothing when the pid has no node.
std::optional<ProcessSentence> process_sentence(const ProcessGraph& graph, std::uint32_t pid, std::uint64_t depth,
                                                std::uint64_t since_stamp = 0);

// An edge counts as cross-process when both of its nodes are process tokens
// and its action is neither START nor EXIT.
bool sentence_edge_cross_process(const ProcessSentence& sentence, const SubgraphEdge& edge);
// The edge's modifier tokens in their rendered order (CROSS_PROCESS first).
std::vector<ModifierToken> sentence_edge_modifiers(const ProcessSentence& sentence, const SubgraphEdge& edge);

}  // namespace velk::mosk

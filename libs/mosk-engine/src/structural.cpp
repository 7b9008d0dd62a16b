/*
 * Searches a subgraph for ordered steps between one pair of processes, and separately keeps a list
 * that holds one value per key.
 */
#include "velk/mosk/structural.h"

#include <algorithm>

namespace velk::mosk {

std::optional<std::pair<std::uint32_t, std::uint32_t>> find_edge_sequence(const Subgraph& g,
                                                                           std::span<const EdgeStep> steps) {
  const auto process_like = [&g](std::uint32_t n) { return n < g.nodes.size() && g.nodes[n].process_like(); };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const SubgraphEdge& e : g.edges) {
    if (e.source != e.target && process_like(e.source) && process_like(e.target)) {
      pairs.emplace_back(e.source, e.target);
    }
  }
  // Sorting puts equal pairs side by side, which unique needs, and makes the lowest matching pair
  // the result.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  for (const auto& [source, target] : pairs) {
    std::size_t done = 0;
    for (const SubgraphEdge& e : g.edges) {
      if (done == steps.size()) break;
      if (e.source != source || e.target != target) continue;
      // An edge completes at most one step and gaps are allowed: for steps write, resume, the
      // edges resume, write, resume match at the third.
      if (steps[done].find(static_cast<char>(e.action)) != std::string_view::npos) ++done;
    }
    if (done == steps.size()) return std::pair{source, target};
  }
  return std::nullopt;
}

void first_seen_insert(std::vector<FirstSeen>& list, std::uint8_t key, std::uint32_t value) {
  // A repeated key keeps its first value.
  for (const FirstSeen& f : list) {
    if (f.key == key) return;
  }
  list.push_back(FirstSeen{.value = value, .key = key});
}

}  // namespace velk::mosk

/*
 * Turns a process graph into a fixed-length vector by repeated neighbourhood hashing. Node labels
 * start as hashes of entity token names, and each round rehashes a node's label with those of its
 * neighbours. Every label of every round is counted, along with one feature per usable edge. The
 * counts are then folded into the vector's slots and scaled to unit length.
 */
#include "velk/mosk/graph_hash.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "velk/base/fnv.h"

namespace velk::mosk {
namespace {

// The tag that marks an edge feature of iteration 0.
constexpr std::uint64_t kEdgeFeatureTag = 60830;

std::uint64_t edge_label(const ProcessSentence& g, const SubgraphEdge& e) {
  std::uint64_t label = fnv1a64(action_token_name(static_cast<ActionToken>(e.action)));
  for (ModifierToken m : sentence_edge_modifiers(g, e)) label = wl_combine(label, fnv1a64(modifier_token_name(m)));
  return label;
}

}  // namespace

// Bytes are laid out low first by shifting, so the hash is the same on any host byte order.
// Swapping a and b gives a different input.
std::uint64_t wl_combine(std::uint64_t a, std::uint64_t b) {
  char bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>((a >> (8 * i)) & 0xff);
    bytes[8 + i] = static_cast<char>((b >> (8 * i)) & 0xff);
  }
  return fnv1a64(std::string_view(bytes, sizeof bytes));
}

std::vector<float> WlHashScheme::embed(const ProcessSentence& g) const {
  std::vector<float> out(static_cast<std::size_t>(dimension_), 0.0f);
  if (dimension_ == 0) return out;

  const std::size_t n = g.nodes.size();
  std::vector<std::uint64_t> label(n);
  for (std::size_t i = 0; i < n; ++i) label[i] = fnv1a64(entity_token_name(g.nodes[i]));
  // An edge whose end lies outside the node list has no labels to join.
  std::vector<const SubgraphEdge*> edges;
  std::vector<std::uint64_t> edge_labels;
  for (const SubgraphEdge& e : g.edges) {
    if (e.source >= n || e.target >= n) continue;
    edges.push_back(&e);
    edge_labels.push_back(edge_label(g, e));
  }

  // An ordered map fixes the order of the float additions below, which could otherwise change the
  // rounding.
  std::map<std::uint64_t, float> counts;
  for (std::uint64_t l : label) counts[l] += 1.0f;
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const SubgraphEdge& e = *edges[k];
    counts[wl_combine(wl_combine(wl_combine(label[e.source], edge_labels[k]), label[e.target]), kEdgeFeatureTag)] +=
        1.0f;
  }

  std::vector<std::uint64_t> next(n);
  std::vector<std::uint64_t> neighbours;
  for (std::uint64_t r = 1; r <= iterations_; ++r) {
    for (std::size_t j = 0; j < n; ++j) {
      neighbours.clear();
      for (std::size_t k = 0; k < edges.size(); ++k) {
        const SubgraphEdge& e = *edges[k];
        // The leading 1 or 2 keeps outgoing and incoming edges apart; a self-loop adds both
        // entries.
        if (e.source == j) neighbours.push_back(wl_combine(wl_combine(1, edge_labels[k]), label[e.target]));
        if (e.target == j) neighbours.push_back(wl_combine(wl_combine(2, edge_labels[k]), label[e.source]));
      }
      // Sorting makes the label independent of the order in which edges are listed.
      std::sort(neighbours.begin(), neighbours.end());
      std::uint64_t l = wl_combine(label[j], r);
      for (std::uint64_t entry : neighbours) l = wl_combine(l, entry);
      next[j] = l;
    }
    // Swapped only after all nodes are done, so a round reads nothing but the previous round's
    // labels.
    label.swap(next);
    for (std::uint64_t l : label) counts[l] += 1.0f;
  }

  for (const auto& [h, c] : counts) {
    // With dimension 8, hash 13 lands in slot 5 and, its top bit being clear, is added.
    const auto slot = static_cast<std::size_t>(h % dimension_);
    const float v = std::log(c + 1.0f);
    if ((h >> 63) != 0) out[slot] -= v;
    else out[slot] += v;
  }
  float sum = 0.0f;
  for (float v : out) sum += v * v;
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& v : out) v /= norm;
  }
  return out;
}

}  // namespace velk::mosk

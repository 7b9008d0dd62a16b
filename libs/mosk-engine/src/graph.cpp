/*
 * Keeps a bounded graph of recent activity: edges live in a ring that drops the oldest, and nodes
 * are reused once no retained edge needs them and they have not been used lately. Each edge has a
 * running sequence number, and links to the previous edge at either end let a node's edges be
 * walked newest first without per-node lists. graph_subgraph uses that walk to cut out the
 * neighbourhood of one process. Node ids are recycled, so an id should not be held across later
 * insertions.
 */
#include "velk/mosk/graph.h"

#include <algorithm>
#include <unordered_set>

namespace velk::mosk {

// The node limit is raised to at least 8 per edge plus 16: with 100 edges a limit of 50 becomes
// 816. Retained edges then name at most a quarter of it, so a rebuild can free nodes. The ring has
// at least one slot, which keeps the modulo by its size valid.
ProcessGraph::ProcessGraph(std::size_t edge_limit, std::size_t node_limit)
    : edge_limit_(edge_limit),
      node_limit_(std::max(node_limit, 8 * std::max<std::size_t>(edge_limit, 1) + 16)),
      ring_(std::max<std::size_t>(edge_limit, 1)),
      links_(ring_.size()) {}

std::optional<EntityToken> ProcessGraph::token_of(std::uint32_t node) const {
  if (!live(node)) return std::nullopt;
  return tokens_[node];
}

// A counter and not a clock, so no two uses tie when rebuild picks the most recent nodes.
std::uint32_t ProcessGraph::use(std::uint32_t node) {
  last_use_[node] = ++use_clock_;
  return node;
}

std::uint32_t ProcessGraph::new_node(EntityToken token) {
  // This may recycle ids and erase map entries, so callers look up first and store the new id only
  // after it returns.
  if (live_nodes_ >= node_limit_) rebuild();
  std::uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
    tokens_[id] = token;
    live_flag_[id] = true;
    newest_edge_[id] = kNoEdge;
  } else {
    id = static_cast<std::uint32_t>(tokens_.size());
    tokens_.push_back(token);
    live_flag_.push_back(true);
    last_use_.push_back(0);
    newest_edge_.push_back(kNoEdge);
  }
  ++live_nodes_;
  return id;
}

// Keeps the endpoints of retained edges and the most recently used quarter of the limit. That
// quarter, at least 6 nodes, protects a subject node just fetched while its object is being
// created and no edge joins them yet.
void ProcessGraph::rebuild() {
  ++rebuilds_;
  std::vector<bool> keep(tokens_.size(), false);
  for (std::size_t i = 0; i < edge_size_; ++i) {
    const GraphEdge& e = edge_at(i);
    keep[e.source] = true;
    keep[e.target] = true;
  }
  std::vector<std::uint32_t> by_use;
  by_use.reserve(live_nodes_);
  for (std::uint32_t id = 0; id < tokens_.size(); ++id) {
    if (live_flag_[id]) by_use.push_back(id);
  }
  const std::size_t recent = std::min(by_use.size(), node_limit_ / 4);
  // Only a split is needed, not a full sort: the most recently used ids end up in front in no set
  // order.
  std::nth_element(by_use.begin(), by_use.begin() + static_cast<std::ptrdiff_t>(recent), by_use.end(),
                   [this](std::uint32_t a, std::uint32_t b) { return last_use_[a] > last_use_[b]; });
  for (std::size_t i = 0; i < recent; ++i) keep[by_use[i]] = true;

  for (std::uint32_t id : by_use) {
    if (keep[id]) continue;
    live_flag_[id] = false;
    tokens_[id] = EntityToken{};
    last_use_[id] = 0;
    newest_edge_[id] = kNoEdge;
    free_.push_back(id);
    --live_nodes_;
  }
  // Must run before a freed id is handed out again; otherwise an old key would lead to an
  // unrelated node.
  std::erase_if(key_map_, [this](const auto& entry) { return !live(entry.second); });
  std::erase_if(pid_map_, [this](const auto& entry) { return !live(entry.second); });
}

std::uint32_t graph_entity_node(ProcessGraph& g, const NodeKey& key, EntityToken token) {
  if (auto it = g.key_map_.find(key); it != g.key_map_.end()) return g.use(it->second);
  const std::uint32_t id = g.new_node(token);
  g.key_map_[key] = id;
  return g.use(id);
}

std::uint32_t graph_process_node(ProcessGraph& g, std::uint32_t pid, EntityToken token) {
  // Pid 0 goes through the key map, so it finds its old node even after graph_forget_pid(0).
  if (pid == 0) {
    const std::uint32_t id = graph_entity_node(g, NodeKey::process(0), token);
    g.pid_map_[0] = id;
    return id;
  }
  if (auto it = g.pid_map_.find(pid); it != g.pid_map_.end()) return g.use(it->second);
  const std::uint32_t id = g.new_node(token);
  // After graph_forget_pid the key map may still hold the pid's former node; the assignment points
  // it at the new one, and the old node stays while edges use it.
  g.key_map_[NodeKey::process(pid)] = id;
  g.pid_map_[pid] = id;
  return g.use(id);
}

void graph_add_edge(ProcessGraph& g, std::uint32_t source, std::uint32_t target, std::uint8_t action,
                    std::uint64_t stamp, const ModifierFlags& flags) {
  if (!g.live(source) || !g.live(target)) return;
  // When full, the oldest edge leaves by moving the head. Links that still name it need no repair,
  // because retained() rejects its sequence.
  if (g.edge_size_ >= g.edge_limit_ && g.edge_size_ > 0) {
    g.edge_head_ = (g.edge_head_ + 1) % g.ring_.size();
    --g.edge_size_;
  }
  // With 4 slots, head 3 and 2 edges held, the next slot is (3 + 2) % 4 = 1.
  const std::size_t slot = (g.edge_head_ + g.edge_size_) % g.ring_.size();
  g.ring_[slot] = GraphEdge{.stamp = stamp,
                            .sequence = g.edge_counter_,
                            .source = source,
                            .target = target,
                            .action = action,
                            .flags = flags};
  ProcessGraph::EdgeLinks& links = g.links_[slot];
  // Both old heads must be read before they are overwritten below. For a self-loop the two links
  // are equal, so the walk moves on whichever it follows.
  links.before_at_source = g.newest_edge_[source];
  links.before_at_target = source == target ? links.before_at_source : g.newest_edge_[target];
  g.newest_edge_[source] = g.edge_counter_;
  g.newest_edge_[target] = g.edge_counter_;
  ++g.edge_size_;
  ++g.edge_counter_;
}

// Retained sequences are consecutive, so the slot follows by subtraction: with counter 10 and 4
// edges the first is 6, and sequence 7 lies one past the head.
const GraphEdge* ProcessGraph::retained(std::uint64_t sequence) const {
  const std::uint64_t first = edge_counter_ - edge_size_;
  if (sequence < first || sequence >= edge_counter_) return nullptr;
  return &ring_[(edge_head_ + static_cast<std::size_t>(sequence - first)) % ring_.size()];
}

// Follows one node's chain until the callback returns false or the chain reaches an edge that has
// left the ring.
template <class Each>
void ProcessGraph::for_node_edges(std::uint32_t node, Each each) const {
  std::uint64_t sequence = newest_edge_[node];
  while (const GraphEdge* e = retained(sequence)) {
    if (!each(*e)) return;
    const EdgeLinks& links = links_[static_cast<std::size_t>(e - ring_.data())];
    sequence = e->source == node ? links.before_at_source : links.before_at_target;
  }
}

std::optional<std::uint32_t> graph_node_of_pid(const ProcessGraph& g, std::uint32_t pid) {
  auto it = g.pid_map_.find(pid);
  if (it == g.pid_map_.end()) return std::nullopt;
  return it->second;
}

std::optional<EntityToken> graph_process_token(const ProcessGraph& g, std::uint32_t pid) {
  auto node = graph_node_of_pid(g, pid);
  if (!node) return std::nullopt;
  const EntityToken t = g.tokens_[*node];
  if (!t.process_like()) return std::nullopt;
  return t;
}

// Works in two passes: a breadth-first walk finds the nodes within the hop limit, then the edges
// among them are gathered. An unknown pid gives no result; a known one without edges gives a
// single node.
std::optional<Subgraph> graph_subgraph(const ProcessGraph& g, std::uint32_t pid, std::uint64_t hop_limit,
                                       const CutBounds& bounds) {
  const auto start = graph_node_of_pid(g, pid);
  if (!start) return std::nullopt;

  // The edges of `node` that the bounds let in, newest first, out of `budget`.
  const auto node_edges = [&g, &bounds](std::uint32_t node, std::size_t& budget, auto&& each) {
    std::size_t looked_at = 0;
    g.for_node_edges(node, [&](const GraphEdge& e) {
      // Each edge looked at is charged, even one too old to be passed on, so the work stays
      // bounded. The budget is shared by all nodes of a pass.
      if (looked_at == bounds.edges_per_node || budget == 0) return false;
      ++looked_at;
      --budget;
      if (e.stamp >= bounds.since_stamp) each(e);
      return true;
    });
  };
  const auto is_file = [&g](std::uint32_t n) { return g.tokens_[n].is_file(); };

  std::unordered_set<std::uint32_t> reached{*start};
  std::vector<std::uint32_t> order{*start};  // the reached nodes, nearest first
  std::vector<std::uint32_t> frontier{*start};
  std::size_t budget = bounds.visit_limit;
  for (std::uint64_t hop = 1; hop <= hop_limit && !frontier.empty(); ++hop) {
    std::vector<std::uint32_t> next;
    for (const std::uint32_t from : frontier) {
      node_edges(from, budget, [&](const GraphEdge& e) {
        const std::uint32_t to = e.source == from ? e.target : e.source;
        if (reached.contains(to)) return;
        // A file still links the processes that touched it.
        if (is_file(from) && is_file(to)) return;  // never from one file to another
        reached.insert(to);
        next.push_back(to);
        order.push_back(to);
      });
    }
    frontier = std::move(next);
  }

  // Every edge between two reached nodes (also between two files), once, in
  // queue order; the newest when there are more than the bounds allow.
  std::vector<const GraphEdge*> edges;
  // The second pass gets a fresh budget and starts with the nearest nodes, so the far ones go
  // short if it runs out.
  budget = bounds.visit_limit;
  for (const std::uint32_t node : order) {
    node_edges(node, budget, [&](const GraphEdge& e) {
      if (reached.contains(e.source) && reached.contains(e.target)) edges.push_back(&e);
    });
  }
  const auto by_sequence = [](const GraphEdge* a, const GraphEdge* b) { return a->sequence < b->sequence; };
  std::sort(edges.begin(), edges.end(), by_sequence);
  // An edge is usually met from both of its ends; sorting by sequence puts the equal pointers side
  // by side.
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  if (edges.size() > bounds.edge_limit) {
    edges.erase(edges.begin(), edges.end() - static_cast<std::ptrdiff_t>(bounds.edge_limit));
  }

  Subgraph out;
  // The starting process is fixed at index 0. Others are numbered as they first appear in a kept
  // edge, so a reached node whose edges were all cut is left out.
  std::unordered_map<std::uint32_t, std::uint32_t> position{{*start, 0}};
  out.nodes.push_back(g.tokens_[*start]);
  const auto position_of = [&](std::uint32_t n) {
    auto [it, added] = position.try_emplace(n, static_cast<std::uint32_t>(out.nodes.size()));
    if (added) out.nodes.push_back(g.tokens_[n]);
    return it->second;
  };
  out.edges.reserve(edges.size());
  for (const GraphEdge* e : edges) {
    const std::uint32_t s = position_of(e->source);
    const std::uint32_t t = position_of(e->target);
    out.edges.push_back(
        SubgraphEdge{.stamp = e->stamp, .source = s, .target = t, .action = e->action, .flags = e->flags});
  }
  return out;
}

// Unmaps the pid but leaves its node and edges, so a later process with the same nonzero pid gets
// a node of its own.
void graph_forget_pid(ProcessGraph& graph, std::uint32_t pid) { graph.pid_map_.erase(pid); }

}  // namespace velk::mosk

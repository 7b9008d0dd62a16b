// The mosk process and object graph: nodes are entity tokens, edges carry
// action codes. In memory only; bounded in edges and in nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "velk/mosk/tokenizer.h"

namespace velk::mosk {

inline constexpr std::size_t kGraphEdgeLimit = 20'000;
inline constexpr std::size_t kGraphNodeLimit = 200'000;

// The identity of a node. Build keys with the factories: two keys are equal
// when they are the same kind with the same contents, so every registry key
// of one class shares one node, as do network endpoints and objects.
struct NodeKey {
  enum class Kind : std::uint8_t { Process, File, Registry, Network, Object };
  Kind kind = Kind::Process;
  std::uint8_t member = 0;  // the class member; 0 for a process
  std::uint64_t value = 0;  // the pid, or the caller's value telling files of one class apart

  static constexpr NodeKey process(std::uint32_t pid) { return {.kind = Kind::Process, .member = 0, .value = pid}; }
  static constexpr NodeKey file(FileClass c, std::uint64_t v) {
    return {.kind = Kind::File, .member = static_cast<std::uint8_t>(c), .value = v};
  }
  static constexpr NodeKey registry(RegistryClass c) {
    return {.kind = Kind::Registry, .member = static_cast<std::uint8_t>(c), .value = 0};
  }
  static constexpr NodeKey network(NetworkClass c) {
    return {.kind = Kind::Network, .member = static_cast<std::uint8_t>(c), .value = 0};
  }
  static constexpr NodeKey object(ObjectClass c) {
    return {.kind = Kind::Object, .member = static_cast<std::uint8_t>(c), .value = 0};
  }
  bool operator==(const NodeKey&) const = default;
};

struct NodeKeyHash {
  std::size_t operator()(const NodeKey& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.value * 0x9E3779B97F4A7C15ull ^
                                      (static_cast<std::uint64_t>(k.kind) << 8 | k.member));
  }
};

struct GraphEdge {
  std::uint64_t stamp = 0;     // the caller's, kept as given
  std::uint64_t sequence = 0;  // the edge counter when the edge was added
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint8_t action = 0;  // an ActionToken member index
  ModifierFlags flags{};    // the token's flags, rendered as modifier words
};

struct SubgraphEdge {
  std::uint64_t stamp = 0;
  std::uint32_t source = 0;  // positions in Subgraph::nodes
  std::uint32_t target = 0;
  std::uint8_t action = 0;
  ModifierFlags flags{};
};

// A cut around one process: nodes[0] is that process's token.
struct Subgraph {
  std::vector<EntityToken> nodes;
  std::vector<SubgraphEdge> edges;
};

// What a cut may take in; the defaults take the whole reach of the hops.
struct CutBounds {
  std::uint64_t since_stamp = 0;  // edges stamped earlier are left out
  // The newest edges of each node that the cut follows from it and takes
  // from it.
  std::size_t edges_per_node = std::numeric_limits<std::size_t>::max();
  // The edges of the cut: the newest are kept.
  std::size_t edge_limit = std::numeric_limits<std::size_t>::max();
  // The node edges looked at in all, the walk and the gathering together;
  // nearer nodes come first.
  std::size_t visit_limit = std::numeric_limits<std::size_t>::max();
};

// Node ids are slots: a node keeps its id for as long as it lives.
//
// The edges form a ring of the latest `edge_limit`. The nodes are capped at
// `node_limit`: when a new node would pass the cap, the graph keeps every
// node that a retained edge names and the quarter of the cap that was used
// most recently (returned by graph_process_node or graph_entity_node); the
// others are dropped with their key and pid entries, and their slots are
// reused. So edges and cuts stay valid, and an id that a caller holds stays
// valid for at least a quarter of the cap's worth of later node look-ups.
// The node limit is raised to at least eight times the edge limit (plus
// room), so a rebuild always frees at least half the cap.
//
// Each retained edge is linked to the edge before it at each of its nodes,
// so that a cut reads a node's edges, newest first, without walking the
// whole ring.
class ProcessGraph {
 public:
  explicit ProcessGraph(std::size_t edge_limit = kGraphEdgeLimit, std::size_t node_limit = kGraphNodeLimit);

  std::size_t node_count() const { return live_nodes_; }
  std::size_t edge_count() const { return edge_size_; }
  std::uint64_t edges_added() const { return edge_counter_; }
  std::size_t edge_limit() const { return edge_limit_; }
  std::size_t node_limit() const { return node_limit_; }
  // How many times the node cap was reached.
  std::uint64_t rebuilds() const { return rebuilds_; }

  // The token of a live node.
  std::optional<EntityToken> token_of(std::uint32_t node) const;
  // The i-th edge in queue order (oldest first), i < edge_count().
  const GraphEdge& edge_at(std::size_t i) const { return ring_[(edge_head_ + i) % ring_.size()]; }

 private:
  friend std::uint32_t graph_process_node(ProcessGraph&, std::uint32_t, EntityToken);
  friend std::uint32_t graph_entity_node(ProcessGraph&, const NodeKey&, EntityToken);
  friend void graph_add_edge(ProcessGraph&, std::uint32_t, std::uint32_t, std::uint8_t, std::uint64_t,
                             const ModifierFlags&);
  friend std::optional<std::uint32_t> graph_node_of_pid(const ProcessGraph&, std::uint32_t);
  friend std::optional<EntityToken> graph_process_token(const ProcessGraph&, std::uint32_t);
  friend std::optional<Subgraph> graph_subgraph(const ProcessGraph&, std::uint32_t, std::uint64_t, const CutBounds&);
  friend void graph_forget_pid(ProcessGraph&, std::uint32_t);

  static constexpr std::uint64_t kNoEdge = std::numeric_limits<std::uint64_t>::max();
  // The edges before an edge at its source and at its target (kNoEdge: none).
  struct EdgeLinks {
    std::uint64_t before_at_source = kNoEdge;
    std::uint64_t before_at_target = kNoEdge;
  };

  bool live(std::uint32_t node) const { return node < live_flag_.size() && live_flag_[node]; }
  // The retained edge of sequence number `sequence`, or nothing once it aged out.
  const GraphEdge* retained(std::uint64_t sequence) const;
  // Calls `each(edge)` for the node's retained edges, newest first, until it
  // answers false.
  template <class Each>
  void for_node_edges(std::uint32_t node, Each each) const;
  std::uint32_t use(std::uint32_t node);
  std::uint32_t new_node(EntityToken token);
  void rebuild();

  std::size_t edge_limit_;
  std::size_t node_limit_;

  std::vector<EntityToken> tokens_;  // by node id
  std::vector<bool> live_flag_;
  std::vector<std::uint64_t> last_use_;
  std::vector<std::uint32_t> free_;
  std::size_t live_nodes_ = 0;
  std::uint64_t use_clock_ = 0;
  std::uint64_t rebuilds_ = 0;

  std::vector<std::uint64_t> newest_edge_;  // by node id
  std::vector<GraphEdge> ring_;
  std::vector<EdgeLinks> links_;  // beside ring_
  std::size_t edge_head_ = 0;
  std::size_t edge_size_ = 0;
  std::uint64_t edge_counter_ = 0;

  std::unordered_map<NodeKey, std::uint32_t, NodeKeyHash> key_map_;
  std::unordered_map<std::uint32_t, std::uint32_t> pid_map_;
};

// The node of `pid`, created with `token` when the pid has none (an existing
// node keeps its first token). Every event of pid 0 lands on the one node of
// the key process(0).
std::uint32_t graph_process_node(ProcessGraph& graph, std::uint32_t pid, EntityToken token);
// The node of `key`, created with `token` when needed; the pid map is not touched.
std::uint32_t graph_entity_node(ProcessGraph& graph, const NodeKey& key, EntityToken token);
// Appends an edge, dropping the oldest when the ring is full. An edge that
// names a node that does not live is not added.
void graph_add_edge(ProcessGraph& graph, std::uint32_t source, std::uint32_t target, std::uint8_t action,
                    std::uint64_t stamp, const ModifierFlags& flags = {});
std::optional<std::uint32_t> graph_node_of_pid(const ProcessGraph& graph, std::uint32_t pid);
// Removes the pid from the process index (its node and edges stay until they
// age out); a later event of a reused pid gets a fresh node.
void graph_forget_pid(ProcessGraph& graph, std::uint32_t pid);
// The process's token when its node is process-like.
std::optional<EntityToken> graph_process_token(const ProcessGraph& graph, std::uint32_t pid);
// Breadth-first cut of at most `hop_limit` hops around the process's node,
// over edges in both directions, never stepping from one file to another,
// within `bounds`. Its edges are in queue order. Nothing when the process
// has no node.
std::optional<Subgraph> graph_subgraph(const ProcessGraph& graph, std::uint32_t pid, std::uint64_t hop_limit,
                                       const CutBounds& bounds = {});

}  // namespace velk::mosk

// Fuzz entry: bytes drive node look-ups, edge additions and cuts (hop limits
// 0 to 4, each followed by an edge-sequence search) on a graph with a small
// edge ring and the smallest node cap it allows, so the cap is reached often.
// After every step: the counts keep their bounds, every retained edge names
// a live node, the last ids handed out are still live with the same token,
// and cuts and search results only name positions that exist.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "velk/mosk/graph.h"
#include "velk/mosk/structural.h"

namespace {

using namespace velk::mosk;

struct Bytes {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

EntityToken token_from(std::uint8_t b) {
  const std::uint8_t variant = b % 6;
  constexpr std::uint8_t kMembers[] = {1, 27, 40, 14, 12, 6};
  return EntityToken{.variant = variant, .member = static_cast<std::uint8_t>((b >> 3) % kMembers[variant])};
}

NodeKey key_from(std::uint8_t a, std::uint8_t b) {
  switch (a % 5) {
    case 0: return NodeKey::process(b % 24);
    case 1: return NodeKey::file(static_cast<FileClass>(b % 40), b >> 2);
    case 2: return NodeKey::registry(static_cast<RegistryClass>(b % 14));
    case 3: return NodeKey::network(static_cast<NetworkClass>(b % 12));
    default: return NodeKey::object(static_cast<ObjectClass>(b % 6));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  ProcessGraph g(1 + in.next() % 6, 0);
  struct Held {
    std::uint32_t id;
    EntityToken token;
  };
  std::array<std::optional<Held>, 3> held;  // the last ids handed out
  std::size_t next_slot = 0;
  const auto hold = [&](std::uint32_t id) {
    const auto t = g.token_of(id);
    check(t.has_value());
    held[next_slot++ % held.size()] = Held{.id = id, .token = *t};
  };

  for (int steps = 0; in.n > 0 && steps < 4096; ++steps) {
    const std::uint8_t op = in.next();
    switch (op % 4) {
      case 0: {
        const std::uint32_t pid = in.next() % 24;
        const EntityToken t = token_from(in.next());
        hold(graph_process_node(g, pid, t));
        check(graph_node_of_pid(g, pid).has_value());
        break;
      }
      case 1: {
        const std::uint8_t a = in.next();
        const std::uint8_t b = in.next();
        hold(graph_entity_node(g, key_from(a, b), token_from(in.next())));
        break;
      }
      case 2: {
        const auto& s = held[in.next() % held.size()];
        const auto& t = held[in.next() % held.size()];
        const std::uint8_t action = in.next() % 34;
        if (!s || !t) break;
        const std::uint64_t before = g.edges_added();
        graph_add_edge(g, s->id, t->id, action, op);
        check(g.edges_added() == before + 1);
        break;
      }
      default: {
        const std::uint32_t pid = in.next() % 24;
        const std::uint64_t hops = in.next() % 5;
        const auto cut = graph_subgraph(g, pid, hops);
        check(cut.has_value() == graph_node_of_pid(g, pid).has_value());
        if (!cut) break;
        check(!cut->nodes.empty() && cut->nodes.size() <= g.node_count());
        check(cut->nodes[0] == *g.token_of(*graph_node_of_pid(g, pid)));
        check(cut->edges.size() <= g.edge_count());
        for (const SubgraphEdge& e : cut->edges) check(e.source < cut->nodes.size() && e.target < cut->nodes.size());
        std::vector<std::string> steps(in.next() % 4);
        for (std::string& step : steps) {
          for (std::uint8_t k = in.next() % 3; k > 0; --k) step.push_back(static_cast<char>(in.next() % 34));
        }
        const std::vector<EdgeStep> views(steps.begin(), steps.end());
        if (const auto found = find_edge_sequence(*cut, views)) {
          check(found->first != found->second);
          check(found->first < cut->nodes.size() && found->second < cut->nodes.size());
          check(cut->nodes[found->first].process_like() && cut->nodes[found->second].process_like());
        }
        break;
      }
    }
    check(g.node_count() <= g.node_limit());
    check(g.edge_count() <= g.edge_limit());
    for (std::size_t i = 0; i < g.edge_count(); ++i) {
      check(g.token_of(g.edge_at(i).source).has_value() && g.token_of(g.edge_at(i).target).has_value());
    }
    for (const auto& h : held) {
      if (h) check(g.token_of(h->id) == h->token);
    }
  }
  return 0;
}

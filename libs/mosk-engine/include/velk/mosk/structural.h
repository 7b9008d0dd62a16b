// The two routines the mosk structural rules are built on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/mosk/graph.h"

namespace velk::mosk {

// One step of a rule: each byte is an accepted action code.
using EdgeStep = std::string_view;

// The first (source, target) pair of process-like nodes, in ascending order
// of source and then target, whose edges hold every step in order (one edge
// advances at most one step; other edges between the steps are skipped).
// An empty step list is met by the first candidate pair. Self-edges and
// edges touching a non-process node never make a candidate.
std::optional<std::pair<std::uint32_t, std::uint32_t>> find_edge_sequence(const Subgraph& subgraph,
                                                                           std::span<const EdgeStep> steps);

struct FirstSeen {
  std::uint32_t value = 0;
  std::uint8_t key = 0;
  bool operator==(const FirstSeen&) const = default;
};

// Appends (value, key) unless the key is already listed.
void first_seen_insert(std::vector<FirstSeen>& list, std::uint8_t key, std::uint32_t value);

}  // namespace velk::mosk

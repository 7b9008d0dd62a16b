// Intel tells (named plain-text needles), technique tags of household rule
// ids, and process-tree correlation of lineage signals.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/engine/records.h"

namespace velk::engine {

struct IntelTell {
  std::string name;
  std::vector<std::string> needles;
};

std::vector<IntelTell> builtin_intel_tells();
std::vector<IntelTell> parse_intel_rules(std::string_view text);
std::vector<std::string> match_intel_tells(std::span<const std::uint8_t> buffer, const std::vector<IntelTell>& tells);
std::vector<std::string> heuristic_rule_catalogue(const std::vector<std::string>& rule_ids);

struct LineageSignal {
  std::string kind;
  std::string detail;
  std::uint32_t pid = 0;
  std::uint32_t parentPid = 0;
  float weight = 0.0f;
};

struct TreeEntry {
  std::uint32_t key = 0;
  std::vector<std::string> evidence;
  std::vector<std::uint32_t> pids;
  float score = 0.0f;
  bool flag = false;
};

// Entries last as long as the instance does, so signals that are to be judged together must go to
// the same correlator. It holds no lock of its own.
struct ProcessTreeCorrelator {
  std::map<std::uint32_t, TreeEntry> entries;
  float blockLimit = 0.85f;
  float inconclusiveLimit = 0.55f;
};

// The correlator is passed by mutable reference, so a call can change what later calls see. The
// signal is taken by value: a caller finished with its strings can move it in.
ScanOutcome correlate_process_tree(ProcessTreeCorrelator& correlator, LineageSignal signal);

}  // namespace velk::engine

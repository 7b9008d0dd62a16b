// Fuzz entry: records separated by 0x1e, each an event: seven header bytes
// (kind, flags, pid, ppid, target pid, port, entropy) and then text fields
// separated by 0x1f (image, command line, path, registry key, access,
// operation, protocol, parent image, target image). Every event goes through
// tokenize_event into a small graph; after each, the actor's sentence goes
// through the structural rules and the embedding. Checks: one or two tokens
// (two only for a process start with a destructive kind), each rule hit at
// most once with its own score, and an embedding of 128 finite values whose
// length is 0 or 1.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_events.h"
#include "velk/mosk/event_tokens.h"
#include "velk/mosk/graph_hash.h"
#include "velk/mosk/structural_rules.h"

namespace {

using namespace velk::mosk;
using velk::behavior::BehaviorEvent;
using velk::behavior::EventKind;

void check(bool ok) {
  if (!ok) std::abort();
}

using fuzzing::event_from;
using fuzzing::split;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ProcessGraph graph(64, 0);
  const WlHashScheme scheme;
  std::size_t events = 0;
  for (std::string_view record : split(input, '\x1e')) {
    if (++events > 32) break;
    const BehaviorEvent e = event_from(record);
    const EventTokens t = tokenize_event(graph, e);
    check(t.tokens.size() == 1 || (t.tokens.size() == 2 && e.kind == EventKind::ProcessStart && t.destructive));
    for (const EventToken& token : t.tokens) check(!token_action_word(token).empty());
    add_tokens_to_graph(graph, t.tokens, e.ts_ms);

    const auto sentence = process_sentence(graph, e.pid, 2);
    check(sentence.has_value());
    const auto hits = evaluate_structural_rules(*sentence);
    std::uint32_t seen = 0;
    for (const StructuralHit& h : hits) {
      check(h.rule < kStructuralRuleCount && (seen & (1u << h.rule)) == 0);
      check(h.score == structural_rule_score(h.rule));
      seen |= 1u << h.rule;
    }
    const auto v = scheme.embed(*sentence);
    check(v.size() == 128);
    float sum = 0;
    for (float x : v) {
      check(std::isfinite(x));
      sum += x * x;
    }
    check(sum == 0 || std::fabs(sum - 1.0f) < 1e-3f);
    (void)anomaly_gate(std::nullopt, scheme, *sentence, hits);
  }
  return 0;
}

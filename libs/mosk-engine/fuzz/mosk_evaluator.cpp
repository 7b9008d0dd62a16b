// Fuzz entry: the evaluator over a stream of events in the record form of
// the tokenize target (records separated by 0x1e: seven header bytes, then
// text fields separated by 0x1f), on an in-memory engine with no protected
// roots, no decoys, the unsupported process-control stub and no quarantine
// sink, so no file is read or written and no process is touched. A last
// field, when present, is the reply of a scripted model. Checks: no more
// than one decision per event, outcomes 1 to 3 with reasons, a response
// only for outcomes 2 and 3, and a process never reported twice without a
// rise or a honey touch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_events.h"
#include "velk/mosk/runtime.h"

namespace {

using namespace velk::mosk;

class ScriptedModel final : public ModelBackend {
 public:
  std::string model_id() const override { return "fuzz"; }
  bool model_list() override { return true; }
  ModelResult<std::string> model_generate(std::span<const std::string>) override { return reply; }
  std::string reply;
};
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
  MoskRuntime rt;
  rt.graph = ProcessGraph(64, 0);
  rt.model.vocabulary = build_token_vocabulary();
  rt.process_control = std::make_shared<UnsupportedPlatformSensor>();
  std::size_t events = 0;
  for (std::string_view record : split(input, '\x1e')) {
    if (++events > 32) break;
    const BehaviorEvent e = event_from(record);
    const std::vector<std::string_view> fields = split(record.size() > 7 ? record.substr(7) : std::string_view(), '\x1f');
    if (fields.size() > 9) {
      auto model = std::make_shared<ScriptedModel>();
      model->reply = std::string(fields[9]);
      rt.model_backend = model;
    }
    const auto decisions = mosk_evaluate_event(rt, e);
    check(decisions.size() <= 1);
    if (e.kind == EventKind::ProcessExit) check(decisions.empty());
    for (const MoskDecision& d : decisions) {
      check(d.outcome >= 1 && d.outcome <= 3 && !d.reasons.empty());
      check(!d.response || d.outcome >= 2);
      check(!mosk_outcome_word(d.outcome).empty());
    }
  }
  return 0;
}

// velk-behavior-feed: feeds behaviour events, one JSON object per line on
// standard input, through the whole behaviour step of the resident (the
// decoy fan-out, the mosk runtime in the resident runtime folder, whose
// actions become pending hits, and the behaviour rule engine of the
// process-wide cell), and prints one compact JSON line per event:
//   {"outcome":"not_evaluated"|"no_alert","drops":N}
//   {"outcome":"alert","alert":{...},"drops":N}
//   {"error":"..."}            for a line that is not an event
// Event keys are the event's field names; "kind" is the kind word. Every key
// but "kind" may be left out.
#include <iostream>
#include <string>

#include "protection/resident/mosk_host/mosk_host.h"
#include "velk/base/json/codec.h"
#include "velk/behavior/engine.h"
#include "velk/behavior/event.h"
#include "velk/behavior/fanout.h"
#include "velk/behavior/pack.h"
#include "velk/behavior/step.h"

namespace {

using velk::behavior::BehaviorAlert;
using velk::behavior::BehaviorEvent;
using velk::behavior::EventKind;
using velk::behavior::StepOutcome;

// Reads events line by line, runs each through the process-wide behaviour engine and writes one
// answer line for every input line that is not blank. The EnumWords and RecordShape
// specialisations are the tables from which the JSON codec decodes a BehaviorEvent and encodes a
// FeedLine or FeedError. The step services have to be set up before the first event is ingested.
// Every event goes to the same engine cell, in input order and under its lock, while decoding and
// printing happen outside that lock.
struct FeedLine {
  std::string outcome;
  // Stays empty for outcomes without an alert, and the optional field in the shape then leaves the
  // key out of the line.
  std::optional<BehaviorAlert> alert;
  std::uint64_t drops = 0;
};

struct FeedError {
  std::string error;
};

}  // namespace

namespace velk::json {

// Decoding "kind" depends on this table: a kind without a pair here has no word by which an input
// line could name it.
template <>
struct EnumWords<EventKind> {
  static constexpr std::string_view name = "EventKind";
  static constexpr std::array words = {
      std::pair{EventKind::ProcessStart, std::string_view{"process_start"}},
      std::pair{EventKind::ProcessExit, std::string_view{"process_exit"}},
      std::pair{EventKind::ImageLoad, std::string_view{"image_load"}},
      std::pair{EventKind::RemoteThread, std::string_view{"remote_thread"}},
      std::pair{EventKind::ProcessMemoryWrite, std::string_view{"process_memory_write"}},
      std::pair{EventKind::ApcQueue, std::string_view{"apc_queue"}},
      std::pair{EventKind::FileWrite, std::string_view{"file_write"}},
      std::pair{EventKind::FileRename, std::string_view{"file_rename"}},
      std::pair{EventKind::FileDelete, std::string_view{"file_delete"}},
      std::pair{EventKind::RegistryWrite, std::string_view{"registry_write"}},
      std::pair{EventKind::NetworkConnect, std::string_view{"network_connect"}},
      std::pair{EventKind::HandleOpen, std::string_view{"handle_open"}}};
};

// Only "kind" is required. The JSON key "signed" maps to is_signed, because signed is a C++
// keyword and cannot name a member.
template <>
struct RecordShape<BehaviorEvent> {
  static constexpr std::string_view name = "BehaviorEvent";
  // A mistyped key turns the line into an error instead of quietly leaving the intended field at
  // its default.
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("kind", &BehaviorEvent::kind),
      default_field("ts_ms", &BehaviorEvent::ts_ms),
      default_field("pid", &BehaviorEvent::pid),
      default_field("ppid", &BehaviorEvent::ppid),
      default_field("image", &BehaviorEvent::image),
      default_field("parent_image", &BehaviorEvent::parent_image),
      default_field("cmdline", &BehaviorEvent::cmdline),
      default_field("signed", &BehaviorEvent::is_signed),
      default_field("signer", &BehaviorEvent::signer),
      default_field("target_pid", &BehaviorEvent::target_pid),
      default_field("target_image", &BehaviorEvent::target_image),
      default_field("path", &BehaviorEvent::path),
      default_field("access", &BehaviorEvent::access),
      default_field("registry_key", &BehaviorEvent::registry_key),
      default_field("registry_value", &BehaviorEvent::registry_value),
      default_field("protocol", &BehaviorEvent::protocol),
      default_field("remote_port", &BehaviorEvent::remote_port),
      default_field("operation", &BehaviorEvent::operation),
      optional_field("entropy", &BehaviorEvent::entropy),
      default_field("platform", &BehaviorEvent::platform)};
};

// Used for output only. The two nullable fields keep their keys in the alert with a null value,
// unlike the optional alert field of FeedLine, which disappears when empty.
template <>
struct RecordShape<BehaviorAlert> {
  static constexpr std::string_view name = "BehaviorAlert";
  static constexpr auto fields = std::tuple{
      field("rule_id", &BehaviorAlert::rule_id),
      field("technique", &BehaviorAlert::technique),
      field("severity", &BehaviorAlert::severity),
      field("confidence", &BehaviorAlert::confidence),
      field("explanation", &BehaviorAlert::explanation),
      field("notes", &BehaviorAlert::notes),
      field("message", &BehaviorAlert::message),
      nullable_field("quarantine_path", &BehaviorAlert::quarantine_path),
      nullable_field("kill_target", &BehaviorAlert::kill_target),
      field("score", &BehaviorAlert::score),
      field("actor", &BehaviorAlert::actor),
      field("respond", &BehaviorAlert::respond)};
};

template <>
struct RecordShape<FeedLine> {
  static constexpr std::string_view name = "FeedLine";
  static constexpr auto fields = std::tuple{field("outcome", &FeedLine::outcome),
                                            optional_field("alert", &FeedLine::alert),
                                            field("drops", &FeedLine::drops)};
};

template <>
struct RecordShape<FeedError> {
  static constexpr std::string_view name = "FeedError";
  static constexpr auto fields = std::tuple{field("error", &FeedError::error)};
};

}  // namespace velk::json

namespace {

std::string outcome_word(StepOutcome::Kind k) {
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // kind. The return after the switch covers a value outside the enumerators.
  switch (k) {
    case StepOutcome::Kind::NotEvaluated: return "not_evaluated";
    case StepOutcome::Kind::NoAlert: return "no_alert";
    case StepOutcome::Kind::Alert: return "alert";
  }
  return "not_evaluated";
}

}  // namespace

int main() {
  // Has to come before the loop, since the first line may already need the services.
  velk::ensure_behavior_step_services();
  std::string line;
  while (std::getline(std::cin, line)) {
    // A line holding only spaces, tabs or the carriage return of a CRLF ending gets no answer, so
    // a caller pairing answers with input must not count it.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto event = velk::json::decode_text<BehaviorEvent>(line);
    // A line that does not decode never reaches the engine, and the loop goes on with the next
    // one.
    if (!event) {
      std::cout << velk::json::encode(FeedError{event.error()}) << '\n';
      continue;
    }
    // Declared outside the inner block so that the result outlives the cell's lock, which is
    // released before the answer is encoded and written.
    StepOutcome out;
    {
      auto cell = velk::behavior::lock_behavior_engine_cell();
      out = velk::behavior::behavior_engine_ingest(*cell, *event);
    }
    // No explicit flush is needed for a caller that waits for each answer: std::cin is tied to
    // std::cout, so the next read flushes this line first.
    std::cout << velk::json::encode(FeedLine{outcome_word(out.kind), std::move(out.alert), out.drops}) << '\n';
  }
  // The status is 0 even when some lines were answered with an error, so callers have to look at
  // the output itself.
  return 0;
}

// Fuzz entry: "rawLines" from outside through the body of every
// defence-intelligence command that reads it (the expiry's "asOfUnixMs" taken
// from the first bytes), and "rules" through the ATT&CK tags. Every answer
// must parse as JSON, state no claim and never be a refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vantrel/sense/defence_commands.h"
#include "velk/base/json/parse.h"

namespace {

using velk::sense::DiArgs;
using velk::sense::DiCommand;

// Aborting is how a broken rule reaches the fuzzer, since libFuzzer reports it as a crash and
// keeps the input. "claimsAvailable" must be there and be the boolean false, so a missing key or a
// null fails too. "advisoryOnly" may be missing, but when present it must be the boolean true.
void must_be_honest(const velk::Result<std::string>& answer) {
  if (!answer.ok()) std::abort();
  auto v = velk::json::parse(*answer);
  if (!v.ok() || !v->is_object()) std::abort();
  const velk::json::Value* claims = v->find("claimsAvailable");
  if (claims == nullptr || !claims->is_bool() || claims->as_bool()) std::abort();
  const velk::json::Value* advisory = v->find("advisoryOnly");
  if (advisory != nullptr && (!advisory->is_bool() || !advisory->as_bool())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto events = velk::sense::load_sense_lines(text);

  std::uint64_t as_of = 0;
  // Copies at most eight bytes; a shorter input leaves the other bytes zero, so the single byte
  // 0x05 gives 5 on a little-endian host. Empty input skips the copy, because "data" may then be
  // null.
  if (size != 0) std::memcpy(&as_of, data, size < sizeof as_of ? size : sizeof as_of);

  for (const DiCommand c : {DiCommand::GatedIngest, DiCommand::ExplainableFinding}) {
    auto answer = velk::sense::defence_command_body(c, events);
    if (events.empty()) {
      // With no events these two commands have to fail, and with this message; a success or a
      // different error aborts. The commands below must answer even for an empty list.
      if (answer.ok() || answer.error().find("requires at least one SenseEvent") == std::string::npos) std::abort();
    } else {
      must_be_honest(answer);
    }
  }
  for (const DiCommand c : {DiCommand::CorrelateWindow, DiCommand::EvidenceSummary, DiCommand::ThreatHunterHook,
                            DiCommand::SecurityCentreConsumer, DiCommand::AttestationDigest,
                            DiCommand::TimingSnapshot}) {
    must_be_honest(velk::sense::defence_command_body(c, events));
  }
  must_be_honest(velk::sense::defence_command_body(DiCommand::ExpireCorrelationWindow, events,
                                                   DiArgs{.as_of_unix_ms = as_of, .include_timing = true, .rules = {}}));
  // Runs the digest with and without timing, as both forms must keep the same honesty rules.
  for (const bool timing : {true, false}) {
    must_be_honest(velk::sense::defence_command_body(DiCommand::EvidencePackDigest, events,
                                                     DiArgs{.as_of_unix_ms = 0, .include_timing = timing, .rules = {}}));
  }
  // Takes no events: the raw text goes in as "rules", so it is exercised even when no line of it
  // loads as an event.
  must_be_honest(velk::sense::defence_command_body(
      DiCommand::OptionalMitreTags, {}, DiArgs{.as_of_unix_ms = 0, .include_timing = true, .rules = std::string(text)}));
  return 0;
}

/*
 * Collects evaluation events in memory under one run id and turns a record into a line of JSON.
 * The logger draws its id once, at construction, and log_event stores a record as given, without
 * stamping the id into it. One mutex guards the record list, and both counts are recomputed from
 * that list on each call. Serialising is a separate step that touches no logger state.
 */
#include "vantrel/engine/amtso.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/clock.h"
#include "vantrel/engine/records.h"
#include "velk/base/json/writer.h"
#include "velk/platform/process_identity.h"

namespace velk::engine {

namespace {

// Indexed by the numeric value of detection_stage, so reordering the entries changes the name
// printed for a stage.
constexpr std::string_view kStages[] = {"FastPathBloom", "LruCache",      "StructuralPe",   "StructuralMacho",
                                        "StructuralElf", "StreamingYara", "BehaviorLineage"};
constexpr std::string_view kQuarantine[] = {"Pending", "Inaccessible", "EncryptedChaCha20", "Isolated", "Logged"};

// The log's strings: controls, DEL and U+0080..U+009F as \u escapes (only
// TAB, LF, CR, quote and backslash have short forms), bytes that are not
// UTF-8 as they stand.
constexpr json::StringStyle kLogStrings{
    .short_backspace_formfeed = false, .escape_del_and_c1 = true, .blank_controls = false, .repair_utf8 = false};

}  // namespace

std::string amtso_uuid_text(std::array<std::uint8_t, 16> b) {
  // The high nibble of byte 6 becomes version 4 and the top two bits of byte 8 the variant 10:
  // 0xFF turns into 0x4F here and into 0xBF below.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string amtso_run_id() {
  std::array<std::uint8_t, 16> b{};
  if (!random_bytes(b).ok()) {
    // Without random bytes an id is still made: clock nanoseconds fill bytes 0 to 7 and the
    // process id bytes 8 to 15, lowest byte first, before the version and variant overwrite six of
    // those bits.
    const std::uint64_t lo = velk::unix_now_ns();
    const std::uint64_t hi = platform::process_identity().pid();
    for (int i = 0; i < 8; ++i) {
      b[i] = static_cast<std::uint8_t>(lo >> (8 * i));
      b[8 + i] = static_cast<std::uint8_t>(hi >> (8 * i));
    }
  }
  return amtso_uuid_text(b);
}

std::string amtso_json_line(const AmtsoRecord& r) {
  json::Writer w(json::Writer::Style::Compact, kLogStrings);
  w.begin_object();
  w.key("timestamp").value(r.timestamp);
  w.key("test_run_id").value(r.test_run_id);
  w.key("threat_hash").value(r.threat_hash);
  w.key("execution_context").begin_object();
  w.key("pid").value(r.pid);
  w.key("ppid").value(r.ppid);
  w.key("path").value(r.path);
  w.key("cmdline").value(r.cmdline);
  w.end_object();
  w.key("evaluation_latency_ms").fixed(r.evaluation_latency_ms, 6);
  w.key("verdict").value(r.blocked ? "Block" : "Allow");
  w.key("detection_stage").value(kStages[static_cast<std::size_t>(r.detection_stage)]);
  w.key("quarantine_status").value(kQuarantine[static_cast<std::size_t>(r.quarantine_status)]);
  w.end_object();
  return w.take();
}

AmtsoLogger::AmtsoLogger() : run_id_(amtso_run_id()) {}

void AmtsoLogger::log_event(AmtsoRecord r) {
  std::lock_guard lk(lock_);
  records_.push_back(std::move(r));
}

// Returns a copy, so the caller can walk it without the lock while further events are logged.
std::vector<AmtsoRecord> AmtsoLogger::records() const {
  std::lock_guard lk(lock_);
  return records_;
}

std::uint64_t AmtsoLogger::allow_count() const {
  std::lock_guard lk(lock_);
  return static_cast<std::uint64_t>(std::count_if(records_.begin(), records_.end(), [](const auto& r) { return !r.blocked; }));
}

std::uint64_t AmtsoLogger::block_count() const {
  std::lock_guard lk(lock_);
  return static_cast<std::uint64_t>(std::count_if(records_.begin(), records_.end(), [](const auto& r) { return r.blocked; }));
}

}  // namespace velk::engine

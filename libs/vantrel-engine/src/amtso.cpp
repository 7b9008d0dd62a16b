#include "vantrel/engine/amtso.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/clock.h"
#include "vantrel/engine/records.h"
#include "velk/platform/process_identity.h"

namespace velk::engine {

namespace {

constexpr std::string_view kStages[] = {"FastPathBloom", "LruCache",      "StructuralPe",   "StructuralMacho",
                                        "StructuralElf", "StreamingYara", "BehaviorLineage"};
constexpr std::string_view kQuarantine[] = {"Pending", "Inaccessible", "EncryptedChaCha20", "Isolated", "Logged"};

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string amtso_uuid_text(std::array<std::uint8_t, 16> b) {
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
    const std::uint64_t lo = velk::unix_nanos_now();
    const std::uint64_t hi = platform::process_identity().pid();
    for (int i = 0; i < 8; ++i) {
      b[i] = static_cast<std::uint8_t>(lo >> (8 * i));
      b[8 + i] = static_cast<std::uint8_t>(hi >> (8 * i));
    }
  }
  return amtso_uuid_text(b);
}

std::string amtso_json_line(const AmtsoRecord& r) {
  std::string out = "{\"timestamp\":";
  json_string(out, r.timestamp);
  out += ",\"test_run_id\":";
  json_string(out, r.test_run_id);
  out += ",\"threat_hash\":";
  json_string(out, r.threat_hash);
  out += fmt::format(",\"execution_context\":{{\"pid\":{},\"ppid\":{},\"path\":", r.pid, r.ppid);
  json_string(out, r.path);
  out += ",\"cmdline\":";
  json_string(out, r.cmdline);
  out += fmt::format("}},\"evaluation_latency_ms\":{:.6f},\"verdict\":\"{}\",\"detection_stage\":\"{}\","
                     "\"quarantine_status\":\"{}\"}}",
                     r.evaluation_latency_ms, r.blocked ? "Block" : "Allow",
                     kStages[static_cast<std::size_t>(r.detection_stage)],
                     kQuarantine[static_cast<std::size_t>(r.quarantine_status)]);
  return out;
}

AmtsoLogger::AmtsoLogger() : run_id_(amtso_run_id()) {}

void AmtsoLogger::log_event(AmtsoRecord r) {
  std::lock_guard lk(lock_);
  records_.push_back(std::move(r));
}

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

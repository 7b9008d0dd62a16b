// Records of the engine's decisions in the form that testing labs read.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velk::engine {

enum class DetectionStage : std::uint8_t {
  FastPathBloom, LruCache, StructuralPe, StructuralMacho, StructuralElf, StreamingYara, BehaviorLineage
};
enum class QuarantineState : std::uint8_t { Pending, Inaccessible, EncryptedChaCha20, Isolated, Logged };

struct AmtsoRecord {
  std::string timestamp;
  std::string test_run_id;
  std::string threat_hash;
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string path;
  std::string cmdline;
  double evaluation_latency_ms = 0.0;
  bool blocked = false;
  DetectionStage detection_stage = DetectionStage::FastPathBloom;
  QuarantineState quarantine_status = QuarantineState::Pending;
};

class AmtsoLogger {
 public:
  AmtsoLogger();
  const std::string& test_run_id() const { return run_id_; }
  void log_event(AmtsoRecord r);
  std::vector<AmtsoRecord> records() const;
  std::uint64_t allow_count() const;
  std::uint64_t block_count() const;

 private:
  std::string run_id_;
  mutable std::mutex lock_;
  std::vector<AmtsoRecord> records_;
};

// Version-4 UUID text from 16 random bytes; the clock and process id stand
// in when the random source fails.
std::string amtso_run_id();
std::string amtso_uuid_text(std::array<std::uint8_t, 16> b);
std::string amtso_json_line(const AmtsoRecord& r);

}  // namespace velk::engine

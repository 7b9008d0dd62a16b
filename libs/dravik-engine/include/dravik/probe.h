// How the integrity engine reads the machine: the probe interface, the
// unsupported probe of systems without one, this system's probe over the
// platform's system probe, and the SHA-256 file digest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/baseline.h"
#include "velk/base/result.h"

namespace velk::dravik {

inline constexpr const char* kUnsupportedProbeReason =
    "the system integrity probe is built for Linux only; Windows and macOS probes are not built yet";

// What a probe knows of one running process.
struct ProbedProcess {
  std::uint32_t pid = 0;
  std::string name;
  std::string image_path;
  bool operator==(const ProbedProcess&) const = default;
};

class SystemIntegrityProbe {
 public:
  virtual ~SystemIntegrityProbe() = default;
  virtual std::string name() const = 0;
  virtual Result<std::map<std::string, ModuleInfo>> kernel_modules() const = 0;
  virtual std::vector<std::uint32_t> process_ids() const = 0;
  virtual std::optional<ProbedProcess> process_record(std::uint32_t pid) const = 0;
  virtual std::optional<std::string> unavailable_reason() const = 0;
  // A further list that nothing reads yet.
  virtual std::vector<std::string> further_list() const = 0;
  virtual Result<std::string> file_digest(const std::filesystem::path& path) const = 0;
};

// No process ids, no modules (the sentence above as the error), and still
// file digests.
class UnsupportedSystemIntegrityProbe final : public SystemIntegrityProbe {
 public:
  std::string name() const override { return "unsupported"; }
  Result<std::map<std::string, ModuleInfo>> kernel_modules() const override { return err(kUnsupportedProbeReason); }
  std::vector<std::uint32_t> process_ids() const override { return {}; }
  std::optional<ProbedProcess> process_record(std::uint32_t) const override { return std::nullopt; }
  std::optional<std::string> unavailable_reason() const override { return std::string(kUnsupportedProbeReason); }
  std::vector<std::string> further_list() const override { return {}; }
  Result<std::string> file_digest(const std::filesystem::path& path) const override;
};

// This system's probe, named "linux": kernel modules and process ids from
// the platform's system probe; no process records.
class LinuxSystemIntegrityProbe final : public SystemIntegrityProbe {
 public:
  std::string name() const override { return "linux"; }
  Result<std::map<std::string, ModuleInfo>> kernel_modules() const override;
  std::vector<std::uint32_t> process_ids() const override;
  std::optional<ProbedProcess> process_record(std::uint32_t) const override { return std::nullopt; }
  std::optional<std::string> unavailable_reason() const override { return std::nullopt; }
  std::vector<std::string> further_list() const override { return {}; }
  Result<std::string> file_digest(const std::filesystem::path& path) const override;
};

// The probe for this system: the unsupported probe where the platform has
// no system probe, else the one above.
std::shared_ptr<SystemIntegrityProbe> make_system_integrity_probe();

// SHA-256 of a regular file's bytes as 64 lower-case hex characters, read in
// 1 MiB pieces; a FIFO, device or folder is refused at once (never waited
// on). The error is the system's text.
Result<std::string> hash_file_hex(const std::filesystem::path& path);

}  // namespace velk::dravik

// The memory guard: a bounded look into one process's private executable
// memory. It reports writable-and-executable regions and runs the engine's
// buffer matcher over what it reads; when it cannot look, its answer is
// unknown, never clean. It acts on nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk::realtime {

inline constexpr std::string_view kMemoryGuardMethod = "virtualqueryex-readprocessmemory";
inline constexpr std::uint32_t kMemoryScansPerWindow = 16;
inline constexpr std::uint32_t kMemoryScanWindowSecs = 10;
inline constexpr std::uint64_t kMemoryRegionReadBytes = 1048576;
inline constexpr std::uint64_t kMemoryTotalReadBytes = 4194304;
inline constexpr std::uint32_t kMemoryMaxReadAttempts = 8;

// "SignatureMatch" or "UnbackedExecutableMemory", with one text per match
// or per region.
struct MemoryGuardFinding {
  std::string kind;
  std::vector<std::string> details;
  float score = 1.0f;
  bool operator==(const MemoryGuardFinding&) const = default;
};

struct MemoryGuardUnknown {
  std::string text;
  bool operator==(const MemoryGuardUnknown&) const = default;
};

// The report of a walk that found nothing.
struct MemoryGuardClean {
  std::uint32_t pid = 0;
  std::string method;
  std::uint64_t regionsScanned = 0;
  std::uint64_t bytesRead = 0;
  bool operator==(const MemoryGuardClean&) const = default;
};

using MemoryGuardOutcome = std::variant<MemoryGuardFinding, MemoryGuardUnknown, MemoryGuardClean>;

struct MemoryGuardCapability {
  std::string statement;
  std::string platform;
  std::string method;
  bool available = false;
};

// At most 16 scans in a 10-second window for the whole process; a scan
// beyond that answers unknown. Reads at most 8 regions, 1 MiB each and
// 4 MiB in all.
MemoryGuardOutcome memory_guard_scan(std::uint32_t pid);

MemoryGuardCapability memory_guard_capability();

}  // namespace velk::realtime

template <>
struct velk::json::RecordShape<velk::realtime::MemoryGuardCapability> {
  using T = velk::realtime::MemoryGuardCapability;
  static constexpr std::string_view name = "MemoryGuardCapability";
  static constexpr auto fields = std::tuple{field("statement", &T::statement), field("platform", &T::platform),
                                            field("method", &T::method), field("available", &T::available)};
};

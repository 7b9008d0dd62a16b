// Reading another process's memory: its regions and their bytes.
//
// Windows: OpenProcess with query-information and VM-read rights (no
// inheritance), VirtualQueryEx from address 0 until the query fails,
// ReadProcessMemory. This machine: /proc/<pid>/maps for the regions and
// process_vm_readv for the bytes, for processes of the same owner only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/platform/facility.h"

namespace velk::platform {

// Page protection values as Windows numbers them (PAGE_…).
namespace page {
inline constexpr std::uint32_t NoAccess = 0x01, ReadOnly = 0x02, ReadWrite = 0x04, WriteCopy = 0x08,
                               Execute = 0x10, ExecuteRead = 0x20, ExecuteReadWrite = 0x40,
                               ExecuteWriteCopy = 0x80, Guard = 0x100;
inline constexpr bool executable(std::uint32_t p) {
  return (p & (Execute | ExecuteRead | ExecuteReadWrite | ExecuteWriteCopy)) != 0;
}
inline constexpr bool readable(std::uint32_t p) {
  return (p & (ReadOnly | ReadWrite | WriteCopy | ExecuteRead | ExecuteReadWrite | ExecuteWriteCopy)) != 0 &&
         (p & Guard) == 0;
}
}  // namespace page

// Kind of region as VirtualQueryEx names it (MEM_PRIVATE, MEM_IMAGE, MEM_MAPPED).
enum class RegionType { Private, Image, Mapped };

struct MemoryRegion {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  bool committed = false;   // MEM_COMMIT; here every mapped region
  bool guard = false;       // PAGE_GUARD set
  std::uint32_t protection = 0;  // page:: value, without the guard bit
  RegionType type = RegionType::Private;
  bool operator==(const MemoryRegion&) const = default;
};

// One opened process. Reads may fail for a single region (unmapped since the
// listing, protected): the error names the cause.
class ProcessMemoryReader {
 public:
  virtual ~ProcessMemoryReader() = default;
  virtual std::vector<MemoryRegion> regions() = 0;
  // Reads up to out.size() bytes at `address`; the count read (short reads
  // at the end of a region are not errors).
  virtual Result<std::size_t> read(std::uint64_t address, std::span<std::byte> out) = 0;
};

class ProcessMemory {
 public:
  virtual ~ProcessMemory() = default;
  // The error is the system's message for why the process could not be
  // opened ("Access is denied." and the like).
  virtual Result<std::unique_ptr<ProcessMemoryReader>> open(std::uint32_t pid) const = 0;
};

inline ProcessMemory& process_memory() { return current<ProcessMemory>(); }

}  // namespace velk::platform

// Process-memory double: scripted processes, each a list of regions with
// their bytes; ids without a script fail to open with the scripted message.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <velk/platform/process_memory.h>

namespace velk::platform::testing {

// Serves memory reads from scripted regions instead of a live process. A test scripts a process
// id, open() looks it up and hands out a reader, and the reader lists the regions or copies bytes
// out of them. The lock guards the script table and the list of opened ids; a reader works without
// it.
class FakeProcessMemory : public ProcessMemory {
 public:
  struct Region {
    MemoryRegion info;
    std::string bytes;  // read from info.base; shorter than info.size reads short
  };
  void put(std::uint32_t pid, std::vector<Region> regions) {
    std::lock_guard g(mu_);
    procs_[pid] = std::move(regions);
  }
  std::string refusal = "Access is denied.";
  std::vector<std::uint32_t> opened() const {
    std::lock_guard g(mu_);
    return opened_;
  }

  Result<std::unique_ptr<ProcessMemoryReader>> open(std::uint32_t pid) const override {
    std::lock_guard g(mu_);
    const auto it = procs_.find(pid);
    if (it == procs_.end()) return err(refusal);
    // Reached only on success, so refused ids do not appear in opened().
    opened_.push_back(pid);
    // The reader gets its own copy of the regions, so a later put() for this id does not change a
    // reader already open.
    return std::unique_ptr<ProcessMemoryReader>(new Reader(it->second));
  }

 private:
  class Reader : public ProcessMemoryReader {
   public:
    explicit Reader(std::vector<Region> r) : regions_(std::move(r)) {}
    std::vector<MemoryRegion> regions() override {
      std::vector<MemoryRegion> out;
      for (const auto& r : regions_) out.push_back(r.info);
      return out;
    }
    Result<std::size_t> read(std::uint64_t address, std::span<std::byte> out) override {
      for (const auto& r : regions_) {
        if (address < r.info.base || address >= r.info.base + r.info.size) continue;
        const std::uint64_t off = address - r.info.base;
        // Inside the region but past its scripted bytes is a successful read of nothing. With base
        // 0x1000, size 0x100 and 16 bytes, reading 32 at 0x1008 gives 8, at 0x1010 gives 0, and at
        // 0x1100 gives the error below.
        if (off >= r.bytes.size()) return std::size_t{0};
        const std::size_t n = std::min<std::size_t>(out.size(), r.bytes.size() - off);
        std::memcpy(out.data(), r.bytes.data() + off, n);
        return n;
      }
      return err("Only part of a ReadProcessMemory or WriteProcessMemory request was completed.");
    }

   private:
    std::vector<Region> regions_;
  };

  mutable std::mutex mu_;
  std::map<std::uint32_t, std::vector<Region>> procs_;
  mutable std::vector<std::uint32_t> opened_;
};

}  // namespace velk::platform::testing
